/*
 * Wraps one SQLite connection, a prepared statement and an immediate transaction so that each is
 * released by its destructor. Statements report errors through their connection's Fail, which
 * reads that connection's last error message. Times are bound as record time text and read back
 * from text or from a stored day count.
 */
#include "records/SqliteDatabase.h"

#include "records/RecordBackend.h"
#include "records/RecordTime.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace keyvane {

SqliteDatabase::SqliteDatabase(const std::string& path, bool readOnly) {
    // A new file holds guests' names: made for its owner and group only,
    // whatever the umask; SQLite gives its -wal and -shm files the same mode.
    if (!readOnly) {
        // O_EXCL creates the file only when it is missing, so an existing file keeps its mode.
        // When it exists, the open fails and SQLite opens it below.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd >= 0)
            ::close(fd);
    }
    // NOMUTEX leaves the connection unserialised: only one thread may use it at a time.
    const int flags =
        (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
        SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails; its message is used if so,
        // otherwise the text for the code. Closing a null handle does nothing.
        const std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqliteError(OneLine(text));
    }
}

SqliteDatabase::~SqliteDatabase() {
    sqlite3_close_v2(db_);
}

void SqliteDatabase::Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail();
}

// Rows changed by the most recent insert, update or delete on this connection.
std::int64_t SqliteDatabase::Changes() const {
    return sqlite3_changes64(db_);
}

// Reads the connection's latest error, so it must be called straight after the call that failed.
void SqliteDatabase::Fail() const {
    throw SqliteError(OneLine(sqlite3_errmsg(db_)));
}

SqliteStatement::SqliteStatement(SqliteDatabase& db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db_.Get(), sql, -1, &stmt_, nullptr) != SQLITE_OK)
        db_.Fail();
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(stmt_);
}

void SqliteStatement::BindText(const char* name, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the value, which lets BindDateTime pass a temporary
    // string.
    Check(sqlite3_bind_text(stmt_, Index(name), value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
}

void SqliteStatement::BindInteger(const char* name, std::int64_t value) {
    Check(sqlite3_bind_int64(stmt_, Index(name), value));
}

void SqliteStatement::BindDateTime(const char* name, TDateTime value) {
    BindText(name, RecordTimeText(value));
}

// Any result other than a row or done throws through the connection.
bool SqliteStatement::Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    db_.Fail();
}

bool SqliteStatement::IsNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// The byte count is read after the text, as SQLite requires. Taking the length from it keeps
// embedded NUL bytes.
std::string SqliteStatement::Text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t SqliteStatement::Integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

// Integer and float columns are taken as day counts. Text goes through ReadRecordTime, and a text
// that does not read throws.
std::optional<TDateTime> SqliteStatement::DateTime(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt_, column);
    case SQLITE_TEXT: {
        const std::string text = Text(column);
        if (text.empty())
            return std::nullopt;
        if (auto t = ReadRecordTime(text))
            return t;
        throw SqliteError("'" + OneLine(text) + "' is not a valid date and time");
    }
    default:
        return std::nullopt;
    }
}

// Names must carry their prefix, such as ":RoomNo"; an index of 0 means the statement has no such
// parameter.
int SqliteStatement::Index(const char* name) const {
    const int index = sqlite3_bind_parameter_index(stmt_, name);
    if (index == 0)
        throw SqliteError(std::string("no such parameter: ") + name);
    return index;
}

void SqliteStatement::Check(int rc) const {
    if (rc != SQLITE_OK)
        db_.Fail();
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& db) : db_(db) {
    // If the lock cannot be had before the busy timeout, Exec throws. The constructor then fails,
    // so no rollback runs.
    db_.Exec("begin immediate");
}

// The rollback's result is ignored, so the destructor never throws.
SqliteTransaction::~SqliteTransaction() {
    if (!done_)
        sqlite3_exec(db_.Get(), "rollback", nullptr, nullptr, nullptr);
}

// If the commit throws, done_ stays false and the destructor rolls back.
void SqliteTransaction::Commit() {
    db_.Exec("commit");
    done_ = true;
}

} // namespace keyvane
