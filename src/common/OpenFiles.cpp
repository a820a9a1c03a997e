/*
 * Lifts the process's soft limit on open descriptors to the hard one, and works out how many
 * descriptors connections may share.
 */
#include "common/OpenFiles.h"

#include <sys/resource.h>

namespace keyvane {

void RaiseOpenFileLimit() {
    rlimit files{};
    // A failing setrlimit is ignored, and the soft limit stays as it was.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

std::optional<std::size_t> SpareDescriptors() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    const auto limit = static_cast<std::size_t>(files.rlim_cur);
    // A limit of 1024 leaves 960; a limit of 100, not above 128, leaves 50.
    return limit > 2 * ReservedDescriptors ? limit - ReservedDescriptors : limit / 2;
}

} // namespace keyvane
