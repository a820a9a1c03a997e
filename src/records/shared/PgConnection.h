#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace keyvane {

// How long a connection may take to come up and a statement to answer. A
// database that hangs costs at most this, then the connection is dropped.
struct PgLimits {
    std::chrono::milliseconds Connect{2000};
    std::chrono::milliseconds Statement{2000};
};

// A result of one statement, cleared with the object. Values as text.
class PgResult {
  public:
    explicit PgResult(pg_result* result = nullptr);
    int Rows() const;
    bool IsNull(int row, int column) const;
    std::string Value(int row, int column) const;
    // Rows that an insert, update or delete touched.
    std::int64_t Affected() const;
    pg_result* Get() const { return result_.get(); }

  private:
    struct Clear {
        void operator()(pg_result* r) const;
    };
    std::unique_ptr<pg_result, Clear> result_;
};

struct PgStatement {
    std::string Sql;
    std::vector<std::optional<std::string>> Params; // bound as text; empty: null
};

// One connection to a PostgreSQL server through libpq, driven without
// blocking so that every wait ends at its limit. Failures throw
// RecordStoreError with libpq's or the server's own text; a failure of the
// connection itself closes it.
class PgConnection {
  public:
    // `connectionText`: a URI or key=value text as libpq reads it.
    // `interruptFd`: when readable, every wait ends at once (shutdown).
    PgConnection(std::string connectionText, PgLimits limits, int interruptFd = -1);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    static constexpr const char* NotConnected = "未连接共享记录库";

    // Closes any connection first.
    void Connect();
    bool IsOpen() const { return conn_ != nullptr; }
    void Close();

    // One statement with its parameters bound as text (empty: null), never
    // pasted in.
    PgResult Exec(const std::string& sql,
                  const std::vector<std::optional<std::string>>& params = {});
    // The statements in one transaction, sent and answered in one round trip
    // (a later statement cannot use an earlier one's answer); their results.
    // A failure rolls the transaction back and throws the first failure.
    std::vector<PgResult> InTransaction(const std::vector<PgStatement>& statements);

    // Rolled back unless committed.
    class Transaction {
      public:
        explicit Transaction(PgConnection& connection);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void Commit();

      private:
        PgConnection& connection_;
        bool done_ = false;
    };

  private:
    using Deadline = std::chrono::steady_clock::time_point;
    enum class Wait { Read, Write, Either };
    // Until the socket is ready or the deadline; throws when it is not.
    void WaitFor(Wait what, Deadline deadline);
    // The name of the statement prepared on this connection: the server
    // parses and plans each statement once per connection.
    const std::string& Prepared(const std::string& sql);
    void Send(const std::string& name, const std::vector<std::optional<std::string>>& params);
    void Flush(Deadline deadline);
    // The next result, null at the end of a statement's results.
    pg_result* Next(Deadline deadline);
    // A statement's first result.
    PgResult Collect(Deadline deadline);
    static bool Succeeded(const PgResult& result);
    [[noreturn]] void Fail(const PgResult& result);
    [[noreturn]] void FailConnection();

    const std::string text_;
    const PgLimits limits_;
    const int interruptFd_;
    pg_conn* conn_ = nullptr;
    std::map<std::string, std::string> prepared_; // statement text to name
};

} // namespace keyvane
