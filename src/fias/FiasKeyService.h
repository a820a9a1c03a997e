#pragma once

#include "fias/FiasAnswer.h"
#include "fias/FiasKeyRequest.h"
#include "fias/FiasOptions.h"
#include "fias/FiasRecord.h"
#include "fias/FiasRooms.h"

#include <atomic>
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
struct CardIssue;
class DoorClient;
struct DoorReply;
struct IssueCardValues;
class FiasCodePage;
class JobThread;
class TLogFile;
class WakeEvent;

// An answer, and the connection whose request it answers: it goes out on
// that connection or not at all.
// The XML IssueCard that another desk's encoder takes for `issue`: that
// desk shifts the times and fixes the card start itself.
IssueCardValues DeskIssueValues(const CardIssue& issue);

struct FiasAnswerOut {
    std::uint64_t Connection = 0;
    FiasRecord Record;
};

// Serves the key records of the link: on this desk's encoder through the
// card paths that the XML requests take, and on another desk's through the
// XML requests that desk serves. Each encoder serves one request at a time;
// another request for it, or for this desk's encoder while the gate is held
// (an XML request, the test dialog), is answered BY at once, or RY when the
// other desk has not answered the one before in time. A check-out (KD)
// needs no encoder: one worker ends the stays in turn, each waiting for
// the gate so that an issue of the room does not end half before the stay
// and half after; beyond EndQueueMost waiting, a KD is answered BY. Every
// request is answered within AnswerWithinMs: past that it gets RY, and the
// outcome that comes later is logged (and recorded by the card path, as
// any issue is). Stopping, new requests are answered RY.
//
// The link thread calls Serve, Collect and NextDeadline; the requests run
// on a thread of their encoder's, made at construction, which calls `wake`
// when an outcome is ready for Collect.
class FiasKeyService {
  public:
    using Time = std::chrono::steady_clock::time_point;

    // A remote desk that has not answered by then is given up.
    static constexpr std::chrono::seconds RemoteAnswerLimit{60};
    // Check-outs waiting for their turn, the one being done included.
    static constexpr std::size_t EndQueueMost = 64;

    FiasKeyService(const CardContext& cards, const FiasOptions& options, const FiasRooms& rooms,
                   const FiasCodePage& codePage, std::function<void()> wake);
    // Waits for every request still running.
    ~FiasKeyService();
    FiasKeyService(const FiasKeyService&) = delete;
    FiasKeyService& operator=(const FiasKeyService&) = delete;

    // One key record from the link, from `connection` (`fault`: it did not
    // convert or read). The answers to send now: a refusal, BY or RY; none
    // while its encoder works on it.
    std::vector<FiasAnswerOut> Serve(const FiasRecord& record, FiasRecordFault fault, Time now,
                                     std::uint64_t connection = 0);
    // The answers due: requests finished in time, and RY for those still
    // running past AnswerWithinMs.
    std::vector<FiasAnswerOut> Collect(Time now);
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
    // A card on this desk's encoder is written only while `mayWrite` says
    // so, asked under the gate right before the encoder writes. Before the
    // link starts.
    void WriteOnlyWhile(std::function<bool()> mayWrite) { mayWrite_ = std::move(mayWrite); }

    // From now on new requests are answered RY; those running go on.
    void RefuseNew();
    // Whether no request is running or waiting for its worker.
    bool Idle();
    // Ends the exchanges with other desks at once.
    void CancelRemote();
    // Whether every request has ended by `deadline` (one stuck in this
    // desk's encoder may not).
    bool WaitIdle(Time deadline);
    // CancelRemote, then WaitIdle for `wait`.
    bool Stop(std::chrono::milliseconds wait);

  private:
    struct Pending {
        FiasAnswerTo To;
        Time AnswerBy{};
        std::uint64_t Connection = 0;
        bool Answered = false; // RY went out; the outcome is logged when it comes
    };
    using Job = std::function<FiasOutcome()>;

    FiasRecord Answer(const FiasAnswerTo& to, const FiasOutcome& outcome) const;
    // The answer that goes out, counted in the desk's figures.
    FiasRecord Reply(const FiasAnswerTo& to, const FiasOutcome& outcome) const;
    // A card written for the link, on this desk's encoder or another's.
    void Issued() const;
    // On a worker's thread: the job's outcome (an error inside it taken as
    // an encoder not answering), then its report to the link's thread.
    FiasOutcome Run(const Job& job);
    void Finished(std::uint64_t id, FiasOutcome outcome);
    // Runs `job` on `worker`'s thread; BY when it is busy, RY when the
    // other desk it waits for is already late.
    std::optional<FiasRecord> Start(const FiasAnswerTo& to, const FiasEncoder& encoder,
                                    JobThread& worker, Job job, Time now, std::uint64_t connection);
    // The encoder's worker; an encoder of the registry gets one when first
    // asked for. Null when no thread could be made for it.
    JobThread* EncoderWorker(std::int32_t encoderId);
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
    std::function<bool()> mayWrite_;

    // Ends the exchanges with other desks.
    std::unique_ptr<WakeEvent> cancel_;

    std::map<std::int32_t, std::unique_ptr<JobThread>> workers_; // by encoder
    std::unique_ptr<JobThread> endWorker_;                       // check-outs
    std::uint64_t nextId_ = 1;
    std::atomic<bool> refusing_{false};
    std::map<std::uint64_t, Pending> pending_; // the link thread's only

    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::pair<std::uint64_t, FiasOutcome>> done_;
    int running_ = 0;
};

} // namespace keyvane
