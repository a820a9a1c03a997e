#pragma once

#include "common/PeerAddress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

namespace keyvane {

// The listening server's threads: one per connection, kept for the next
// connection once they have served one.
//
// Words used here:
// - the acceptor: the one thread that waits in accept for the next
//   connection. The connection it accepts is its own to serve; before it
//   serves, it makes another thread the acceptor (a waiting one, else a new
//   one), so that however long its connection lasts, nobody waits for it.
// - a waiting thread: one that has served its connection and waits a while
//   to be made the acceptor, so that most connections start without a new
//   thread.
// - an ended thread: one that has returned. The next thread to end joins
//   it, so ended threads never pile up unjoined.
// - an idle connection: one whose whole request has not arrived yet. When
//   connections reach their most, or descriptors or threads run out, the
//   one idle longest is closed so that a new client gets in; a connection
//   being served is never closed.
class ConnectionThreads {
  public:
    // A connection as its thread serves it.
    class Connection {
      public:
        int Fd() const { return fd_; }
        // Whom accept took it from.
        const PeerAddress& Peer() const { return peer_; }
        // The whole request has arrived: from now on the connection is not
        // idle, and a stop lets it be served and answered. False when a
        // stop, or a shortage of descriptors or threads, came first: the
        // connection is being closed and is not to be served.
        bool StartServing();

      private:
        friend class ConnectionThreads;
        Connection(ConnectionThreads& owner, int fd, PeerAddress peer)
            : owner_(owner), fd_(fd), peer_(std::move(peer)) {}
        ConnectionThreads& owner_;
        const int fd_;
        const PeerAddress peer_;
        bool serving_ = false;
        bool cut_ = false; // closed while idle
        std::list<Connection*>::iterator idleAt_;
    };

    // What ran out as a connection came.
    enum class Shortage {
        Connections, // as many as Start allowed
        Threads,     // no thread could be started (`error`)
    };

    // A connection as accept took it.
    struct Accepted {
        int Fd = -1;
        PeerAddress Peer;
    };

    // `accept` waits for the next connection and gives its descriptor (and
    // its peer), or -1 once stopping. `serve` serves one connection; the descriptor is
    // closed afterwards, also when `serve` throws. `shortage` hears, on the
    // thread of the new connection, what ran out and whether an idle
    // connection was closed to make room.
    ConnectionThreads(std::function<Accepted()> accept, std::function<void(Connection&)> serve,
                      std::function<void(Shortage, int error, bool closedIdle)> shortage);
    // JoinAll.
    ~ConnectionThreads();
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // An idle connection only sits in a read; the request's work needs little stack.
    static constexpr std::size_t StackSize = 512 * 1024;
    // Threads kept waiting for the next connection, and for how long.
    static constexpr std::size_t MaxWaitingThreads = 32;
    static constexpr std::chrono::seconds ThreadWaitTime{30};

    // Starts the first acceptor; false when no thread can be started.
    // Beyond `mostConnections`, each new one closes the one idle longest.
    bool Start(std::size_t mostConnections);
    bool Stopping() const;
    // No thread accepts from now on. `wakeAcceptor` (run once, with the
    // threads' lock held) makes a thread inside accept return; returns when
    // none is inside accept any more.
    void StopAccepting(const std::function<void()>& wakeAcceptor);
    // Closes the connections whose whole request has not arrived (nothing
    // was done for them yet); waiting threads end.
    void CloseUnservedConnections();
    // For an acceptor out of descriptors: closes the connection idle
    // longest and waits (a little) for its thread to let its descriptor
    // go. False when no connection is idle.
    bool MakeRoom();
    // Whether every connection has been served and closed within `wait`.
    bool WaitForConnections(std::chrono::milliseconds wait);
    // Closes what has not been served and waits for every thread to end,
    // however long that takes. After StopAccepting, if a thread was started.
    void JoinAll();

    // Connections whose thread has not finished with them yet.
    std::size_t ConnectionCount() const;
    // Threads that exist: serving, waiting, or ended and not yet joined.
    std::size_t ThreadCount() const;

  private:
    struct Worker;

    // Each called with `mutex_` held.
    int StartThread(); // the new thread is the acceptor; 0 or an error number
    // 0, or the error of the thread that could not be started.
    int HandOnAccepting();
    void CloseUnservedLocked();
    bool CloseLongestIdleLocked(const Connection* except);
    void LeaveIdleLocked(Connection& c);

    static void* ThreadMain(void* arg);
    void Work(Worker& w);

    const std::function<Accepted()> accept_;
    const std::function<void(Connection&)> serve_;
    const std::function<void(Shortage, int, bool)> shortage_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Worker> workers_;
    std::vector<Worker*> waiting_;
    std::list<Connection*> idle_; // oldest first
    std::size_t mostConnections_ = 0;
    std::size_t cutPending_ = 0;        // idle connections closed, their threads not yet done
    std::atomic<bool> stopping_{false}; // changed with `mutex_` held
    bool acceptorNamed_ = false;        // a thread is the acceptor, or has been made it
    std::size_t accepting_ = 0;         // threads inside accept
    std::size_t running_ = 0;           // connections taken by a thread and not finished
    std::size_t alive_ = 0;             // threads that have not yet returned
    Worker* ended_ = nullptr;           // the thread that ended last, not yet joined
};

} // namespace keyvane
