/*
 * Runs queued jobs in turn on one worker thread. A single mutex guards the queue and the running
 * flags, and a condition variable wakes the worker. Each job runs with the lock released and under
 * the peer scope captured when it was queued. Its follow-up runs only after running_ is cleared.
 * Destruction sets quit_, and the worker then drains the queue before it returns.
 */
#include "common/JobThread.h"

#include "common/PeerScope.h"

namespace keyvane {

// thread_ is declared last, so every other member is set up before Loop can touch it.
JobThread::JobThread(std::size_t most) : most_(most), thread_([this] { Loop(); }) {}

JobThread::~JobThread() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool JobThread::TryRun(std::uint64_t id, Job job) {
    {
        std::lock_guard lock(mutex_);
        // The bound counts the queued jobs and the running one together: with most 2, one job
        // running and one queued, the next is refused.
        if (most_ != 0 && jobs_.size() + (running_ ? 1 : 0) >= most_)
            return false;
        jobs_.push_back({id, std::move(job), PeerScope::Current()});
    }
    wake_.notify_one();
    return true;
}

void JobThread::Run(std::uint64_t id, Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({id, std::move(job), PeerScope::Current()});
    }
    wake_.notify_one();
}

std::optional<std::uint64_t> JobThread::Current() const {
    std::lock_guard lock(mutex_);
    if (running_)
        return runningId_;
    if (!jobs_.empty())
        return jobs_.front().Id;
    return std::nullopt;
}

void JobThread::Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
        // The wait ends with an empty queue only once quit_ is set; with quit_ set but jobs still
        // queued, they still run.
        if (jobs_.empty())
            return;
        Queued next = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        runningId_ = next.Id;
        // The lock is dropped while the job runs, so TryRun, Run and Current do not wait for it.
        lock.unlock();
        const PeerScope peer(std::move(next.Peer));
        std::function<void()> then = next.Run();
        lock.lock();
        // running_ is cleared before the follow-up runs, so a TryRun the follow-up prompts counts
        // this thread as free.
        running_ = false;
        lock.unlock();
        if (then)
            then();
        lock.lock();
    }
}

} // namespace keyvane
