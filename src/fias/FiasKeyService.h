#pragma once

#include "desk/CardOrder.h"
#include "desk/CardOutcome.h"
#include "desk/RoomMap.h"
#include "fias/FiasAnswer.h"
#include "fias/FiasKeyRequest.h"
#include "fias/FiasOptions.h"
#include "fias/FiasRecord.h"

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
class CardService;
class FiasCodePage;
class WakeEvent;

// An answer, and the connection whose request it answers: it goes out on
// that connection or not at all.
struct FiasAnswerOut {
    std::uint64_t Connection = 0;
    FiasRecord Record;
};

// The link's key records as orders of the desk's card service, and the
// orders' outcomes as answers. The service decides what each encoder does;
// this decides what the PMS hears: BY for a busy encoder, RY for another
// desk that has not answered the order before in time, for a check-out
// that waits for the encoder, and for every request not answered within
// AnswerWithinMs (the outcome that comes later is logged, and recorded by
// the card path, as any issue is). Stopping, new requests are answered RY.
//
// The link thread calls Serve, Collect and NextDeadline; the service calls
// `wake` from an encoder's thread when an outcome is ready for Collect.
class FiasKeyService {
  public:
    using Time = std::chrono::steady_clock::time_point;

    // `context` gives the log, the clock and the desk's figures.
    FiasKeyService(CardService& cards, const CardContext& context, const FiasOptions& options,
                   const RoomMap& rooms, const FiasCodePage& codePage, std::function<void()> wake);
    // Waits for every request still running.
    ~FiasKeyService();
    FiasKeyService(const FiasKeyService&) = delete;
    FiasKeyService& operator=(const FiasKeyService&) = delete;

    // One key record from the link, from `connection` at `peer` (`fault`: it
    // did not convert or read). The answers to send now: a refusal, BY or
    // RY; none while its encoder works on it.
    std::vector<FiasAnswerOut> Serve(const FiasRecord& record, FiasRecordFault fault, Time now,
                                     std::uint64_t connection = 0, const std::string& peer = {});
    // The answers due: requests finished in time, and RY for those still
    // running past AnswerWithinMs.
    std::vector<FiasAnswerOut> Collect(Time now);
    // When Collect next has an RY to give; nullopt while nothing waits.
    std::optional<Time> NextDeadline() const;

    // Asked before each card the link orders is written, under the
    // encoder's gate: whether this desk may still write for the link.
    void CheckBeforeWrite(std::function<bool()> mayWrite) { mayWrite_ = std::move(mayWrite); }

    // From now on new requests are answered RY; those running go on.
    void RefuseNew();
    // Whether no request is running or waiting for its encoder.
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
        std::string RoomShown; // a written key's or an ended stay's room, as the PMS sent it
        bool Answered = false; // RY went out; the outcome is logged when it comes
    };

    FiasRecord Answer(const FiasAnswerTo& to, const FiasOutcome& outcome) const;
    // The answer that goes out, counted in the desk's figures.
    FiasRecord Reply(const FiasAnswerTo& to, const FiasOutcome& outcome) const;
    // The order's outcome in the link's words.
    static FiasOutcome Translate(const CardOutcome& outcome, const std::string& room);
    // Submits `order`; the answer now, or nullopt while it runs.
    std::optional<FiasRecord> Order(const FiasAnswerTo& to, CardOrder order, std::string room,
                                    Time now, std::uint64_t connection);
    CardOrder OrderFor(const FiasIssueRequest& request, const std::string& peer) const;
    void Finished(std::uint64_t id, const CardOutcome& outcome);

    CardService& cards_;
    const CardContext& context_;
    const FiasOptions& options_;
    const RoomMap& rooms_;
    const FiasCodePage& codePage_;
    std::function<void()> wake_;
    std::function<bool()> mayWrite_;

    // Ends the exchanges with other desks.
    std::unique_ptr<WakeEvent> cancel_;

    std::uint64_t nextId_ = 1;
    std::atomic<bool> refusing_{false};
    std::map<std::uint64_t, Pending> pending_; // the link thread's only

    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::pair<std::uint64_t, CardOutcome>> done_;
    int running_ = 0;
};

} // namespace keyvane
