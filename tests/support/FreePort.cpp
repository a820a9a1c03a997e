#include "support/FreePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

namespace keyvane::test {
namespace {

// Test programs run side by side and each binds its ports some time after
// choosing them. A port from the kernel's ephemeral range could meanwhile
// be taken by any client socket, and one chosen by another program: so
// ports come from below that range, each held by a lock file of this
// process's until it ends.
constexpr int Lowest = 20000, Highest = 32000;
constexpr const char* LockFolder = "/tmp/keyvane-test-ports";

bool Bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

std::uint16_t FreePort() {
    static std::mutex mutex;
    static std::set<std::uint16_t> mine;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    ::mkdir(LockFolder, 01777);
    ::chmod(LockFolder, 01777);
    std::uniform_int_distribution<int> pick(Lowest, Highest);
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (mine.count(port))
            continue;
        const std::string path = std::string(LockFolder) + "/" + std::to_string(port);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        // Held, never closed: the lock goes when this process does.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        if (!Bindable(port)) {
            ::close(fd);
            continue;
        }
        mine.insert(port);
        return port;
    }
    throw std::runtime_error("no free TCP port for the test");
}

bool Accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace keyvane::test
