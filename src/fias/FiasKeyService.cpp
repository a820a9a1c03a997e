/*
 * Serves FIAS key records from the PMS by turning them into card orders for CardService and
 * building the KA or KZ answers. Serve answers refusals at once and submits orders through Order.
 * An order whose outcome is not returned at once is kept in pending_ under a fresh id with an
 * answer deadline. Finished, which may run on another thread, only queues later outcomes under
 * mutex_ and calls wake_. Collect matches them to pending_, answers them and sends RY for orders
 * past their deadline; running_ counts orders still without an outcome, and the destructor waits
 * for it to reach zero.
 */
#include "fias/FiasKeyService.h"

#include "common/Clock.h"
#include "common/DeskMetrics.h"
#include "common/TextConvert.h"
#include "common/WakeEvent.h"
#include "desk/CardService.h"
#include "device/CardOperations.h"
#include "fias/FiasCodePage.h"
#include "log/LogFile.h"

namespace keyvane {
namespace {

// Card content is always empty here; only Translate fills it, for a read.
FiasOutcome Outcome(FiasSituation situation, std::string detail = {},
                    std::optional<std::int64_t> cardNo = std::nullopt) {
    return FiasOutcome{situation, std::move(detail), cardNo, {}};
}

// The room number as the clerk sees it in the answer, with the PMS's padding trimmed.
std::string RoomShown(const std::string& roomNumber) {
    return std::string(Trim(roomNumber));
}

// LinkLost, None and any value outside the switch are answered RY Stopping.
FiasSituation RefusalSituation(IssueRefusal refusal) {
    switch (refusal) {
    case IssueRefusal::RoomCode:
        return FiasSituation::InvalidRoom;
    case IssueRefusal::CheckOutPast:
        return FiasSituation::DeparturePast;
    case IssueRefusal::BeyondCard:
        return FiasSituation::DepartureBeyondCard;
    case IssueRefusal::BeforeCheckIn:
        return FiasSituation::DepartureFirst;
    case IssueRefusal::IntentNotStored:
        return FiasSituation::RecordsDown;
    case IssueRefusal::LinkLost:
    case IssueRefusal::None:
        break;
    }
    return FiasSituation::Stopping;
}

} // namespace

FiasKeyService::FiasKeyService(CardService& cards, const CardContext& context,
                               const FiasOptions& options, const RoomMap& rooms,
                               const FiasCodePage& codePage, std::function<void()> wake)
    : cards_(cards), context_(context), options_(options), rooms_(rooms), codePage_(codePage),
      wake_(std::move(wake)), cancel_(std::make_unique<WakeEvent>()) {}

// Raising cancel_ lets remote orders end early. The wait then holds until every submitted order
// has reported through Finished, so no callback reaches a destroyed object.
FiasKeyService::~FiasKeyService() {
    cancel_->Raise();
    // The service calls back until the last order taken has its outcome.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

// Builds the answer without counting it, for the log line of a late outcome.
FiasRecord FiasKeyService::Answer(const FiasAnswerTo& to, const FiasOutcome& outcome) const {
    return BuildFiasAnswer(to, outcome, {options_.FiasLanguage, codePage_, rooms_});
}

FiasRecord FiasKeyService::Reply(const FiasAnswerTo& to, const FiasOutcome& outcome) const {
    // Counted by type and status; a type outside the key records counts as "other".
    if (DeskMetrics* metrics = context_.Metrics)
        metrics->Request("fias", IsFiasKeyRecordType(to.Type) ? to.Type : "other",
                         FiasStatus(outcome.Situation));
    return Answer(to, outcome);
}

FiasOutcome FiasKeyService::Translate(const CardOutcome& outcome, const std::string& room) {
    switch (outcome.Situation) {
    case CardSituation::Written:
        return Outcome(FiasSituation::KeyWritten, room, outcome.CardNo);
    case CardSituation::CopyWritten:
        return Outcome(FiasSituation::CopyWritten, room, outcome.CardNo);
    case CardSituation::Read: {
        // Another desk's read gives only the number, and a number is not a card.
        if (!outcome.Card.RoomCode || !outcome.Card.CheckOut)
            return Outcome(FiasSituation::CardNumberOnly, std::to_string(outcome.CardNo),
                           outcome.CardNo);
        // A full KZ needs both the room code and the check-out; the other parts pass on even when
        // missing.
        FiasOutcome read = Outcome(FiasSituation::CardRead, {}, outcome.CardNo);
        read.Card = FiasCardContent{outcome.Card.RoomCode, outcome.Card.CheckOut,
                                    outcome.Card.RegisterId, outcome.Card.GuestName};
        return read;
    }
    case CardSituation::StayEnded:
        return Outcome(FiasSituation::CheckedOut, room);
    // An erased card is reported as not written.
    case CardSituation::Erased:
    case CardSituation::NotWritten:
        return Outcome(FiasSituation::CardNotWritten);
    case CardSituation::NoCard:
        return Outcome(FiasSituation::NoCard);
    case CardSituation::EncoderSilent:
        return Outcome(FiasSituation::EncoderSilent);
    case CardSituation::Busy:
        return Outcome(FiasSituation::EncoderBusy);
    case CardSituation::DeskDown:
    case CardSituation::DeskLate:
        // DeskLate is told the same as DeskDown, with outcome.Desk filling the clear text's {x}.
        return Outcome(FiasSituation::RemoteDeskDown, outcome.Desk);
    case CardSituation::DeskNotStarted:
        return Outcome(FiasSituation::DeskNotStarted);
    case CardSituation::Refused:
        return Outcome(RefusalSituation(outcome.Refusal));
    case CardSituation::Stopping:
        return Outcome(FiasSituation::Stopping);
    case CardSituation::UnknownEncoder:
        return Outcome(FiasSituation::UnknownEncoder);
    }
    // Reached only for a situation outside the switch.
    return Outcome(FiasSituation::EncoderSilent);
}

CardOrder FiasKeyService::OrderFor(const FiasIssueRequest& request, const std::string& peer) const {
    CardOrder order;
    order.Kind = CardOrderKind::Issue;
    order.Encoder = request.Encoder.Id;
    order.Route = request.Encoder;
    CardIssue& issue = order.Issue;
    issue.RegisterId = request.RegisterId;
    issue.RoomBuildingCode = request.Room.Building;
    issue.RoomFloorCode = request.Room.Floor;
    issue.RoomNo = request.Room.Room;
    issue.GuestName = request.GuestName;
    issue.CheckInTime = request.CheckIn;
    issue.CheckOutTime = request.CheckOut;
    issue.IsCopy = request.KeyType == FiasKeyType::Duplicate;
    // mayWrite_ is copied into every issue order.
    issue.MayWrite = mayWrite_;
    order.From = Requester{"fias", peer};
    order.What = "KR";
    // What names the request for the card side; for example, KR with WS 12 gives "KR WS12".
    if (!request.To.Ws.empty())
        order.What += " WS" + request.To.Ws;
    return order;
}

std::vector<FiasAnswerOut> FiasKeyService::Serve(const FiasRecord& record, FiasRecordFault fault,
                                                 Time now, std::uint64_t connection,
                                                 const std::string& peer) {
    // A record that did not convert or parse is answered at once, without reading its fields
    // further.
    if (fault != FiasRecordFault::None) {
        const FiasRefusal refusal = RefuseUnreadableKeyRecord(record, fault);
        return {{connection, Reply(refusal.To, refusal.Outcome)}};
    }
    // The request is read against the clock's wall time, while `now` only times the answer
    // deadline.
    const FiasKeyRequest request =
        ReadFiasKeyRecord(record, {options_, cards_.Encoders(), rooms_, context_.Clock.Now()});
    std::optional<FiasRecord> answer;
    if (const auto* refusal = std::get_if<FiasRefusal>(&request)) {
        answer = Reply(refusal->To, refusal->Outcome);
    } else if (const auto* issue = std::get_if<FiasIssueRequest>(&request)) {
        answer =
            Order(issue->To, OrderFor(*issue, peer), RoomShown(issue->RoomNumber), now, connection);
    } else if (const auto* read = std::get_if<FiasReadRequest>(&request)) {
        CardOrder order;
        order.Kind = CardOrderKind::ReadCard;
        order.Encoder = read->Encoder.Id;
        order.Route = read->Encoder;
        order.From = Requester{"fias", peer};
        order.What = "KZ";
        answer = Order(read->To, std::move(order), {}, now, connection);
    } else if (const auto* end = std::get_if<FiasDeleteRequest>(&request)) {
        // The stay is this desk's record store's, whichever encoder KC names.
        CardOrder order;
        order.Kind = CardOrderKind::EndStay;
        // The building, floor and room codes run together as the stay's key; no encoder is named.
        order.RoomKey = end->Room.Building + end->Room.Floor + end->Room.Room;
        order.From = Requester{"fias", peer};
        order.What = "KD";
        answer = Order(end->To, std::move(order), RoomShown(end->RoomNumber), now, connection);
    }
    // No answer yet means the order is pending and Collect will answer it.
    if (answer)
        return {{connection, *answer}};
    return {};
}

std::optional<FiasRecord> FiasKeyService::Order(const FiasAnswerTo& to, CardOrder order,
                                                std::string room, Time now,
                                                std::uint64_t connection) {
    // After RefuseNew, every new order is answered RY Stopping without reaching CardService.
    if (refusing_)
        return Reply(to, Outcome(FiasSituation::Stopping));
    // The id ties the callback's outcome to the pending_ entry made below.
    const std::uint64_t id = nextId_++;
    {
        std::lock_guard lock(mutex_);
        // The order is counted before Submit, so the destructor also waits for a callback that
        // fires before Submit returns.
        ++running_;
    }
    order.CancelFd = cancel_->Fd();
    // Asked carries the same steady time that the deadline below is counted from.
    order.Asked = now; // as AnswerBy counts
    const auto right = cards_.Submit(
        std::move(order), [this, id](const CardOutcome& outcome) { Finished(id, outcome); });
    // An outcome returned at once ends the order here and is answered directly, with no pending
    // entry.
    if (right) {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        idle_.notify_all();
        return Reply(to, Translate(*right, room));
    }
    Pending pending;
    pending.To = to;
    // For example, AnswerWithinMs 5000 makes the deadline 5 s after `now`.
    pending.AnswerBy = now + std::chrono::milliseconds(options_.AnswerWithinMs);
    pending.Connection = connection;
    pending.RoomShown = std::move(room);
    pending_.emplace(id, std::move(pending));
    return std::nullopt;
}

void FiasKeyService::Finished(std::uint64_t id, const CardOutcome& outcome) {
    // All under the lock: once the count is 0 the destructor may go on, and
    // nothing of this object may be touched after that.
    std::lock_guard lock(mutex_);
    done_.emplace_back(id, outcome);
    --running_;
    // wake_ runs while mutex_ is held, so it must not lock mutex_ itself, for example by calling
    // Collect or Idle directly.
    wake_();
    idle_.notify_all();
}

std::vector<FiasAnswerOut> FiasKeyService::Collect(Time now) {
    std::vector<std::pair<std::uint64_t, CardOutcome>> done;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the queue in one step, so callbacks wait only for the swap, not for the
        // answers built below.
        done.swap(done_);
    }
    std::vector<FiasAnswerOut> answers;
    for (const auto& [id, outcome] : done) {
        const auto it = pending_.find(id);
        // An outcome with no pending entry is dropped.
        if (it == pending_.end())
            continue;
        const FiasOutcome told = Translate(outcome, it->second.RoomShown);
        // Answered means an RY already went out, so the real outcome is only logged; the entry is
        // removed either way.
        if (it->second.Answered)
            context_.LogFile.WriteLog("FIAS late outcome, answered RY before: " +
                                      Answer(it->second.To, told).Text());
        else
            answers.push_back({it->second.Connection, Reply(it->second.To, told)});
        pending_.erase(it);
    }
    for (auto& [id, pending] : pending_)
        if (!pending.Answered && now >= pending.AnswerBy) {
            pending.Answered = true;
            // A check-out waits for the gate, not for a card.
            const FiasSituation late = pending.To.Type == "KD" ? FiasSituation::CheckOutWaiting
                                                               : FiasSituation::AnswerTooLate;
            answers.push_back({pending.Connection, Reply(pending.To, Outcome(late))});
        }
    return answers;
}

// The earliest deadline still to be answered, for the caller's wait; nullopt when there is none.
std::optional<FiasKeyService::Time> FiasKeyService::NextDeadline() const {
    std::optional<Time> next;
    for (const auto& [id, pending] : pending_)
        if (!pending.Answered && (!next || pending.AnswerBy < *next))
            next = pending.AnswerBy;
    return next;
}

void FiasKeyService::RefuseNew() {
    // Only Order reads this; orders already submitted run on.
    refusing_ = true;
}

bool FiasKeyService::Idle() {
    std::lock_guard lock(mutex_);
    return running_ == 0;
}

void FiasKeyService::CancelRemote() {
    cancel_->Raise();
}

bool FiasKeyService::WaitIdle(Time deadline) {
    std::unique_lock lock(mutex_);
    // Returns false when the deadline passes with orders still running.
    return idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

bool FiasKeyService::Stop(std::chrono::milliseconds wait) {
    // Stop does not refuse new orders; RefuseNew is a separate call.
    CancelRemote();
    return WaitIdle(std::chrono::steady_clock::now() + wait);
}

} // namespace keyvane
