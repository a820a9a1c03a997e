#include "xml/ConnectionThreads.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace keyvane {

struct ConnectionThreads::Worker {
    ConnectionThreads* Owner = nullptr;
    pthread_t Thread{};
    std::condition_variable Wake;
    bool MadeAcceptor = false; // made the acceptor while waiting
    bool Quit = false;         // end instead of waiting to be made the acceptor
    std::list<Worker>::iterator Self;
};

bool ConnectionThreads::Connection::StartServing() {
    std::lock_guard lock(owner_.mutex_);
    if (owner_.stopping_ || cut_)
        return false;
    owner_.LeaveIdleLocked(*this);
    serving_ = true;
    return true;
}

ConnectionThreads::ConnectionThreads(std::function<Accepted()> accept,
                                     std::function<void(Connection&)> serve,
                                     std::function<void(Shortage, int, bool)> shortage)
    : accept_(std::move(accept)), serve_(std::move(serve)), shortage_(std::move(shortage)) {}

ConnectionThreads::~ConnectionThreads() {
    JoinAll();
}

bool ConnectionThreads::Start(std::size_t mostConnections) {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    mostConnections_ = mostConnections;
    return StartThread() == 0;
}

bool ConnectionThreads::Stopping() const {
    return stopping_;
}

int ConnectionThreads::StartThread() {
    Worker& w = workers_.emplace_back();
    w.Owner = this;
    w.Self = std::prev(workers_.end());
    w.MadeAcceptor = true;
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error == 0) {
        pthread_attr_setstacksize(&attr, StackSize);
        error = pthread_create(&w.Thread, &attr, &ConnectionThreads::ThreadMain, &w);
        pthread_attr_destroy(&attr);
    }
    if (error != 0) {
        workers_.erase(w.Self);
        return error;
    }
    ++alive_;
    acceptorNamed_ = true;
    return 0;
}

int ConnectionThreads::HandOnAccepting() {
    if (stopping_)
        return 0;
    if (!waiting_.empty()) {
        Worker* next = waiting_.back();
        waiting_.pop_back();
        next->MadeAcceptor = true;
        acceptorNamed_ = true;
        next->Wake.notify_one();
        return 0;
    }
    // No thread to spare: a new one. Should that fail, the thread that ends
    // its connection first becomes the acceptor.
    return StartThread();
}

bool ConnectionThreads::CloseLongestIdleLocked(const Connection* except) {
    for (Connection* c : idle_) {
        if (c == except)
            continue;
        // Its thread sees the end of its input and lets the descriptor go.
        ::shutdown(c->fd_, SHUT_RDWR);
        c->cut_ = true;
        ++cutPending_;
        LeaveIdleLocked(*c);
        return true;
    }
    return false;
}

void ConnectionThreads::LeaveIdleLocked(Connection& c) {
    if (c.idleAt_ != idle_.end()) {
        idle_.erase(c.idleAt_);
        c.idleAt_ = idle_.end();
    }
}

bool ConnectionThreads::MakeRoom() {
    std::unique_lock lock(mutex_);
    if (!CloseLongestIdleLocked(nullptr))
        return false;
    const std::size_t before = running_;
    changed_.wait_for(lock, std::chrono::seconds(1),
                      [&] { return running_ < before || stopping_; });
    return true;
}

void* ConnectionThreads::ThreadMain(void* arg) {
    // The worker stays in the list until this thread has been joined.
    auto* w = static_cast<Worker*>(arg);
    w->Owner->Work(*w);
    return nullptr;
}

void ConnectionThreads::Work(Worker& w) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The acceptor: the next connection is this thread's.
        w.MadeAcceptor = false;
        if (stopping_) {
            acceptorNamed_ = false;
            break;
        }
        ++accepting_;
        lock.unlock();
        Accepted taken = accept_();
        const int fd = taken.Fd;
        lock.lock();
        --accepting_;
        if (fd < 0) {
            acceptorNamed_ = false;
            changed_.notify_all();
            break;
        }
        Connection connection(*this, fd, std::move(taken.Peer));
        connection.idleAt_ = idle_.insert(idle_.end(), &connection);
        ++running_;
        acceptorNamed_ = false;
        // Someone else accepts from now on, so that this connection, however
        // long it lasts, holds nobody up.
        const int noThread = HandOnAccepting();
        // The connection idle longest makes room: for a thread that could
        // not be started (its own thread then accepts), or within the most.
        const bool full = running_ - cutPending_ > mostConnections_;
        const bool closedIdle = (noThread != 0 || full) && CloseLongestIdleLocked(&connection);
        lock.unlock();
        if (noThread != 0)
            shortage_(Shortage::Threads, noThread, closedIdle);
        else if (full)
            shortage_(Shortage::Connections, 0, closedIdle);
        try {
            serve_(connection);
        } catch (...) {
            // A connection that fails ends quietly; the server goes on.
        }
        lock.lock();
        // Closed under the lock, so that neither a stop nor a shortage ever
        // shuts down a descriptor number that has been handed out again.
        LeaveIdleLocked(connection);
        if (connection.cut_)
            --cutPending_;
        ::close(fd);
        --running_;
        changed_.notify_all();
        if (stopping_ || w.Quit)
            break;
        if (!acceptorNamed_) {
            acceptorNamed_ = true;
            continue; // nobody accepts (no thread could be started): this one does
        }
        if (waiting_.size() >= MaxWaitingThreads)
            break;
        waiting_.push_back(&w);
        w.Wake.wait_for(lock, ThreadWaitTime, [&] { return w.MadeAcceptor || w.Quit; });
        if (w.MadeAcceptor)
            continue;
        std::erase(waiting_, &w);
        break;
    }
    Worker* previous = ended_;
    ended_ = &w;
    if (previous) {
        lock.unlock();
        pthread_join(previous->Thread, nullptr);
        lock.lock();
        workers_.erase(previous->Self);
    }
    --alive_;
    changed_.notify_all();
}

void ConnectionThreads::StopAccepting(const std::function<void()>& wakeAcceptor) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // A thread made the acceptor meanwhile sees `stopping_` before it would accept.
    wakeAcceptor();
    changed_.wait(lock, [this] { return accepting_ == 0; });
}

void ConnectionThreads::CloseUnservedConnections() {
    std::lock_guard lock(mutex_);
    CloseUnservedLocked();
}

void ConnectionThreads::CloseUnservedLocked() {
    stopping_ = true;
    // A request being served goes on to its reply; one still being read is
    // cut off, before anything was done for it.
    for (Connection* c : idle_)
        ::shutdown(c->fd_, SHUT_RDWR);
    for (Worker* w : waiting_) {
        w->Quit = true;
        w->Wake.notify_one();
    }
}

bool ConnectionThreads::WaitForConnections(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [this] { return running_ == 0; });
}

void ConnectionThreads::JoinAll() {
    std::unique_lock lock(mutex_);
    CloseUnservedLocked();
    changed_.wait(lock, [this] { return alive_ == 0; });
    if (ended_) {
        pthread_join(ended_->Thread, nullptr);
        ended_ = nullptr;
    }
    workers_.clear();
}

std::size_t ConnectionThreads::ConnectionCount() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t ConnectionThreads::ThreadCount() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

} // namespace keyvane
