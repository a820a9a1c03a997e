/*
 * Keeps the door-lock records in a SQLite file through one connection that every public method
 * uses under mutex_. Each method takes the lock, asks Ready whether the connection exists,
 * reopening it when the file has moved, and runs its SQL through a short-lived Statement that
 * prepares it, binds by parameter name and steps it. Any SQLite failure becomes a DbError carrying
 * the database's message on one line, which the method catches and writes to the log before
 * returning. Dates are stored as text through DateTimeToText and read back through TextToDateTime,
 * though numeric columns are also accepted on reading.
 */
#include "store/DoorlockRecordManager.h"

#include "store/LogFile.h"

#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>

namespace keyvane {
namespace {

// Neither table has a key or unique constraint, so a room may have several rows:
// SetLastCheckInTime updates them all and GetLastCheckInTime reads the first one the query
// returns.
constexpr const char* CreateRoomTable =
    "create table if not exists T_Room(RoomNo TEXT, LastCheckInTime DATETIME)";
constexpr const char* CreateIssueCardRecordTable =
    "create table if not exists T_IssueCardRecord(RegisterId TEXT, CardNo TEXT, RoomNo TEXT, "
    "CardType INTEGER, LastCheckInTime DATETIME, CheckInTime DATETIME, CheckOutTime DATETIME, "
    "IsCopy BOOLEAN, GuestName TEXT, OpratingTime DATETIME)";

constexpr const char* SelectLastCheckInTime =
    "select LastCheckInTime from T_Room where RoomNo=:RoomNo";
constexpr const char* UpdateLastCheckInTime =
    "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo";
constexpr const char* InsertRoom =
    "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)";
// The parameter names here must match those bound in AddIssueCardRecord; a name the SQL lacks
// throws in Statement::Index.
constexpr const char* InsertIssueCardRecord =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
    " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime, "
    ":CheckOutTime, :IsCopy, :GuestName, :OpratingTime)";

// Busy only while another process (a backup, a report) holds the write lock.
constexpr int BusyTimeoutMs = 5000;

class DbError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The log takes one line per error.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

// Reads the connection's latest error message, so it must be called right after the failing call
// on the same connection.
[[noreturn]] void Fail(sqlite3* db) {
    throw DbError(OneLine(sqlite3_errmsg(db)));
}

// One statement frame: prepared, bound by name, run, finalised.
class Statement {
  public:
    // A failed prepare throws from the constructor, so the destructor does not run; after a
    // successful one, stmt_ is finalised in the destructor even when a later bind or step throws.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            Fail(db_);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void BindText(const char* name, const std::string& value) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as the text made in
        // BindDateTime may be gone before Step runs.
        Check(sqlite3_bind_text(stmt_, Index(name), value.data(), static_cast<int>(value.size()),
                                SQLITE_TRANSIENT));
    }
    void BindInteger(const char* name, std::int64_t value) {
        Check(sqlite3_bind_int64(stmt_, Index(name), value));
    }
    void BindDateTime(const char* name, TDateTime value) {
        BindText(name, TDoorlockRecordManager::DateTimeToText(value));
    }

    // True while a row is available.
    bool Step() {
        // Each write statement is stepped once and ends on SQLITE_DONE; any other code, including
        // SQLITE_BUSY once the busy timeout has run out, throws.
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        Fail(db_);
    }

    sqlite3_stmt* Get() const { return stmt_; }

  private:
    int Index(const char* name) {
        // sqlite3_bind_parameter_index returns 0 for an unknown name; throwing here stops a
        // statement from running with that parameter left NULL.
        const int index = sqlite3_bind_parameter_index(stmt_, name);
        if (index == 0)
            throw DbError(std::string("no such parameter: ") + name);
        return index;
    }
    void Check(int rc) {
        if (rc != SQLITE_OK)
            Fail(db_);
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

void Exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail(db);
}

// Reads exactly count decimal digits at pos and moves pos only on success: "0930" with count 2
// gives value 9 and moves pos from 0 to 2.
bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

} // namespace

TDoorlockRecordManager::TDoorlockRecordManager(TLogFile& log, std::string databasePath)
    : DatabasePath(std::move(databasePath)), log_(log) {
    // OpenLocked expects mutex_ to be held, so the constructor takes it too.
    std::lock_guard lock(mutex_);
    OpenLocked();
}

TDoorlockRecordManager::~TDoorlockRecordManager() {
    if (db_)
        sqlite3_close_v2(db_);
}

bool TDoorlockRecordManager::Ready() {
    if (db_) {
        // A database file deleted or moved away while we run would take
        // every later record with it into the unlinked file: start afresh
        // at the path instead.
        int moved = 0;
        // SQLITE_FCNTL_HAS_MOVED sets moved nonzero when the open file no longer sits at its path;
        // a file-control call that fails is treated as not moved.
        if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
            moved) {
            log_.WriteLog("数据库文件已不在原处，重新打开: " + DatabasePath);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            OpenLocked();
        }
    }
    // With no connection, whether from the start or after a failed reopen, each call logs the
    // stored openError_ again, so every skipped operation shows its reason in the log.
    if (!db_)
        log_.WriteLog(openError_);
    return db_ != nullptr;
}

void TDoorlockRecordManager::OpenLocked() {
    sqlite3* db = nullptr;
    try {
        // SQLITE_OPEN_NOMUTEX drops SQLite's own per-connection locking; mutex_ is what keeps
        // calls from overlapping.
        const int rc = sqlite3_open_v2(
            DatabasePath.c_str(), &db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // sqlite3_open_v2 can hand back a connection even when it fails, and that connection's
            // message is the more precise; with no connection only the result code can be
            // described.
            if (!db)
                throw DbError(OneLine(sqlite3_errstr(rc)));
            Fail(db);
        }
        sqlite3_busy_timeout(db, BusyTimeoutMs);
        // A write-ahead log synced at each commit keeps every committed record
        // through a power cut and lets other processes read while we write.
        Exec(db, "pragma journal_mode=WAL");
        Exec(db, "pragma synchronous=FULL");
        // Only missing tables are made; an installation's own tables are
        // used as they are.
        Exec(db, CreateRoomTable);
        Exec(db, CreateIssueCardRecordTable);
        db_ = db;
    } catch (const std::exception& e) {
        if (db)
            sqlite3_close_v2(db);
        openError_ = e.what();
        log_.WriteLog(openError_);
    }
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo) {
    std::lock_guard lock(mutex_);
    if (!Ready())
        return 0;
    try {
        Statement query(db_, SelectLastCheckInTime);
        query.BindText(":RoomNo", RoomNo);
        // No row for the room gives 0, the same value as a failed look-up.
        if (!query.Step())
            return 0;
        sqlite3_stmt* s = query.Get();
        switch (sqlite3_column_type(s, 0)) {
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            // A day count as the program holds it, written by another tool.
            return sqlite3_column_double(s, 0);
        case SQLITE_TEXT: {
            const std::string_view text(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                                        static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
            // Empty text counts as no time; other text that does not parse is thrown so that it is
            // logged with its value, and 0 is returned.
            if (text.empty())
                return 0;
            if (auto t = TextToDateTime(text))
                return *t;
            throw DbError("'" + OneLine(std::string(text)) + "' is not a valid date and time");
        }
        // NULL and blob values give 0.
        default:
            return 0;
        }
    } catch (const std::exception& e) {
        log_.WriteLog(e.what());
        return 0;
    }
}

void TDoorlockRecordManager::SetLastCheckInTime(const std::string& RoomNo,
                                                TDateTime LastCheckInTime) {
    std::lock_guard lock(mutex_);
    if (!Ready())
        return;
    int changed = 0;
    try {
        Statement query(db_, UpdateLastCheckInTime);
        query.BindDateTime(":LastCheckInTime", LastCheckInTime);
        query.BindText(":RoomNo", RoomNo);
        query.Step();
        // sqlite3_changes counts the rows the update changed; 0 means the room has no row yet, so
        // one is inserted below while the same lock is still held.
        changed = sqlite3_changes(db_);
    } catch (const std::exception& e) {
        log_.WriteLog(e.what());
        // A failed update adds no room.
        return;
    }
    if (changed == 0)
        AddRoomLocked(RoomNo, LastCheckInTime);
}

void TDoorlockRecordManager::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    std::lock_guard lock(mutex_);
    if (!Ready())
        return;
    AddRoomLocked(RoomNo, LastCheckInTime);
}

// Expects mutex_ to be held and Ready to have been checked; the new-room line is logged only after
// the insert has succeeded.
void TDoorlockRecordManager::AddRoomLocked(const std::string& RoomNo, TDateTime LastCheckInTime) {
    try {
        Statement query(db_, InsertRoom);
        query.BindText(":RoomNo", RoomNo);
        query.BindDateTime(":LastCheckInTime", LastCheckInTime);
        query.Step();
    } catch (const std::exception& e) {
        log_.WriteLog(e.what());
        return;
    }
    log_.WriteLog("新建房间" + RoomNo);
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    std::int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) {
    std::lock_guard lock(mutex_);
    if (!Ready())
        return;
    try {
        // Every field is bound before the single Step, so an error at any bind throws before
        // anything is inserted and the record is stored whole or not at all.
        Statement query(db_, InsertIssueCardRecord);
        query.BindText(":RegisterId", RegisterId);
        query.BindText(":CardNo", CardNo);
        query.BindText(":RoomNo", RoomNo);
        query.BindInteger(":CardType", CardType);
        query.BindDateTime(":LastCheckInTime", LastCheckInTime);
        query.BindDateTime(":CheckInTime", CheckInTime);
        query.BindDateTime(":CheckOutTime", CheckOutTime);
        query.BindInteger(":IsCopy", IsCopy ? 1 : 0);
        query.BindText(":GuestName", GuestName);
        query.BindDateTime(":OpratingTime", OpratingTime);
        query.Step();
    } catch (const std::exception& e) {
        log_.WriteLog(e.what());
    }
}

// The fields are zero-padded to fixed widths, so for four-digit years the texts sort as strings in
// the same order as the times.
std::string TDoorlockRecordManager::DateTimeToText(TDateTime t) {
    const DateTimeParts p = DecodeDateTime(t);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.Year, p.Month, p.Day,
                  p.Hour, p.Minute, p.Second, p.MilliSecond);
    return text;
}

std::optional<TDateTime> TDoorlockRecordManager::TextToDateTime(std::string_view text) {
    DateTimeParts p;
    // Only the date is required; the time parts start at 0, so text ending after "HH:MM" gives
    // zero seconds and milliseconds.
    p.Hour = p.Minute = p.Second = p.MilliSecond = 0;
    std::size_t pos = 0;
    if (!ReadDigits(text, pos, 4, p.Year) || !Expect(text, pos, '-') ||
        !ReadDigits(text, pos, 2, p.Month) || !Expect(text, pos, '-') ||
        !ReadDigits(text, pos, 2, p.Day))
        return std::nullopt;
    // After the date only a blank or 'T' may follow, and then the hours and the minutes are both
    // required.
    if (pos < text.size()) {
        if (text[pos] != ' ' && text[pos] != 'T')
            return std::nullopt;
        ++pos;
        if (!ReadDigits(text, pos, 2, p.Hour) || !Expect(text, pos, ':') ||
            !ReadDigits(text, pos, 2, p.Minute))
            return std::nullopt;
        if (pos < text.size()) {
            if (!Expect(text, pos, ':') || !ReadDigits(text, pos, 2, p.Second))
                return std::nullopt;
            if (pos < text.size()) {
                // A '.' must be followed by at least one digit.
                if (!Expect(text, pos, '.') || pos == text.size())
                    return std::nullopt;
                // Fraction digits are weighted 100, 10, 1 and then 0: ".5" gives 500 ms, ".25"
                // gives 250, and ".1234" gives 123, its later digits still checked but dropped.
                int scale = 100;
                for (; pos < text.size(); ++pos) {
                    const char c = text[pos];
                    if (c < '0' || c > '9')
                        return std::nullopt;
                    p.MilliSecond += (c - '0') * scale;
                    scale /= 10;
                }
            }
        }
    }
    // Only the shape of the text is checked here; the parsed parts go to TryEncodeDateTime, whose
    // result is returned.
    return TryEncodeDateTime(p);
}

} // namespace keyvane
