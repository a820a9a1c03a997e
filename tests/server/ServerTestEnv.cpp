/*
 * Provides the shared test helpers: turning time text into TDateTime and back, splitting a day log
 * into its entries, and running SQL on a database file. LogEntries strips the 20-character time
 * stamp from each entry. It treats a CR LF as an entry's end only when a new stamp or the end of
 * the file follows, so an entry may span several lines. SqlExec opens a fresh connection for each
 * call, through the Db holder, which closes it on every path.
 */
#include "ServerTestEnv.h"

#include <sqlite3.h>

#include <stdexcept>

namespace keyvane::test {

TDateTime At(const char* text) {
    return StrToDateTime(text);
}

std::string Text(TDateTime t) {
    return TDoorlockRecordManager::DateTimeToText(t);
}

namespace {

// Checks that `s` holds "dddd-dd-dd dd:dd:dd " at `pos`, where each d is any digit; it returns
// false if fewer than 20 characters remain.
bool StartsWithStamp(const std::string& s, std::size_t pos) {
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

} // namespace

std::vector<std::string> LogEntries(const std::string& logPath) {
    const std::string content = ReadFile(logPath);
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < content.size()) {
        if (!StartsWithStamp(content, start))
            throw std::runtime_error("log line without a time stamp at " + std::to_string(start));
        std::size_t end = content.find("\r\n", start);
        // A CR LF not followed by a stamp is part of the entry, so the search moves past it. A CR
        // LF ending the content stops the search, since end + 2 then equals the size.
        while (end != std::string::npos && end + 2 < content.size() &&
               !StartsWithStamp(content, end + 2))
            end = content.find("\r\n", end + 2);
        if (end == std::string::npos)
            throw std::runtime_error("log entry without CR LF");
        // The entry's text runs from after the 20-character stamp up to its final CR LF, and the
        // next entry starts after that CR LF.
        entries.push_back(content.substr(start + 20, end - start - 20));
        start = end + 2;
    }
    return entries;
}

namespace {

struct Db {
    explicit Db(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
        // Waits up to 5 seconds for a lock held by the store under test, rather than failing at
        // once with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 5000);
    }
    ~Db() { sqlite3_close_v2(db); }
    sqlite3* db = nullptr;
};

} // namespace

void SqlExec(const std::string& dbPath, const std::string& sql) {
    Db db(dbPath);
    char* error = nullptr;
    if (sqlite3_exec(db.db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // sqlite3_exec may give no message, so "?" stands in, and the message is freed before the
        // throw.
        const std::string text = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(text);
    }
}

} // namespace keyvane::test
