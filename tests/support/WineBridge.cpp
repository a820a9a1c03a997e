/*
 * Finds the Wine-related build outputs that encoder tests need, all one level above the running
 * program's directory, and probes whether this machine can run Wine's 32- or 64-bit loader.
 * RunnableWindowsArch combines both checks. MakeProgramDirectory copies built programs, any
 * encoder hosts and optional libraries into a directory laid out like an installation.
 * EncoderHostsOf scans /proc for live encoder-host children of a process.
 */
#include "support/WineBridge.h"

#include "common/AppPaths.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// posix_spawn takes the environment explicitly; passing environ gives the child the test's own
// environment.
extern char** environ;

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;

std::string BuildDir() {
    return ProgramDirectory() + "../";
}

} // namespace

std::string SharedWinePrefix() {
    return BuildDir() + "test-wine-prefix";
}

std::string WindowsSimulatorDir(const std::string& arch) {
    return BuildDir() + "windows-encoder-sim/" + arch + "/";
}

std::string WindowsStubDir(const std::string& arch, const std::string& set) {
    return BuildDir() + "windows-stub/" + arch + "/" + set + "/";
}

std::string WineCannotRun(int bits) {
    // The loader's presence is checked first, so the reason names a missing file rather than a
    // failed spawn.
    const std::string loader = bits == 32 ? "/usr/lib/wine/wine" : "/usr/lib/wine/wine64";
    if (::access(loader.c_str(), X_OK) != 0)
        return loader + " is not installed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout and stderr of the probe go to /dev/null so its version text stays out of the test
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = loader, version = "--version";
    char* argv[] = {program.data(), version.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno, hence strerror(rc) below.
    const int rc = ::posix_spawn(&pid, loader.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return "this machine cannot run " + loader + ": " + std::strerror(rc);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A loader that starts but exits nonzero, or is ended by a signal, counts as unusable.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return loader + " --version fails here";
    return {};
}

std::string RunnableWindowsArch() {
    // An architecture needs both the simulator's DLL in the build and a loader that runs; x86_64
    // is tried first.
    if (fs::exists(WindowsSimulatorDir("x86_64") + "PRORFL32.dll") && WineCannotRun(64).empty())
        return "x86_64";
    if (fs::exists(WindowsSimulatorDir("i686") + "PRORFL32.dll") && WineCannotRun(32).empty())
        return "i686";
    return {};
}

void MakeProgramDirectory(const std::string& dir, const std::vector<std::string>& programs,
                          const std::string& libraryDir) {
    const std::string bin = ProgramDirectory();
    for (const std::string& name : programs)
        fs::copy_file(bin + name, dir + name, fs::copy_options::overwrite_existing);
    // Hosts are copied only when the build produced them, while named programs and libraries must
    // exist or copy_file throws.
    for (const char* host : {"encoder-host32.exe", "encoder-host64.exe"})
        if (fs::exists(bin + host))
            fs::copy_file(bin + host, dir + host, fs::copy_options::overwrite_existing);
    if (!libraryDir.empty())
        for (const char* dll : {"PRORFL32.dll", "d12c.dll"})
            fs::copy_file(libraryDir + dll, dir + dll, fs::copy_options::overwrite_existing);
}

std::vector<pid_t> EncoderHostsOf(pid_t parent) {
    std::vector<pid_t> hosts;
    // With an error code, an unreadable /proc yields an empty iteration instead of throwing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The command name in parentheses may itself hold spaces or ')', so fields are read after
        // the last ')'; +2 skips ") " to reach the state, then the parent pid.
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // Zombies have exited but are not yet reaped, so they are not counted as running hosts.
        if (ppid != parent || state == 'Z')
            continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        const std::string command((std::istreambuf_iterator<char>(cmdline)), {});
        // cmdline holds NUL-separated arguments; the substring may match anywhere in them, for
        // example in the program's path.
        if (command.find("encoder-host") != std::string::npos)
            hosts.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return hosts;
}

} // namespace keyvane::test
