#include "desk/CardService.h"

#include "common/DeskMetrics.h"
#include "common/JobThread.h"
#include "common/TextConvert.h"
#include "desk/DeskLink.h"
#include "device/CardOperations.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"

#include <exception>
#include <future>
#include <system_error>

namespace keyvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

CardOutcome Outcome(CardSituation situation, std::int64_t cardNo = 0) {
    CardOutcome outcome;
    outcome.Situation = situation;
    outcome.CardNo = cardNo;
    return outcome;
}

// The card path's failure in the outcome's words: the card's, or the encoder's.
CardOutcome Failure(CardResult result) {
    return Outcome(result == CardResult::Failed ? CardSituation::NotWritten
                                                : CardSituation::EncoderSilent);
}

std::string DeskShown(const EncoderRoute& route) {
    return route.DeskName.empty() ? route.Desk.Text() : route.DeskName;
}

} // namespace

// One encoder's queue, and since when it works on the order it runs.
struct CardService::Worker {
    JobThread Thread{1};
    std::mutex Mutex;
    std::optional<SteadyClock::time_point> Since;

    void Began(std::optional<SteadyClock::time_point> asked) {
        std::lock_guard lock(Mutex);
        Since = asked.value_or(SteadyClock::now());
    }
    void Ended() {
        std::lock_guard lock(Mutex);
        Since.reset();
    }
    SteadyClock::duration Running() {
        std::lock_guard lock(Mutex);
        return Since ? SteadyClock::now() - *Since : SteadyClock::duration::zero();
    }
};

CardService::CardService(const CardContext& cards, const EncoderDirectory& encoders, DeskLink& link,
                         CardServiceTimes times)
    : cards_(cards), encoders_(encoders), link_(link), times_(times),
      endStays_(std::make_unique<JobThread>(times.EndStaysMost)) {
    workers_.emplace(encoders.LocalId(), std::make_unique<Worker>());
    for (const auto& [id, desk] : encoders.Remote())
        workers_.emplace(id, std::make_unique<Worker>());
}

CardService::~CardService() {
    // Each joins after the orders it took.
    workers_.clear();
    endStays_.reset();
}

void CardService::RefuseNew() {
    refusing_ = true;
}

void CardService::Log(const std::string& line) const {
    cards_.LogFile.WriteLog(line);
}

CardService::Worker* CardService::WorkerOf(std::int32_t encoderId) {
    std::lock_guard lock(mutex_);
    std::unique_ptr<Worker>& worker = workers_[encoderId];
    if (!worker) { // an encoder of the registry, first asked for
        try {
            worker = std::make_unique<Worker>();
        } catch (const std::system_error& e) {
            // Out of threads: this order is refused, the desk goes on.
            workers_.erase(encoderId);
            Log("no thread for encoder " + std::to_string(encoderId) + ": " + e.what());
            return nullptr;
        }
    }
    return worker.get();
}

std::optional<CardOutcome> CardService::Submit(CardOrder order, Done done) {
    if (order.Kind == CardOrderKind::Issue)
        order.Issue.Request = IntentRequestText(order);
    if (refusing_ && !order.WaitsTurn)
        return Outcome(CardSituation::Stopping);

    const std::uint64_t id = [this] {
        std::lock_guard lock(mutex_);
        return nextId_++;
    }();
    if (order.Kind == CardOrderKind::EndStay) {
        auto job = [this, order, done]() -> std::function<void()> {
            CardOutcome outcome = EndStay(order);
            return [done, outcome = std::move(outcome)] { done(outcome); };
        };
        if (!endStays_->TryRun(id, std::move(job)))
            return Outcome(CardSituation::Busy);
        return std::nullopt;
    }

    const EncoderRoute route = order.Route ? *order.Route : encoders_.Find(order.Encoder);
    if (route.NotRegistered)
        return Outcome(CardSituation::DeskNotStarted);
    if (route.At == EncoderRoute::Where::Unknown)
        return Outcome(CardSituation::UnknownEncoder);
    // A desk not seen lately is not waited for.
    if (route.At == EncoderRoute::Where::Remote && !route.Seen) {
        CardOutcome down = Outcome(CardSituation::DeskDown);
        down.Desk = DeskShown(route);
        return down;
    }
    Worker* worker = WorkerOf(route.Id);
    if (!worker)
        return Outcome(CardSituation::Busy);

    auto job = [this, order, route, done, worker]() -> std::function<void()> {
        worker->Began(order.Asked);
        CardOutcome outcome = Performed(order, route);
        worker->Ended();
        return [done, outcome = std::move(outcome)] { done(outcome); };
    };
    if (order.WaitsTurn) {
        worker->Thread.Run(id, std::move(job));
        return std::nullopt;
    }
    if (worker->Thread.TryRun(id, std::move(job)))
        return std::nullopt;
    // Another desk that lets the order before go unanswered is not busy but
    // silent: the clerk should hear that, not "busy" for a minute.
    if (route.At == EncoderRoute::Where::Remote && worker->Running() >= times_.LateAfter) {
        CardOutcome late = Outcome(CardSituation::DeskLate);
        late.Desk = route.Desk.Text();
        return late;
    }
    return Outcome(CardSituation::Busy);
}

CardOutcome CardService::Run(CardOrder order) {
    // This desk's gate is the queue of its encoder: an order that waits its
    // turn waits there, on its own thread, so that a stop that closes the
    // gate lets every waiting order go at once.
    if (order.WaitsTurn) {
        const EncoderRoute route = order.Route ? *order.Route : encoders_.Find(order.Encoder);
        if (route.At == EncoderRoute::Where::Local) {
            if (order.Kind == CardOrderKind::Issue)
                order.Issue.Request = IntentRequestText(order);
            return Performed(order, route);
        }
    }
    auto promise = std::make_shared<std::promise<CardOutcome>>();
    std::future<CardOutcome> outcome = promise->get_future();
    if (auto now =
            Submit(std::move(order), [promise](const CardOutcome& o) { promise->set_value(o); }))
        return *now;
    return outcome.get();
}

CardOutcome CardService::Performed(const CardOrder& order, const EncoderRoute& route) {
    CardOutcome outcome = Perform(order, route);
    if (outcome.Situation == CardSituation::Written ||
        outcome.Situation == CardSituation::CopyWritten)
        if (DeskMetrics* metrics = cards_.Metrics)
            metrics->CardIssued(order.From.Way);
    return outcome;
}

CardOutcome CardService::Perform(const CardOrder& order, const EncoderRoute& route) {
    // An error inside is an encoder that did not answer: the way still
    // gets its outcome.
    try {
        return route.At == EncoderRoute::Where::Local ? PerformHere(order)
                                                      : PerformThere(order, route);
    } catch (const std::exception& e) {
        Log(AsciiUpper(order.From.Way) + " request failed: " + e.what());
    } catch (...) {
        Log(AsciiUpper(order.From.Way) + " request failed");
    }
    return Outcome(CardSituation::EncoderSilent);
}

CardOutcome CardService::PerformHere(const CardOrder& order) {
    OperationGate& gate = cards_.Gate;
    const std::unique_lock<OperationGate> held =
        order.WaitsTurn ? gate.HoldUnlessClosed() : std::unique_lock(gate, std::try_to_lock);
    // The test dialog, or an order that waited for it, holds the encoder.
    if (!order.WaitsTurn && !held.owns_lock())
        return Outcome(CardSituation::Busy);
    CardOperations card(cards_);
    std::int64_t cardNo = 0;
    switch (order.Kind) {
    case CardOrderKind::Issue: {
        IssueRefusal refusal = IssueRefusal::None;
        const CardResult result = card.IssueCard(held, order.Issue, cardNo, {}, &refusal);
        if (result == CardResult::Refused) {
            CardOutcome refused = Outcome(CardSituation::Refused);
            refused.Refusal = refusal;
            return refused;
        }
        if (result != CardResult::Done)
            return Failure(result);
        return Outcome(order.Issue.IsCopy ? CardSituation::CopyWritten : CardSituation::Written,
                       cardNo);
    }
    case CardOrderKind::ReadCard: {
        GuestCard guest;
        const CardResult result = card.ReadGuestCard(held, cardNo, guest);
        if (result == CardResult::Failed)
            return Outcome(CardSituation::NoCard);
        if (result != CardResult::Done)
            return Failure(result);
        CardOutcome read = Outcome(CardSituation::Read, cardNo);
        read.Card = Matched(cardNo, guest);
        return read;
    }
    case CardOrderKind::ReadNumber: {
        const CardResult result = card.ReadCard(held, cardNo);
        if (result == CardResult::Failed)
            return Outcome(CardSituation::NoCard);
        if (result != CardResult::Done)
            return Failure(result);
        return Outcome(CardSituation::Read, cardNo);
    }
    case CardOrderKind::Erase: {
        const CardResult result = card.EraseCard(held);
        return result == CardResult::Done ? Outcome(CardSituation::Erased) : Failure(result);
    }
    case CardOrderKind::EndStay:
        break;
    }
    throw std::logic_error("an order this desk's encoder does not take");
}

CardOutcome CardService::PerformThere(const CardOrder& order, const EncoderRoute& route) {
    try {
        return link_.Send(route, order, times_.RemoteAnswerLimit);
    } catch (const DeskLinkError& e) {
        Log(AsciiUpper(order.From.Way) + ": the desk of encoder " + std::to_string(route.Id) +
            " did not answer: " + e.what());
        CardOutcome down = Outcome(CardSituation::DeskDown);
        down.Desk = route.Desk.Text(); // where it was tried
        return down;
    }
}

CardOutcome CardService::EndStay(const CardOrder& order) {
    // The stay is this desk's record store's, whichever encoder the order
    // names: the gate keeps an issue of the room from ending half before
    // the stay and half after.
    const auto held = cards_.Gate.Hold();
    CardOperations(cards_).EndStay(held, order.RoomKey);
    return Outcome(CardSituation::StayEnded);
}

CardRead CardService::Matched(std::int64_t cardNo, const GuestCard& guest) const {
    // Card numbers repeat (four hex digits), so a record by number alone
    // may be another card's: the guest only from a record of that number,
    // room and check-out (to the minute the card keeps). A failed issue is
    // recorded with card 0, which no card has.
    CardRead read;
    read.RoomCode = guest.RoomNo;
    read.CheckOut = guest.CheckOut;
    if (cardNo == 0)
        return read;
    const auto record =
        cards_.RecordManager.LatestIssueCardRecord(std::to_string(cardNo), guest.RoomNo);
    const auto minute = [](TDateTime t) { return FormatDateTime("yyyymmddhhnn", t); };
    if (record && minute(record->CheckOutTime) == minute(guest.CheckOut)) {
        if (!record->RegisterId.empty())
            read.RegisterId = record->RegisterId;
        if (!record->GuestName.empty())
            read.GuestName = record->GuestName;
    }
    return read;
}

} // namespace keyvane
