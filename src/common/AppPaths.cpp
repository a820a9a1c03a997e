#include "common/AppPaths.h"

#include <filesystem>
#include <system_error>

namespace keyvane {

std::string ProgramDirectory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "./";
    return WithTrailingSeparator(exe.parent_path().string());
}

std::string WithTrailingSeparator(std::string dir) {
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

} // namespace keyvane
