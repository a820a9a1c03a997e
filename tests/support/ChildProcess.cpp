/*
 * Runs a program of the build as a child with posix_spawn. Standard input comes from /dev/null,
 * and standard output and error go to numbered files in the output directory, to be read back
 * afterwards. Running() reaps the child without blocking and caches its status. Wait() polls it
 * every 5 ms up to a limit, and Finish() adds the output. Once status_ is set, the pid is no
 * longer signalled, and the destructor kills and reaps only a child still running.
 */
#include "support/ChildProcess.h"

#include "support/TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace keyvane::test {

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& outputDir) {
    // The counter is shared by all Child objects, so each one's files get a distinct number.
    // outputDir is joined as is, so it must end in a separator.
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(++counter);
    outPath_ = outputDir + "out" + tag;
    errPath_ = outputDir + "err" + tag;

    std::vector<std::string> argvText{path};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // The char pointers point into argvText and envText, which outlive the posix_spawn call.
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The given variables replace any of the same name in ours.
    std::vector<std::string> envText;
    for (const auto& [name, value] : env)
        envText.push_back(name + "=" + value);
    // The given variables are listed first, then each of ours whose name, the text before '=', is
    // not among them.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!env.contains(entry.substr(0, entry.find('='))))
            envText.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number, not -1 with errno. pid_ is reset to -1 so the
    // destructor does not signal anything.
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argvText[0] + ": " + std::strerror(rc));
    }
}

Child::~Child() {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Child::Signal(int sig) const {
    // Once the child is reaped its pid may belong to another process, so no signal is sent after
    // that.
    if (status_ < 0)
        ::kill(pid_, sig);
}

bool Child::Running() {
    if (status_ >= 0)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // An exit gives its code and a signal gives 128 plus its number, so SIGKILL (9) reads as
        // 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int Child::Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            // The status is recorded before the throw, so the destructor does not kill or wait
            // again.
            status_ = 128 + SIGKILL;
            throw std::runtime_error("process " + std::to_string(pid_) +
                                     " did not end in time; killed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

RunResult Child::Finish(std::chrono::milliseconds limit) {
    RunResult r;
    r.Status = Wait(limit);
    r.Out = Out();
    r.Err = Err();
    return r;
}

std::string Child::Out() const {
    return ReadFile(outPath_);
}

std::string Child::Err() const {
    return ReadFile(errPath_);
}

} // namespace keyvane::test
