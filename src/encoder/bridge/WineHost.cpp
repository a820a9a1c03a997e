#include "encoder/bridge/WineHost.h"

#include "encoder/bridge/WineSandbox.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <vector>

extern char** environ;

namespace keyvane {
namespace {

// Variables of the user's own Wine set-up that must not reach the host.
bool IsOwnedByUs(std::string_view entry) {
    for (const char* name : {"WINEPREFIX=", "WINEDEBUG=", "WINEDLLOVERRIDES=", "WINESERVER=",
                             "WINELOADER=", "WINEARCH=", "DISPLAY=", "WAYLAND_DISPLAY="})
        if (entry.starts_with(name))
            return true;
    return false;
}

void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A write to a host that has gone raises SIGPIPE; it must fail the call
// instead of ending the program.
bool WriteWithoutSigpipe(int fd, const void* data, std::size_t size) {
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    const bool alreadyPending = [&] {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }();
    std::size_t done = 0;
    bool ok = true;
    while (done < size) {
        const ssize_t n = ::write(fd, static_cast<const char*>(data) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!ok && errno == EPIPE && !alreadyPending) {
        const timespec now{};
        sigtimedwait(&pipeOnly, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

} // namespace

WineHost::WineHost(const WineLaunch& launch, std::chrono::milliseconds limit) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw WineHostError(std::string("cannot make a pipe: ") + std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw WineHostError(std::string("cannot make a pipe: ") + std::strerror(errno));
    }

    WineSandbox::PreparePrefix(launch.Prefix);
    const bool boxed = !launch.Sandbox.empty();
    std::vector<std::string> envText;
    std::vector<std::string> argvText = {launch.Loader, launch.Host, launch.LibraryFolder};
    if (boxed) {
        envText = WineSandbox::Environment(launch, environ);
        // The box ends with us (bubblewrap's --die-with-parent); from inside
        // its own process namespace the host could not see us anyway.
        argvText = WineSandbox::Command(launch, argvText);
    } else {
        envText = {"WINEPREFIX=" + launch.Prefix,
                   // Mono and Gecko would be offered for download when the prefix is made.
                   "WINEDLLOVERRIDES=mscoree,mshtml="};
        if (!launch.ShowWineOutput)
            envText.push_back("WINEDEBUG=-all");
        for (char** e = environ; *e; ++e)
            if (!IsOwnedByUs(*e))
                envText.emplace_back(*e);
        // The host watches us by our Linux process id while a call hangs.
        argvText.push_back(std::to_string(::getpid()));
    }
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!launch.ShowWineOutput)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours may live on in Wine's server, which the host may start.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Our own blocked signals must not stay blocked in Wine.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toHost_ = in[1];
    fromHost_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        CloseFd(toHost_);
        CloseFd(fromHost_);
        throw WineHostError(
            (boxed ? "bubblewrap " + launch.Sandbox : "Wine's loader " + launch.Loader) +
            " cannot run here: " + std::strerror(rc));
    }
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));

    Outcome why = Outcome::Answered;
    if (!ReadWhole(&hello_, sizeof hello_, std::chrono::steady_clock::now() + limit, why) ||
        hello_.Magic != KV_BRIDGE_MAGIC) {
        Kill();
        CloseFd(toHost_);
        CloseFd(fromHost_);
        CloseFd(pidFd_);
        throw WineHostError(why == Outcome::TimedOut
                                ? "the encoder host did not start within " +
                                      std::to_string(limit.count()) + " ms"
                                : "the encoder host ended before it was ready (" + launch.Host +
                                      " under " + launch.Loader + ")");
    }
    hello_.Text[sizeof hello_.Text - 1] = '\0';
}

WineHost::~WineHost() {
    CloseFd(toHost_); // the host reads the end of its input and ends
    if (!reaped_ && pid_ > 0) {
        // A box ends once Wine's server has stopped Wine's own processes
        // and saved the registry: a second or so.
        pollfd gone{pidFd_, POLLIN, 0};
        if (pidFd_ < 0 || ::poll(&gone, 1, 5000) <= 0)
            ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    CloseFd(fromHost_);
    CloseFd(pidFd_);
}

void WineHost::Kill() {
    if (reaped_ || pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
}

bool WineHost::ReadWhole(void* buffer, std::size_t size,
                         std::chrono::steady_clock::time_point deadline, Outcome& why) {
    std::size_t done = 0;
    while (done < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            why = Outcome::TimedOut;
            return false;
        }
        // The host's end shows on its process descriptor: a pipe end that
        // Wine's server inherited would keep our read from ever seeing it.
        pollfd fds[2] = {{fromHost_, POLLIN, 0}, {pidFd_, POLLIN, 0}};
        const int ready = ::poll(fds, pidFd_ >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            why = Outcome::Died;
            return false;
        }
        if (ready == 0)
            continue; // the loop's clock decides
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(fromHost_, static_cast<char*>(buffer) + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                why = Outcome::Died;
                return false;
            }
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (fds[1].revents) {
            why = Outcome::Died;
            return false;
        }
    }
    return true;
}

WineHost::Outcome WineHost::Exchange(const KvCall& call, KvReply& reply,
                                     std::chrono::milliseconds limit) {
    Outcome why = Outcome::Answered;
    if (!WriteWithoutSigpipe(toHost_, &call, sizeof call))
        why = Outcome::Died;
    else if (ReadWhole(&reply, sizeof reply, std::chrono::steady_clock::now() + limit, why) &&
             reply.Magic == KV_BRIDGE_MAGIC && reply.Function == call.Function)
        return Outcome::Answered;
    else if (why == Outcome::Answered)
        why = Outcome::Died; // out of step: no later frame can be trusted
    Kill();
    return why;
}

} // namespace keyvane
