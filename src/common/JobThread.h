#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace keyvane {

// One thread that runs the jobs given to it in turn, each under the number
// its caller chose and under the PeerScope of the thread that gave it. It
// holds at most `most` jobs at once, the one running included (0: no
// bound). What it took is done before it ends.
class JobThread {
  public:
    // A job does its work and gives back what is to run once the thread
    // counts itself free again (or nothing), so that the caller's next
    // request, made on hearing the outcome, does not find it busy. A job
    // catches what it expects: one that throws ends the program.
    using Job = std::function<std::function<void()>()>;

    // Throws std::system_error when no thread can be made.
    explicit JobThread(std::size_t most);
    ~JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // False, and nothing done, while it holds as many as it takes.
    bool TryRun(std::uint64_t id, Job job);
    // Takes the job whatever it holds: for work that waits its turn.
    void Run(std::uint64_t id, Job job);
    // The number of the job it runs now, or runs next.
    std::optional<std::uint64_t> Current() const;

  private:
    void Loop();

    const std::size_t most_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    struct Queued {
        std::uint64_t Id;
        Job Run;
        std::string Peer;
    };
    std::deque<Queued> jobs_;
    bool running_ = false;
    std::uint64_t runningId_ = 0;
    bool quit_ = false;
    std::thread thread_; // last: it starts once the rest is made
};

} // namespace keyvane
