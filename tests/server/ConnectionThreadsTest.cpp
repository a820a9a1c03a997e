#include "xml/ConnectionThreads.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace keyvane::test {
namespace {

using Shortage = ConnectionThreads::Shortage;

// Connections handed to the threads from socket pairs that the test makes;
// a connection that sends a zero byte is served once the test lets it.
class Pairs {
  public:
    ~Pairs() {
        for (int fd : clients_)
            ::close(fd);
    }

    // A new client; its other end goes to the next accept.
    int Connect() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair");
        clients_.push_back(ends[0]);
        std::lock_guard lock(mutex_);
        pending_.push_back(ends[1]);
        changed_.notify_all();
        return ends[0];
    }
    int Accept() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (stopping_)
            return -1;
        const int fd = pending_.front();
        pending_.pop_front();
        return fd;
    }
    void WakeAcceptor() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    // Reads up to a zero byte; then, once served, holds until Release.
    void Serve(ConnectionThreads::Connection& c) {
        char byte = 1;
        while (byte != '\0')
            if (::read(c.Fd(), &byte, 1) != 1)
                return;
        if (!c.StartServing())
            return;
        std::unique_lock lock(mutex_);
        ++serving_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        [[maybe_unused]] const auto n = ::write(c.Fd(), "ok", 2);
    }
    void Note(Shortage what, bool closedIdle) {
        std::lock_guard lock(mutex_);
        shortages_.push_back({what, closedIdle});
    }

    bool WaitServing(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return serving_ == n; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::pair<ConnectionThreads::Shortage, bool>> Shortages() {
        std::lock_guard lock(mutex_);
        return shortages_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int> pending_;
    std::vector<int> clients_;
    std::vector<std::pair<ConnectionThreads::Shortage, bool>> shortages_;
    bool stopping_ = false;
    bool released_ = false;
    int serving_ = 0;
};

// What the client end sees within 30 seconds: the server's bytes, and
// whether it closed.
std::string ReadToClose(int fd) {
    std::string got;
    char chunk[64];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 30000) == 1) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return got + "(closed)";
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got + "(open)";
}

bool Open(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

TEST(ConnectionThreadsTest, BeyondTheMostTheLongestIdleMakesRoom) {
    Pairs pairs;
    ConnectionThreads threads(
        [&] {
            return ConnectionThreads::Accepted{pairs.Accept(), {}};
        },
        [&](ConnectionThreads::Connection& c) { pairs.Serve(c); },
        [&](Shortage what, int, bool closed) { pairs.Note(what, closed); });
    ASSERT_TRUE(threads.Start(2));

    // Being served: never closed to make room, however long it takes.
    const int served = pairs.Connect();
    ASSERT_EQ(::write(served, "request", 8), 8);
    ASSERT_TRUE(pairs.WaitServing(1));
    const int oldest = pairs.Connect();
    const int older = pairs.Connect();
    const int newest = pairs.Connect();

    EXPECT_EQ(ReadToClose(oldest), "(closed)");
    EXPECT_EQ(ReadToClose(older), "(closed)");
    EXPECT_TRUE(Open(newest));
    EXPECT_TRUE(Open(served));
    const std::vector<std::pair<Shortage, bool>> expected = {{Shortage::Connections, true},
                                                             {Shortage::Connections, true}};
    // Each is heard on the new connection's thread, after the closing.
    for (int i = 0; i < 3000 && (threads.ConnectionCount() != 2 || pairs.Shortages() != expected);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pairs.Shortages(), expected);
    EXPECT_EQ(threads.ConnectionCount(), 2u);

    // A stop closes the idle one and lets the served one finish.
    threads.StopAccepting([&] { pairs.WakeAcceptor(); });
    threads.CloseUnservedConnections();
    EXPECT_EQ(ReadToClose(newest), "(closed)");
    pairs.Release();
    EXPECT_EQ(ReadToClose(served), "ok(closed)");
    threads.JoinAll();
    EXPECT_EQ(threads.ConnectionCount(), 0u);
}

} // namespace
} // namespace keyvane::test
