#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::test {

// What the PMS saw, each with the wall clock's milliseconds since the
// epoch (the same clock as the database's and the simulated encoders' on
// this one machine).
struct PmsEvent {
    enum class Kind { Accepted, Alive, Closed, Sent, Received };
    Kind EventKind = Kind::Sent;
    std::int64_t AtMs = 0;
    std::uint64_t Connection = 0;
    std::string Peer; // the lock side's address
    std::string Record;
};

// A PMS of the partition test, on a thread of its own, listening in a
// network namespace: it does the handshake with each lock side that
// connects and, while the traffic runs, sends each live connection a key
// request (a new room each, on an encoder in turn) whenever it is not
// waiting for one, each waited for at most Patience. Either it keeps every
// connection (an older one stays open beside a newer) or it takes one at a
// time (a newer one closes the older, as FIAS says).
class PartitionPms {
  public:
    enum class Mode { KeepEvery, OneAtATime };
    static constexpr std::chrono::milliseconds Patience{10000};
    static constexpr std::chrono::milliseconds Pause{400}; // between an answer and the next request

    // Listens at `address`:`port` inside the namespace at `namespacePath`.
    PartitionPms(const std::string& namespacePath, const std::string& address, std::uint16_t port,
                 Mode mode, int encoders);
    ~PartitionPms();
    PartitionPms(const PartitionPms&) = delete;
    PartitionPms& operator=(const PartitionPms&) = delete;

    void Traffic(bool on);
    // The next request on the newest live connection asks for `encoder`;
    // its WS, once sent, or nullopt when no connection took it within `limit`.
    std::optional<int> AskNext(int encoder, std::chrono::milliseconds limit);
    std::vector<PmsEvent> Events() const;
    // The room number of a request's WS.
    static std::string RoomOf(int ws) { return std::to_string(10000 + ws); }

  private:
    struct Connection {
        int Fd = -1;
        std::uint64_t Id = 0;
        std::string Peer;
        std::string Inbox;
        bool Alive = false;
        std::optional<int> Waiting; // WS
        std::chrono::steady_clock::time_point WaitingSince{}, IdleSince{};
    };
    void Run();
    void Log(PmsEvent::Kind kind, const Connection& c, const std::string& record = {});
    void Send(Connection& c, const std::string& record);
    void Received(Connection& c, const std::string& record);
    void Close(Connection& c, const std::string& why);

    const Mode mode_;
    const int encoders_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> traffic_{false};

    mutable std::mutex mutex_;
    std::vector<PmsEvent> events_;
    std::optional<int> nextEncoder_; // asked by AskNext
    std::optional<int> askedWs_;

    std::map<std::uint64_t, Connection> connections_; // the thread's only
    std::uint64_t lastId_ = 0;
    int nextWs_ = 0;
    std::thread thread_;
};

// The value of field `id` in a record's text ("" when absent).
std::string RecordField(const std::string& record, const std::string& id);

} // namespace keyvane::test
