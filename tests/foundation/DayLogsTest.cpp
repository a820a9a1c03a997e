/*
 * Tests which names count as day logs and what DeleteDayLogsBefore removes. A day log name is
 * eight digits and ".LOG", optionally followed by a numeric rotation suffix and then ".gz".
 * Deletion goes by each file's last change time, not by the date in its name. The log being
 * written, links and other names are kept, and the names removed are returned.
 */
#include "log/DayLogs.h"

#include "support/FixedClock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

using namespace keyvane;
using namespace keyvane::test;

namespace {

TEST(DayLogs, NamesOfTheDayLogsAndOfThoseRotatedAside) {
    for (const char* name :
         {"20240131.LOG", "20240131.LOG.1", "20240131.LOG.12", "20240131.LOG.2.gz"})
        EXPECT_TRUE(IsDayLogName(name)) << name;
    for (const char* name :
         {"Client.db", "20240131.log", "2024013.LOG", "20240131.LOG.", "20240131.LOG.gz",
          "20240131.LOG.1.gz.bak", "x20240131.LOG", "2024a131.LOG", "20240131.LOG.1a"})
        EXPECT_FALSE(IsDayLogName(name)) << name;
}

// The file's time of change set to the local time `t`.
void Touch(const std::string& path, TDateTime t) {
    // mktime with tm_isdst at -1 lets the C library work out daylight saving for this local time,
    // so the stamp matches the local time At describes.
    const DateTimeParts p = DecodeDateTime(t);
    std::tm local{};
    local.tm_year = p.Year - 1900;
    local.tm_mon = p.Month - 1;
    local.tm_mday = p.Day;
    local.tm_hour = p.Hour;
    local.tm_min = p.Minute;
    local.tm_sec = p.Second;
    local.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
    // Both the access and the change time are set. AT_SYMLINK_NOFOLLOW stamps a link itself, which
    // is how the link at 799 gets its old time while Client.db keeps its own.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(DayLogs, OnlyDayLogsWrittenLastBeforeTheCutAreDeleted) {
    TempDir dir;
    // The cut is 2024-03-01 00:00. 20240229.LOG, changed one second earlier, goes, while
    // 20240301.LOG, changed exactly at the cut, stays, so only times strictly before the cut
    // count.
    const TDateTime before = At(2024, 3, 1);
    const struct {
        const char* Name;
        TDateTime Changed;
        bool Deleted;
    } files[] = {
        {"20240101.LOG", At(2024, 1, 1, 23, 0), true},
        {"20240102.LOG.1", At(2024, 1, 3), true},
        {"20240102.LOG.2.gz", At(2024, 1, 2), true},
        // Started long ago, written until yesterday: its last lines are recent.
        {"20231201.LOG", At(2024, 3, 5), false},
        {"20240229.LOG", At(2024, 2, 29, 23, 59, 59), true},
        {"20240301.LOG", At(2024, 3, 1), false},
        // Not a day log.
        {"Client.db", At(2020, 1, 1), false},
        {"notes.LOG", At(2020, 1, 1), false},
        // The log being written is never deleted.
        {"20240110.LOG", At(2024, 1, 10), false},
    };
    for (const auto& f : files) {
        WriteFile(dir.File(f.Name), "x");
        Touch(dir.File(f.Name), f.Changed);
    }
    // A link named like a day log: neither it nor its target goes.
    std::filesystem::create_symlink(dir.File("Client.db"), dir.File("20240103.LOG"));
    Touch(dir.File("20240103.LOG"), At(2020, 1, 1));

    // The third argument names the log being written; 20240110.LOG is older than the cut yet
    // survives because it is named here.
    const auto deleted = DeleteDayLogsBefore(dir.Path(), before, dir.File("20240110.LOG"));
    // The expected list is in name order.
    EXPECT_EQ(deleted, (std::vector<std::string>{"20240101.LOG", "20240102.LOG.1",
                                                 "20240102.LOG.2.gz", "20240229.LOG"}));
    for (const auto& f : files)
        EXPECT_EQ(std::filesystem::exists(dir.File(f.Name)), !f.Deleted) << f.Name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("20240103.LOG")));
    // A directory that does not exist yields an empty list rather than an error.
    EXPECT_TRUE(DeleteDayLogsBefore(dir.File("missing"), before, "").empty());
}

} // namespace
