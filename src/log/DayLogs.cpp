/*
 * Finds and deletes old day logs. IsDayLogName accepts only the dated names and their rotated
 * forms. DeleteDayLogsBefore lists the folder through one directory descriptor and picks the
 * regular files whose local modification time falls before the cut-off, sparing the log being
 * written. It then unlinks them in name order and returns the names that were actually removed.
 */
#include "log/DayLogs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>

namespace keyvane {
namespace {

// Returns false for an empty run or one that goes past the end, so callers need not check lengths
// first.
bool Digits(const std::string& text, std::size_t from, std::size_t count) {
    if (count == 0 || from + count > text.size())
        return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                       text.begin() + static_cast<std::ptrdiff_t>(from + count),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Converts to local calendar fields. A leap second of 60 is stored as 59, and nanoseconds become
// milliseconds.
TDateTime LocalTime(const timespec& t) {
    std::tm local{};
    const std::time_t seconds = t.tv_sec;
    localtime_r(&seconds, &local);
    return EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                           local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                           static_cast<int>(t.tv_nsec / 1000000)});
}

} // namespace

// Only eight digits are checked, not that they form a real date. For example, 12345678.LOG,
// 12345678.LOG.1 and 12345678.LOG.2.gz pass. 12345678.LOG.gz and 12345678.LOG. fail, because
// whatever follows .LOG, once any .gz is dropped, must be a dot and at least one digit.
bool IsDayLogName(const std::string& name) {
    if (name.size() < 12 || !Digits(name, 0, 8) || name.compare(8, 4, ".LOG") != 0)
        return false;
    std::string rest = name.substr(12);
    if (rest.empty())
        return true;
    if (rest.ends_with(".gz"))
        rest.resize(rest.size() - 3);
    return rest.size() > 1 && rest[0] == '.' && Digits(rest, 1, rest.size() - 1);
}

std::vector<std::string> DeleteDayLogsBefore(const std::string& directory, TDateTime before,
                                             const std::string& keep) {
    std::vector<std::string> deleted;
    // Every later stat and unlink is made relative to this descriptor, so renaming the path midway
    // does not redirect them. A folder that cannot be opened gives an empty list.
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return deleted;
    // fdopendir owns the descriptor from here on.
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir), ::closedir);
    // When fdopendir fails, the descriptor is not taken over and is still the caller's to close.
    if (!listing) {
        ::close(dir);
        return deleted;
    }
    struct stat kept {};
    // When keep cannot be stat'ed, no file is spared by identity. The comparison is by device and
    // inode, so a differently spelled path to the same log still spares it.
    const bool keeping = ::stat(keep.c_str(), &kept) == 0;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        struct stat st {};
        // With AT_SYMLINK_NOFOLLOW, a link named like a log is seen as a link and skipped, not
        // followed.
        if (!IsDayLogName(name) || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (keeping && st.st_dev == kept.st_dev && st.st_ino == kept.st_ino)
            continue;
        if (LocalTime(st.st_mtim) < before)
            names.push_back(name);
    }
    // Names are gathered first and deleted afterwards in sorted order, which for yyyymmdd names is
    // oldest first. An unlink that fails is left out of the result.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        if (::unlinkat(dir, name.c_str(), 0) == 0)
            deleted.push_back(name);
    return deleted;
}

} // namespace keyvane
