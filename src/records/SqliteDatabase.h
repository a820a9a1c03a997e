#pragma once

#include "common/DateTime.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace keyvane {

// An SQLite failure, as the database's own text on one line.
class SqliteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One SQLite connection, closed when the object goes.
class SqliteDatabase {
  public:
    // Opens read-write (creating the file when missing) or read-only.
    SqliteDatabase(const std::string& path, bool readOnly = false);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    sqlite3* Get() const { return db_; }
    void Exec(const char* sql);
    std::int64_t Changes() const;
    [[noreturn]] void Fail() const;

  private:
    sqlite3* db_ = nullptr;
};

// One statement: prepared, bound by name, stepped, finalised with the object.
class SqliteStatement {
  public:
    SqliteStatement(SqliteDatabase& db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    void BindText(const char* name, const std::string& value);
    void BindInteger(const char* name, std::int64_t value);
    // As the record time text.
    void BindDateTime(const char* name, TDateTime value);

    // True while a row is available.
    bool Step();

    bool IsNull(int column) const;
    std::string Text(int column) const;
    std::int64_t Integer(int column) const;
    // A record time as text, or a day count that another tool wrote; empty
    // for a null or an empty text; throws for a text that is no time.
    std::optional<TDateTime> DateTime(int column) const;

  private:
    int Index(const char* name) const;
    void Check(int rc) const;

    SqliteDatabase& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// "begin immediate": the write lock is taken at once, so what the
// transaction reads is not changed by another writer before it commits.
// Rolled back unless committed.
class SqliteTransaction {
  public:
    explicit SqliteTransaction(SqliteDatabase& db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    void Commit();

  private:
    SqliteDatabase& db_;
    bool done_ = false;
};

} // namespace keyvane
