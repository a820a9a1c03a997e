/*
 * Finds the name of the effective user the process runs as, falling back to "uid " and the number
 * when the lookup fails or gives an empty name.
 */
#include "window/OperatorName.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace keyvane {

std::string OperatorName() {
    const uid_t uid = ::geteuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // When sysconf gives no size (it returns -1 when there is no limit), a 16384-byte buffer is
    // used.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && found->pw_name[0] != '\0')
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

} // namespace keyvane
