/*
 * Reads the day logs that programs write into a directory. DayLogs finds the *.LOG files, sorted
 * by name; DayLogPath takes the last one; DayLogText joins them in order. LogEntries splits one
 * file into entries at time stamps, and CountOf counts non-overlapping occurrences.
 */
#include "support/LogFiles.h"

#include "support/TempDir.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;

bool StartsWithStamp(const std::string& s, std::size_t pos) {
    // 20 characters, each 'd' a digit, so "2024-05-01 14:00:00 " matches.
    static const char pattern[] = "dddd-dd-dd dd:dd:dd ";
    if (pos + sizeof pattern - 1 > s.size())
        return false;
    for (std::size_t i = 0; i < sizeof pattern - 1; ++i) {
        const char c = s[pos + i];
        if (pattern[i] == 'd' ? (c < '0' || c > '9') : c != pattern[i])
            return false;
    }
    return true;
}

// A day log's name is its date, so the names sort by day.
std::vector<std::string> DayLogs(const std::string& dir) {
    std::vector<std::string> logs;
    // Only regular files whose extension is exactly ".LOG", in that case.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".LOG")
            logs.push_back(e.path().string());
    std::sort(logs.begin(), logs.end());
    return logs;
}

} // namespace

std::vector<std::string> LogEntries(const std::string& logPath) {
    const std::string content = ReadFile(logPath);
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < content.size()) {
        if (!StartsWithStamp(content, start))
            throw std::runtime_error("log line without a time stamp at " + std::to_string(start));
        // A CR LF not followed by a stamp stays inside the entry. So
        // "<stamp>a\r\nb\r\n<stamp>c\r\n" gives "a\r\nb" and "c".
        std::size_t end = content.find("\r\n", start);
        // end + 2 equal to the size means this CR LF ends the file, and so it ends the entry.
        while (end != std::string::npos && end + 2 < content.size() &&
               !StartsWithStamp(content, end + 2))
            end = content.find("\r\n", end + 2);
        if (end == std::string::npos)
            throw std::runtime_error("log entry without CR LF");
        // 20 drops the stamp. The closing CR LF is left out too.
        entries.push_back(content.substr(start + 20, end - start - 20));
        start = end + 2;
    }
    return entries;
}

std::string DayLogPath(const std::string& dir) {
    const std::vector<std::string> logs = DayLogs(dir);
    return logs.empty() ? std::string() : logs.back();
}

std::string DayLogText(const std::string& dir) {
    std::string text;
    for (const std::string& log : DayLogs(dir))
        text += ReadFile(log);
    return text;
}

std::size_t CountOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Moves past each match, so matches never overlap: "aaaa" holds "aa" twice.
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

} // namespace keyvane::test
