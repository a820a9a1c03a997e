/*
 * Runs the floor server's own loop, and starts and stops it as a child process. RunFloorServer
 * listens on the port and accepts forever. It gives each connection a detached thread, which reads
 * until a chunk holds a zero byte, writes the fixed reply once and closes. FloorServer starts this
 * program again with --floor-server on a free port and waits until it accepts, noting the time.
 * Its destructor sends SIGTERM and waits for the child to end.
 */
#include "FloorServer.h"

#include "BenchLoad.h"
#include "common/AppPaths.h"
#include "common/TcpSocket.h"
#include "support/FreePort.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace keyvane::bench {
namespace {

const std::string FloorReply =
    std::string("<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                "<ResultMessage>读卡成功</ResultMessage><CardNo>4660</CardNo></DoorResponse>") +
    '\0';

} // namespace

void RunFloorServer(std::uint16_t port) {
    ::signal(SIGPIPE, SIG_IGN);
    int error = 0;
    const UniqueFd listener = ListenTcp4(port, 15, 0, error);
    if (!listener.Valid()) {
        std::fprintf(stderr, "floor server: %s\n", std::strerror(error));
        ::_exit(1);
    }
    for (;;) {
        const int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is simply retried.
        if (fd < 0)
            continue;
        std::thread([fd] {
            const UniqueFd connection(fd);
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                // A zero byte anywhere in a chunk ends the request, and the bytes after it are
                // ignored; the connection closes when the UniqueFd leaves scope.
                if (std::memchr(buffer, 0, static_cast<std::size_t>(n))) {
                    (void)!::write(fd, FloorReply.data(), FloorReply.size());
                    break;
                }
            }
        }).detach();
    }
}

FloorServer::FloorServer() : port_(test::FreePort()) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::now();
    process_ = std::make_unique<test::Child>(
        ProgramDirectory() + "keyvane-bench",
        std::vector<std::string>{"--floor-server", std::to_string(port_)},
        std::map<std::string, std::string>{}, output_.Path());
    while (!test::Accepts(port_)) {
        // Throws with the child's error output if it ends, or if 20 s pass without it accepting.
        if (!process_->Running() || MsSince(t0) > 20000)
            throw std::runtime_error("the floor server does not accept on " +
                                     std::to_string(port_) + ": " + process_->Err());
        std::this_thread::sleep_for(200us);
    }
    startupMs_ = MsSince(t0);
}

FloorServer::~FloorServer() {
    process_->Signal(SIGTERM);
    try {
        // An exception from the wait is swallowed, so the destructor never throws.
        process_->Wait();
    } catch (const std::exception&) {
        // Killed by the wait.
    }
}

} // namespace keyvane::bench
