#pragma once

#include "fias/FiasAnswer.h"
#include "fias/FiasKeyRequest.h"
#include "fias/FiasOptions.h"
#include "fias/FiasRecord.h"
#include "fias/FiasRooms.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace keyvane {

struct CardContext;
class DoorClient;
struct DoorReply;
class FiasCodePage;
class TLogFile;
class WakeEvent;

// Serves the key records of the link: on this desk's encoder through the
// card paths that the XML requests take, and on another desk's through the
// XML requests that desk serves. Each encoder serves one request at a time;
// another request for it, or for this desk's encoder while the gate is held
// (an XML request, the test dialog, a check-out), is answered BY at once.
// A check-out (KD) needs no encoder: it waits for the gate, which also
// keeps the record store one request at a time. Every request is answered
// within AnswerWithinMs: past that it gets RY, and the outcome that comes
// later is logged (and recorded by the card path, as any issue is).
//
// The link thread calls Serve, Collect and NextDeadline; the requests run
// on a thread of their encoder's, which calls `wake` when an outcome is
// ready for Collect.
class FiasKeyService {
  public:
    using Time = std::chrono::steady_clock::time_point;

    // A remote desk that has not answered by then is given up.
    static constexpr std::chrono::seconds RemoteAnswerLimit{60};

    FiasKeyService(const CardContext& cards, const FiasOptions& options, const FiasRooms& rooms,
                   const FiasCodePage& codePage, std::function<void()> wake);
    // Waits for every request still running.
    ~FiasKeyService();
    FiasKeyService(const FiasKeyService&) = delete;
    FiasKeyService& operator=(const FiasKeyService&) = delete;

    // One key record from the link (`unreadable`: it did not convert or
    // read). The answers to send now: a refusal, or BY; none while its
    // encoder works on it.
    std::vector<FiasRecord> Serve(const FiasRecord& record, bool unreadable, Time now);
    // The answers due: requests finished in time, and RY for those still
    // running past AnswerWithinMs.
    std::vector<FiasRecord> Collect(Time now);
    // When Collect next has an RY to give; nullopt while nothing waits.
    std::optional<Time> NextDeadline() const;

    // A desk of the desks' registry in the shared store, for an encoder that
    // neither EncoderId nor RemoteEncoders names; `Seen`: it registered
    // lately enough to be asked.
    struct RegisteredDesk {
        std::string Name;
        FiasAddress Address;
        bool Seen = true;
    };
    using DeskFinder = std::function<std::optional<RegisteredDesk>(std::int32_t encoderId)>;
    // Before the link starts.
    void RouteByRegistry(DeskFinder finder) { findDesk_ = std::move(finder); }

    // Ends the exchanges with other desks at once; true when every request
    // has ended within `wait` (one stuck in this desk's encoder may not).
    bool Stop(std::chrono::milliseconds wait);

  private:
    class Worker;
    struct Pending {
        FiasAnswerTo To;
        Time AnswerBy;
        bool Answered = false; // RY went out; the outcome is logged when it comes
    };
    using Job = std::function<FiasOutcome()>;

    FiasRecord Answer(const FiasAnswerTo& to, const FiasOutcome& outcome) const;
    // On a worker's thread: the job's outcome (an error inside it taken as
    // an encoder not answering), then its report to the link's thread.
    FiasOutcome Run(const Job& job);
    void Finished(std::uint64_t id, FiasOutcome outcome);
    // Runs `job` on `worker`'s thread; BY when it is busy.
    std::optional<FiasRecord> Start(const FiasAnswerTo& to, Worker& worker, Job job, Time now);
    Worker& EndWorker();
    Worker& EncoderWorker(std::int32_t encoderId);
    Job IssueJob(const FiasIssueRequest& request);
    Job ReadJob(const FiasReadRequest& request);
    Job DeleteJob(const FiasDeleteRequest& request);
    // The other desk's reply; nullopt, logged, when it did not answer.
    std::optional<DoorReply> AskDesk(const FiasAnswerTo& to, const DoorClient& desk,
                                     const std::string& request);
    // A card's stay and guest from what the read gave and the issue records.
    FiasOutcome CardReadOutcome(std::int64_t cardNo, const std::optional<std::string>& roomCode,
                                std::optional<TDateTime> checkOut);

    const CardContext& cards_;
    const FiasOptions& options_;
    const FiasRooms& rooms_;
    const FiasCodePage& codePage_;
    std::function<void()> wake_;
    TLogFile& log_;
    DeskFinder findDesk_;

    // Ends the exchanges with other desks.
    std::unique_ptr<WakeEvent> cancel_;

    std::map<std::int32_t, std::unique_ptr<Worker>> workers_; // by encoder
    std::vector<std::unique_ptr<Worker>> endWorkers_;         // check-outs
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Pending> pending_; // the link thread's only

    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::pair<std::uint64_t, FiasOutcome>> done_;
    int running_ = 0;
};

} // namespace keyvane
