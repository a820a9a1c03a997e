#include "encoder/bridge/WineSandbox.h"

#include "encoder/bridge/WineHost.h"

#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace keyvane::WineSandbox {
namespace {

namespace fs = std::filesystem;

// What Wine itself reads outside its installation: the linker's cache, the
// time zone (the card's times are local times) and the fonts' set-up and
// cache (without them every start spends a second on the fonts).
constexpr const char* SystemFiles[] = {"/etc/ld.so.cache", "/etc/localtime", "/etc/timezone",
                                       "/etc/fonts", "/var/cache/fontconfig"};
// Where Wine's HID and serial buses find the encoder: udev's view of the devices.
constexpr const char* DeviceViews[] = {"/sys/bus", "/sys/class", "/sys/dev", "/sys/devices",
                                       "/run/udev"};
// The encoder's own nodes: USB, HID and USB serial.
constexpr const char* DeviceNodes[] = {"/dev/hidraw*", "/dev/ttyUSB*", "/dev/ttyACM*"};
// The top folders that a merged /usr makes links of.
constexpr const char* TopFolders[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// Keeps Wine's server up while the host runs, then waits for it to end, so
// that it saves the registry before the box (and every process in it) goes.
constexpr const char* Script = "server=$1; shift\n"
                               "\"$server\" -p0 </dev/null >/dev/null || exit 125\n"
                               "\"$@\"; status=$?\n"
                               "\"$server\" -w </dev/null >/dev/null\n"
                               "exit $status\n";

bool IsUnder(const fs::path& path, const fs::path& folder) {
    const auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

std::vector<std::string> Glob(const char* pattern) {
    std::vector<std::string> found;
    glob_t matches{};
    if (::glob(pattern, 0, nullptr, &matches) == 0)
        for (std::size_t i = 0; i < matches.gl_pathc; ++i)
            found.emplace_back(matches.gl_pathv[i]);
    ::globfree(&matches);
    return found;
}

// Ports (com1, lpt1) of the prefix that lead to a device node.
std::vector<std::string> PrefixDevices(const std::string& prefix) {
    std::vector<std::string> nodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(prefix) / "dosdevices", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(':') || !entry.is_symlink(ec))
            continue;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec && IsUnder(target, "/dev") && fs::exists(target, ec))
            nodes.push_back(target.string());
    }
    return nodes;
}

// Wine's installation, where it is not under /usr: /opt/wine-stable for
// /opt/wine-stable/bin/wine64.
std::string WineInstallation(const std::string& loader) {
    const fs::path path = fs::path(loader).lexically_normal();
    if (IsUnder(path, "/usr"))
        return {};
    return path.parent_path().parent_path().string();
}

void Add(std::vector<std::string>& args, std::initializer_list<std::string_view> more) {
    for (std::string_view a : more)
        args.emplace_back(a);
}

// bubblewrap's arguments for the launch, up to the command.
std::vector<std::string> Arguments(const WineLaunch& launch) {
    std::vector<std::string> args = {launch.Sandbox};
    // No network, no other process to see or signal, no IPC object of the
    // service's, no terminal to type into. (The host name and the control
    // groups that the box would hide tell nothing; the service unit need not
    // allow those namespaces.)
    Add(args, {"--unshare-user-try", "--unshare-ipc", "--unshare-pid", "--unshare-net",
               "--die-with-parent", "--new-session"});
    Add(args, {"--ro-bind", "/usr", "/usr"});
    std::error_code ec;
    for (const char* top : TopFolders) {
        if (fs::is_symlink(top, ec))
            Add(args, {"--symlink", fs::read_symlink(top, ec).string(), top});
        else if (fs::is_directory(top, ec))
            Add(args, {"--ro-bind", top, top});
    }
    if (const std::string wine = WineInstallation(launch.Loader); !wine.empty())
        Add(args, {"--ro-bind", wine, wine});
    for (const char* file : SystemFiles)
        Add(args, {"--ro-bind-try", file, file});
    Add(args, {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
    for (const char* view : DeviceViews)
        Add(args, {"--ro-bind-try", view, view});
    Add(args, {"--dev-bind-try", "/dev/bus/usb", "/dev/bus/usb"});
    for (const char* pattern : DeviceNodes)
        for (const std::string& node : Glob(pattern))
            Add(args, {"--dev-bind-try", node, node});
    for (const std::string& node : PrefixDevices(launch.Prefix))
        Add(args, {"--dev-bind-try", node, node});
    Add(args, {"--bind", launch.Prefix, launch.Prefix});
    Add(args, {"--ro-bind", launch.LibraryFolder, launch.LibraryFolder});
    Add(args, {"--ro-bind", launch.Host, launch.Host});
    if (!launch.SimulatorState.empty())
        Add(args, {"--bind", launch.SimulatorState, launch.SimulatorState});
    Add(args, {"--chdir", launch.Prefix, "--"});
    return args;
}

// Runs `argv` with its standard error caught; the exit status (-1: could not
// start, with the reason in `err`).
int Run(const std::vector<std::string>& argv, std::string& err) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        err = std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (std::string& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    char* noEnvironment[] = {nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), noEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        err = std::strerror(rc);
        return -1;
    }
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (err.size() < 4096)
            err.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' '))
        err.pop_back();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

void PreparePrefix(const std::string& prefix) {
    const fs::path root(prefix);
    const fs::path devices = root / "dosdevices";
    std::error_code ec;
    fs::create_directories(root, ec);
    // Wine links Z: to / when it makes dosdevices; made here, it never does.
    fs::create_directories(root / "drive_c", ec);
    fs::create_directories(devices, ec);
    if (!fs::is_symlink(devices / "c:", ec))
        fs::create_directory_symlink("../drive_c", devices / "c:", ec);
    const fs::path inside = fs::weakly_canonical(root, ec);
    for (const auto& entry : fs::directory_iterator(devices, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != 2 || name[1] != ':' || !entry.is_symlink(ec))
            continue;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        const fs::path resolved = fs::weakly_canonical(
            target.is_absolute() ? target : entry.path().parent_path() / target, ec);
        if (ec || !IsUnder(resolved, inside))
            fs::remove(entry.path(), ec);
    }
}

std::vector<std::string> Command(const WineLaunch& launch,
                                 const std::vector<std::string>& command) {
    std::vector<std::string> args = Arguments(launch);
    // Wine's loader starts the server that lies beside it; so does the shell.
    const std::string server = (fs::path(launch.Loader).parent_path() / "wineserver").string();
    Add(args, {"/bin/sh", "-c", Script, "keyvane-encoder-box", server});
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

std::vector<std::string> Environment(const WineLaunch& launch, char** environment) {
    std::vector<std::string> env = {
        "WINEPREFIX=" + launch.Prefix,
        // Mono and Gecko would be offered for download when the prefix is made.
        "WINEDLLOVERRIDES=mscoree,mshtml=",
        // The box's own /tmp: no folder of the user's home appears in the prefix.
        "HOME=/tmp"};
    if (!launch.ShowWineOutput)
        env.push_back("WINEDEBUG=-all");
    if (!launch.SimulatorState.empty())
        env.push_back("ENCODER_SIM_STATE=" + launch.SimulatorState);
    for (char** e = environment; *e; ++e) {
        const std::string_view entry(*e);
        for (std::string_view kept : {"LANG=", "LANGUAGE=", "LC_", "TZ=", "PATH=", "USER=",
                                      "LOGNAME=", "ENCODER_SIM_LATENCY_MS="})
            if (entry.starts_with(kept)) {
                env.emplace_back(entry);
                break;
            }
    }
    return env;
}

std::string Problem(const WineLaunch& launch) {
    if (launch.Sandbox.empty() || ::access(launch.Sandbox.c_str(), X_OK) != 0)
        return "bubblewrap (" + (launch.Sandbox.empty() ? std::string("bwrap") : launch.Sandbox) +
               ") is not installed; install it with: " + Install;
    std::vector<std::string> probe = Arguments(launch);
    probe.emplace_back("/usr/bin/true");
    std::string err;
    const int status = Run(probe, err);
    if (status == 0)
        return {};
    return "bubblewrap (" + launch.Sandbox + ") cannot make its box here" +
           (err.empty() ? " (exit status " + std::to_string(status) + ")" : ": " + err);
}

} // namespace keyvane::WineSandbox
