/*
 * Works out the directories keyvane's programs read and write. These are the program's own
 * directory from /proc/self/exe, the service's fixed home, the default home chosen by where the
 * program sits, and the desktop program's home. Directory results end in a separator so that file
 * names can be appended. DesktopHomeDirectory prefers a writable program directory and otherwise
 * creates the user's data folder one level at a time.
 */
#include "common/AppPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace keyvane {

namespace {

bool IsAbsolute(const char* path) {
    return path && path[0] == '/';
}

} // namespace

std::string ProgramDirectory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without /proc/self/exe the current directory stands in.
    if (ec)
        return "./";
    return WithTrailingSeparator(exe.parent_path().string());
}

std::string WithTrailingSeparator(std::string dir) {
    // An empty dir becomes "/".
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

bool IsInstalledPlace(const std::string& dir) {
    // The added separator makes "/usr" itself count while "/usrx" does not.
    return WithTrailingSeparator(dir).starts_with("/usr/");
}

std::string PathIn(const std::string& dir, const std::string& path) {
    if (path.empty() || path.front() == '/')
        return path;
    return WithTrailingSeparator(dir) + path;
}

bool KeepsFilesBeside(const std::string& dir) {
    const std::string d = WithTrailingSeparator(dir);
    if (IsInstalledPlace(d))
        return false;
    struct stat st {};
    // AT_EACCESS checks with the effective ids, the ones that file creation will use; search
    // permission is needed to reach the files inside.
    return ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::faccessat(AT_FDCWD, d.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::string ServiceHomeDirectory() {
    return "/var/lib/keyvane/";
}

std::string DefaultHomeDirectory(const std::string& programDir) {
    return IsInstalledPlace(programDir) ? ServiceHomeDirectory()
                                        : WithTrailingSeparator(programDir);
}

std::string UserDataDirectory(const char* xdgDataHome, const char* home) {
    if (IsAbsolute(xdgDataHome))
        return WithTrailingSeparator(xdgDataHome) + "keyvane/";
    if (IsAbsolute(home))
        return WithTrailingSeparator(home) + ".local/share/keyvane/";
    return {};
}

std::string DesktopHomeDirectory(const std::string& programDir, const char* xdgDataHome,
                                 const char* home) {
    if (KeepsFilesBeside(programDir))
        return WithTrailingSeparator(programDir);
    const std::string dir = UserDataDirectory(xdgDataHome, home);
    if (dir.empty())
        throw std::runtime_error("No folder for the program's files: " + programDir +
                                 " is read-only and neither XDG_DATA_HOME nor HOME is set");
    // Made one level at a time so that every folder we create is the
    // owner's alone, as the base directory rules ask.
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("Cannot create " + part + ": " + std::strerror(errno));
    }
    // An existing folder may still not be writable, so the result is checked again.
    if (!KeepsFilesBeside(dir))
        throw std::runtime_error("Cannot write to " + dir);
    return dir;
}

} // namespace keyvane
