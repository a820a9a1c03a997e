#include "records/shared/PgConnection.h"

#include "records/RecordBackend.h"
#include "records/shared/ConnectionText.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace keyvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* NoAnswer = "共享记录库无应答，已断开";
constexpr const char* Interrupted = "已停止等待共享记录库";

// Failures that pass: the same statement may well succeed on a new
// connection or a little later. The connection went (08); the server is
// short of resources (53: too many connections, disk full), has a system
// fault (58) or is shutting down or starting (57P); a statement was
// cancelled or timed out (57014, 25P03, 25P04); the database takes no writes
// for now (25006: a standby after a fail-over, or read-only by a setting);
// two transactions ran into each other (40001, 40P01, 55P03); or a commit's
// outcome is unknown (40003). Anything else is about what was sent (a value
// the column cannot hold, a duplicate key, a column the table lacks) and
// would fail again the same way.
bool IsTransientState(const char* state) {
    if (!state)
        return true; // made up by libpq: no answer of the server's
    const std::string_view s = state;
    if (s.starts_with("08") || s.starts_with("53") || s.starts_with("57P") || s.starts_with("58"))
        return true;
    for (const std::string_view passing :
         {"57014", "25P03", "25P04", "25006", "40001", "40P01", "55P03", "40003"})
        if (s == passing)
            return true;
    return false;
}

std::string ErrorText(pg_result* result, pg_conn* conn) {
    if (result) {
        if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY))
            return OneLine(primary);
        if (const char* message = PQresultErrorMessage(result); message && *message)
            return OneLine(message);
    }
    return OneLine(PQerrorMessage(conn));
}

} // namespace

PgResult::PgResult(pg_result* result) : result_(result) {}

void PgResult::Clear::operator()(pg_result* r) const {
    PQclear(r);
}

int PgResult::Rows() const {
    return PQntuples(result_.get());
}

bool PgResult::IsNull(int row, int column) const {
    return PQgetisnull(result_.get(), row, column) != 0;
}

std::string PgResult::Value(int row, int column) const {
    return std::string(PQgetvalue(result_.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::int64_t PgResult::Affected() const {
    const char* tuples = PQcmdTuples(result_.get());
    return tuples && *tuples ? std::stoll(tuples) : 0;
}

PgConnection::PgConnection(std::string connectionText, PgLimits limits, int interruptFd)
    : text_(std::move(connectionText)), limits_(limits), interruptFd_(interruptFd) {}

PgConnection::~PgConnection() {
    Close();
}

void PgConnection::Close() {
    if (conn_) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
    prepared_.clear();
}

void PgConnection::Connect() {
    Close();
    // Whoever connects (the store, the lease, keyvane-client status):
    // nothing goes to another computer unchecked.
    if (const std::string problem = ConnectionTextProblem(text_); !problem.empty())
        throw RecordStoreError(problem, false);
    // Our defaults come before the connection text, which may override them;
    // the encoding comes after it: the program's text is UTF-8.
    const char* const keywords[] = {"application_name", "dbname", "client_encoding", nullptr};
    const char* const values[] = {"keyvane", text_.c_str(), "UTF8", nullptr};
    conn_ = PQconnectStartParams(keywords, values, 1);
    if (!conn_)
        throw RecordStoreError("out of memory", true);
    // libpq would print the server's notices on stderr.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    if (PQstatus(conn_) == CONNECTION_BAD)
        FailConnection();
    const auto deadline = SteadyClock::now() + limits_.Connect;
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
        if (status == PGRES_POLLING_FAILED)
            FailConnection();
        WaitFor(status == PGRES_POLLING_READING ? Wait::Read : Wait::Write, deadline);
        status = PQconnectPoll(conn_);
    }
    if (PQsetnonblocking(conn_, 1) != 0)
        FailConnection();
}

void PgConnection::WaitFor(Wait what, SteadyClock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            Close();
            throw RecordStoreError(NoAnswer, true);
        }
        pollfd fds[2] = {};
        fds[0].fd = PQsocket(conn_);
        fds[0].events = what == Wait::Read    ? POLLIN
                        : what == Wait::Write ? POLLOUT
                                              : POLLIN | POLLOUT;
        fds[1].fd = interruptFd_;
        fds[1].events = POLLIN;
        const int ready = ::poll(fds, interruptFd_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            const std::string text = std::strerror(errno);
            Close();
            throw RecordStoreError(text, true);
        }
        if (ready <= 0)
            continue;
        if (interruptFd_ >= 0 && fds[1].revents != 0) {
            Close();
            throw RecordStoreError(Interrupted, true);
        }
        return;
    }
}

void PgConnection::FailConnection() {
    std::string text = conn_ ? OneLine(PQerrorMessage(conn_)) : std::string();
    if (text.empty())
        text = "连接共享记录库失败";
    Close();
    throw RecordStoreError(text, true);
}

const std::string& PgConnection::Prepared(const std::string& sql) {
    if (!conn_)
        throw RecordStoreError(NotConnected, true);
    if (const auto found = prepared_.find(sql); found != prepared_.end())
        return found->second;
    const std::string name = "keyvane" + std::to_string(prepared_.size() + 1);
    if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), 0, nullptr))
        FailConnection();
    const auto deadline = SteadyClock::now() + limits_.Statement;
    Flush(deadline);
    const PgResult result = Collect(deadline);
    if (!Succeeded(result))
        Fail(result);
    return prepared_.emplace(sql, name).first->second;
}

void PgConnection::Send(const std::string& name,
                        const std::vector<std::optional<std::string>>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(),
                             nullptr, nullptr, 0))
        FailConnection();
}

void PgConnection::Flush(SteadyClock::time_point deadline) {
    for (;;) {
        const int flushed = PQflush(conn_);
        if (flushed == 0)
            return;
        if (flushed < 0)
            FailConnection();
        WaitFor(Wait::Either, deadline);
        if (!PQconsumeInput(conn_))
            FailConnection();
    }
}

pg_result* PgConnection::Next(SteadyClock::time_point deadline) {
    while (PQisBusy(conn_)) {
        WaitFor(Wait::Read, deadline);
        if (!PQconsumeInput(conn_))
            FailConnection();
    }
    return PQgetResult(conn_);
}

PgResult PgConnection::Collect(SteadyClock::time_point deadline) {
    PgResult first;
    while (pg_result* next = Next(deadline)) {
        if (!first.Get())
            first = PgResult(next);
        else
            PQclear(next);
    }
    if (!first.Get())
        FailConnection();
    return first;
}

bool PgConnection::Succeeded(const PgResult& result) {
    const ExecStatusType status = PQresultStatus(result.Get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

void PgConnection::Fail(const PgResult& result) {
    const std::string text = ErrorText(result.Get(), conn_);
    if (PQstatus(conn_) == CONNECTION_BAD) {
        Close();
        throw RecordStoreError(text, true);
    }
    throw RecordStoreError(text,
                           IsTransientState(PQresultErrorField(result.Get(), PG_DIAG_SQLSTATE)));
}

PgResult PgConnection::Exec(const std::string& sql,
                            const std::vector<std::optional<std::string>>& params) {
    Send(Prepared(sql), params);
    const auto deadline = SteadyClock::now() + limits_.Statement;
    Flush(deadline);
    PgResult result = Collect(deadline);
    if (!Succeeded(result))
        Fail(result);
    return result;
}

std::vector<PgResult> PgConnection::InTransaction(const std::vector<PgStatement>& statements) {
    std::vector<std::string> names = {Prepared("begin")};
    for (const PgStatement& s : statements)
        names.push_back(Prepared(s.Sql));
    names.push_back(Prepared("commit"));
    // Sent together and answered together: one round trip.
    if (PQenterPipelineMode(conn_) != 1)
        FailConnection();
    Send(names.front(), {});
    for (std::size_t i = 0; i < statements.size(); ++i)
        Send(names[i + 1], statements[i].Params);
    Send(names.back(), {});
    if (PQpipelineSync(conn_) != 1)
        FailConnection();
    const auto deadline = SteadyClock::now() + limits_.Statement;
    Flush(deadline);
    std::vector<PgResult> results;
    for (std::size_t i = 0; i < statements.size() + 2; ++i)
        results.push_back(Collect(deadline));
    const PgResult sync(Next(deadline));
    if (PQresultStatus(sync.Get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn_) != 1)
        FailConnection();

    // The first failure; the statements after it did not run.
    for (const PgResult& r : results) {
        if (Succeeded(r) || PQresultStatus(r.Get()) == PGRES_PIPELINE_ABORTED)
            continue;
        if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
            try {
                Exec("rollback");
            } catch (const RecordStoreError&) {
                Close(); // the server ends the transaction with the connection
            }
        }
        Fail(r);
    }
    results.erase(results.begin());
    results.pop_back();
    return results;
}

PgConnection::Transaction::Transaction(PgConnection& connection) : connection_(connection) {
    connection_.Exec("begin");
}

PgConnection::Transaction::~Transaction() {
    if (done_ || !connection_.IsOpen())
        return;
    try {
        connection_.Exec("rollback");
    } catch (...) {
        connection_.Close(); // the server ends the transaction with the connection
    }
}

void PgConnection::Transaction::Commit() {
    connection_.Exec("commit");
    done_ = true;
}

} // namespace keyvane
