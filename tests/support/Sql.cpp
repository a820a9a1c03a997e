/*
 * SQLite helpers for tests: SqlRows reads through a read-only connection and returns every value
 * as text, SqlCount builds on it, and SqlExec writes through a read-write connection that creates
 * the file. Each call opens and closes its own connection, and waits on a locked database instead
 * of failing at once.
 */
#include "support/Sql.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace keyvane::test {
namespace {

struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

} // namespace

std::vector<std::vector<std::string>> SqlRows(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // A failed open may still leave a handle holding the message, which must be closed; a null
        // handle means none could be allocated.
        const std::string error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path + ": " + error);
    }
    // Up to 10 s of retries while another connection holds a lock.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement of sql is prepared; no tail pointer is asked for.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        const std::string error = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(sql + ": " + error);
    }
    std::vector<std::vector<std::string>> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* t = sqlite3_column_text(stmt, i);
            // sqlite3_column_text gives null for a SQL NULL, shown as "NULL".
            row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        rows.push_back(std::move(row));
    }
    // The message is taken before sqlite3_close frees the handle that holds it.
    const std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (!error.empty())
        throw std::runtime_error(sql + ": " + error);
    return rows;
}

std::int64_t SqlCount(const std::string& path, const std::string& table) {
    // at throws when the query returns no row; the table name goes into the SQL as given.
    return std::stoll(SqlRows(path, "select count(*) from " + table).at(0).at(0));
}

void SqlExec(const std::string& path, const std::string& sql) {
    sqlite3* opened = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The handle is owned even when the open failed, so it is closed on every path.
    const std::unique_ptr<sqlite3, Close> db(opened);
    if (rc != SQLITE_OK)
        throw std::runtime_error("cannot open " + path);
    sqlite3_busy_timeout(db.get(), 5000);
    char* error = nullptr;
    // Runs every statement in sql in turn; the message from sqlite3_exec is freed before throwing.
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(text);
    }
}

} // namespace keyvane::test
