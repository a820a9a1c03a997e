#include "fias/FiasKeyService.h"

#include "client/DoorClient.h"
#include "common/Clock.h"
#include "common/DeskMetrics.h"
#include "common/JobThread.h"
#include "common/TextConvert.h"
#include "common/WakeEvent.h"
#include "device/CardOperations.h"
#include "fias/FiasCodePage.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"

#include <exception>
#include <system_error>

namespace keyvane {
namespace {

FiasOutcome Outcome(FiasSituation situation, std::string detail = {},
                    std::optional<std::int64_t> cardNo = std::nullopt) {
    return FiasOutcome{situation, std::move(detail), cardNo, {}};
}

// What the encoder's failure tells the clerk.
FiasOutcome Failure(CardResult result) {
    return Outcome(result == CardResult::Failed ? FiasSituation::CardNotWritten
                                                : FiasSituation::EncoderSilent);
}

std::string RoomShown(const std::string& roomNumber) {
    return std::string(Trim(roomNumber));
}

} // namespace

// Requests in turn, on a thread of its own that waits for the next: no
// thread is started on a request's way. It takes at most `most` at a time,
// the one it runs included.
IssueCardValues DeskIssueValues(const CardIssue& issue) {
    return IssueCardValues{issue.RegisterId,
                           issue.RoomBuildingCode,
                           issue.RoomFloorCode,
                           issue.RoomNo,
                           issue.GuestName,
                           FormatDateTime("yyyy-mm-dd", issue.CheckInTime),
                           FormatDateTime("hh:nn:ss", issue.CheckInTime),
                           FormatDateTime("yyyy-mm-dd", issue.CheckOutTime),
                           FormatDateTime("hh:nn:ss", issue.CheckOutTime),
                           issue.IsCopy};
}

FiasKeyService::FiasKeyService(const CardContext& cards, const FiasOptions& options,
                               const FiasRooms& rooms, const FiasCodePage& codePage,
                               std::function<void()> wake)
    : cards_(cards), options_(options), rooms_(rooms), codePage_(codePage), wake_(std::move(wake)),
      log_(cards.LogFile), cancel_(std::make_unique<WakeEvent>()) {
    workers_.emplace(options.EncoderId, std::make_unique<JobThread>(1));
    for (const auto& [id, desk] : options.RemoteEncoders)
        workers_.emplace(id, std::make_unique<JobThread>(1));
    endWorker_ = std::make_unique<JobThread>(EndQueueMost);
}

FiasKeyService::~FiasKeyService() {
    cancel_->Raise();
    workers_.clear(); // joins each
    endWorker_.reset();
}

FiasRecord FiasKeyService::Answer(const FiasAnswerTo& to, const FiasOutcome& outcome) const {
    return BuildFiasAnswer(to, outcome, {options_.FiasLanguage, codePage_, rooms_});
}

FiasRecord FiasKeyService::Reply(const FiasAnswerTo& to, const FiasOutcome& outcome) const {
    if (DeskMetrics* metrics = cards_.Metrics)
        metrics->Request(DeskInterface::Fias, IsFiasKeyRecordType(to.Type) ? to.Type : "other",
                         FiasStatus(outcome.Situation));
    return Answer(to, outcome);
}

std::vector<FiasAnswerOut> FiasKeyService::Serve(const FiasRecord& record, FiasRecordFault fault,
                                                 Time now, std::uint64_t connection) {
    if (fault != FiasRecordFault::None) {
        const FiasRefusal refusal = RefuseUnreadableKeyRecord(record, fault);
        return {{connection, Reply(refusal.To, refusal.Outcome)}};
    }
    // An encoder of the registry is read as if RemoteEncoders named it;
    // RemoteEncoders itself comes first.
    const FiasOptions* options = &options_;
    FiasOptions routed;
    std::optional<RegisteredDesk> registered;
    bool unregistered = false; // a desk that may not have started yet
    if (findDesk_) {
        const FiasEncoder named = options_.Encoder(Trim(record.Value("KC")));
        if (named.At == FiasEncoder::Where::Unknown && !Trim(record.Value("KC")).empty())
            registered = findDesk_(named.Id);
        unregistered = !registered && named.At == FiasEncoder::Where::Unknown && named.Id > 0;
        if (registered) {
            routed = options_;
            routed.RemoteEncoders[named.Id] = registered->Address;
            options = &routed;
        }
    }
    const FiasKeyRequest request =
        ReadFiasKeyRecord(record, {*options, rooms_, cards_.Clock.Now()});
    // A desk not seen lately is not waited for.
    const auto onEncoder = [&](const FiasAnswerTo& to, const FiasEncoder& encoder,
                               Job job) -> std::optional<FiasRecord> {
        if (registered && !registered->Seen)
            return Reply(to, Outcome(FiasSituation::RemoteDeskDown, registered->Name));
        JobThread* worker = EncoderWorker(encoder.Id);
        if (!worker)
            return Reply(to, Outcome(FiasSituation::EncoderBusy));
        return Start(to, encoder, *worker, std::move(job), now, connection);
    };
    std::optional<FiasRecord> answer;
    if (const auto* refusal = std::get_if<FiasRefusal>(&request))
        answer = Reply(refusal->To,
                       unregistered && refusal->Outcome.Situation == FiasSituation::UnknownEncoder
                           ? Outcome(FiasSituation::DeskNotStarted)
                           : refusal->Outcome);
    else if (const auto* issue = std::get_if<FiasIssueRequest>(&request))
        answer = onEncoder(issue->To, issue->Encoder, IssueJob(*issue));
    else if (const auto* read = std::get_if<FiasReadRequest>(&request))
        answer = onEncoder(read->To, read->Encoder, ReadJob(*read));
    else if (const auto* end = std::get_if<FiasDeleteRequest>(&request))
        answer = Start(end->To, FiasEncoder{}, *endWorker_, DeleteJob(*end), now, connection);
    if (answer)
        return {{connection, *answer}};
    return {};
}

JobThread* FiasKeyService::EncoderWorker(std::int32_t encoderId) {
    std::unique_ptr<JobThread>& worker = workers_[encoderId];
    if (!worker) { // an encoder of the registry, first asked for
        try {
            worker = std::make_unique<JobThread>(1);
        } catch (const std::system_error& e) {
            // Out of threads: this record is refused, the link goes on.
            log_.WriteLog(std::string("FIAS: no thread for encoder ") + std::to_string(encoderId) +
                          ": " + e.what());
            workers_.erase(encoderId);
            return nullptr;
        }
    }
    return worker.get();
}

std::optional<FiasRecord> FiasKeyService::Start(const FiasAnswerTo& to, const FiasEncoder& encoder,
                                                JobThread& worker, Job job, Time now,
                                                std::uint64_t connection) {
    if (refusing_)
        return Reply(to, Outcome(FiasSituation::Stopping));
    const std::uint64_t id = nextId_;
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    auto run = [this, id, job = std::move(job)]() -> std::function<void()> {
        return [this, id, outcome = Run(job)]() mutable { Finished(id, std::move(outcome)); };
    };
    if (!worker.TryRun(id, std::move(run))) {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        // Another desk that let the last request go unanswered is not busy
        // but silent: the clerk should hear that, not "busy" for a minute.
        const auto current = worker.Current();
        const auto it = current ? pending_.find(*current) : pending_.end();
        if (encoder.At == FiasEncoder::Where::Remote && it != pending_.end() && it->second.Answered)
            return Reply(to, Outcome(FiasSituation::RemoteDeskDown, encoder.Desk.Text()));
        return Reply(to, Outcome(FiasSituation::EncoderBusy));
    }
    ++nextId_;
    Pending pending;
    pending.To = to;
    pending.AnswerBy = now + std::chrono::milliseconds(options_.AnswerWithinMs);
    pending.Connection = connection;
    pending_.emplace(id, std::move(pending));
    return std::nullopt;
}

FiasOutcome FiasKeyService::Run(const Job& job) {
    try {
        return job();
    } catch (const std::exception& e) {
        log_.WriteLog(std::string("FIAS request failed: ") + e.what());
        return Outcome(FiasSituation::EncoderSilent);
    }
}

void FiasKeyService::Finished(std::uint64_t id, FiasOutcome outcome) {
    {
        std::lock_guard lock(mutex_);
        done_.emplace_back(id, std::move(outcome));
        --running_;
    }
    idle_.notify_all();
    wake_();
}

std::vector<FiasAnswerOut> FiasKeyService::Collect(Time now) {
    std::vector<std::pair<std::uint64_t, FiasOutcome>> done;
    {
        std::lock_guard lock(mutex_);
        done.swap(done_);
    }
    std::vector<FiasAnswerOut> answers;
    for (const auto& [id, outcome] : done) {
        const auto it = pending_.find(id);
        if (it == pending_.end())
            continue;
        if (it->second.Answered)
            log_.WriteLog("FIAS late outcome, answered RY before: " +
                          Answer(it->second.To, outcome).Text());
        else
            answers.push_back({it->second.Connection, Reply(it->second.To, outcome)});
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

std::optional<FiasKeyService::Time> FiasKeyService::NextDeadline() const {
    std::optional<Time> next;
    for (const auto& [id, pending] : pending_)
        if (!pending.Answered && (!next || pending.AnswerBy < *next))
            next = pending.AnswerBy;
    return next;
}

void FiasKeyService::RefuseNew() {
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
    return idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

bool FiasKeyService::Stop(std::chrono::milliseconds wait) {
    CancelRemote();
    return WaitIdle(std::chrono::steady_clock::now() + wait);
}

void FiasKeyService::Issued() const {
    if (DeskMetrics* metrics = cards_.Metrics)
        metrics->CardIssued(DeskInterface::Fias);
}

FiasKeyService::Job FiasKeyService::IssueJob(const FiasIssueRequest& request) {
    CardIssue issue;
    issue.RegisterId = request.RegisterId;
    issue.RoomBuildingCode = request.Room.Building;
    issue.RoomFloorCode = request.Room.Floor;
    issue.RoomNo = request.Room.Room;
    issue.GuestName = request.GuestName;
    issue.CheckInTime = request.CheckIn;
    issue.CheckOutTime = request.CheckOut;
    issue.IsCopy = request.KeyType == FiasKeyType::Duplicate;
    issue.Request = "FIAS KR";
    const FiasSituation written =
        issue.IsCopy ? FiasSituation::CopyWritten : FiasSituation::KeyWritten;
    const std::string room = RoomShown(request.RoomNumber);
    if (request.Encoder.At == FiasEncoder::Where::Remote)
        return [this, request, issue, written, room] {
            const DoorClient desk(request.Encoder.Desk.Host, request.Encoder.Desk.Port);
            const auto reply =
                AskDesk(request.To, desk, DoorClient::IssueCardRequest(DeskIssueValues(issue)));
            if (!reply)
                return Outcome(FiasSituation::RemoteDeskDown, desk.Address());
            if (reply->ResultCode != "200")
                return Outcome(FiasSituation::CardNotWritten);
            Issued();
            return Outcome(written, room, reply->CardNo);
        };
    return [this, issue, written, room] {
        const std::unique_lock held(cards_.Gate, std::try_to_lock);
        if (!held)
            return Outcome(FiasSituation::EncoderBusy);
        std::int64_t cardNo = 0;
        CardOperations::IssueRules rules;
        rules.MayWrite = mayWrite_;
        const CardResult result = CardOperations(cards_).IssueCard(held, issue, cardNo, rules);
        if (result != CardResult::Done)
            return Failure(result);
        Issued();
        return Outcome(written, room, cardNo);
    };
}

FiasKeyService::Job FiasKeyService::ReadJob(const FiasReadRequest& request) {
    if (request.Encoder.At == FiasEncoder::Where::Remote)
        return [this, request] {
            const DoorClient desk(request.Encoder.Desk.Host, request.Encoder.Desk.Port);
            const auto reply = AskDesk(request.To, desk, DoorClient::ReadCardRequest());
            if (!reply)
                return Outcome(FiasSituation::RemoteDeskDown, desk.Address());
            if (reply->ResultCode != "200")
                return Outcome(FiasSituation::NoCard);
            // Only the card number comes back, and a number is not a card.
            return CardReadOutcome(reply->CardNo, std::nullopt, std::nullopt);
        };
    return [this] {
        const std::unique_lock held(cards_.Gate, std::try_to_lock);
        if (!held)
            return Outcome(FiasSituation::EncoderBusy);
        std::int64_t cardNo = 0;
        GuestCard card;
        const CardResult result = CardOperations(cards_).ReadGuestCard(held, cardNo, card);
        if (result == CardResult::Failed)
            return Outcome(FiasSituation::NoCard);
        if (result != CardResult::Done)
            return Failure(result);
        return CardReadOutcome(cardNo, card.RoomNo, card.CheckOut);
    };
}

FiasKeyService::Job FiasKeyService::DeleteJob(const FiasDeleteRequest& request) {
    // The stay is this desk's record store's, whichever encoder KC names:
    // another desk's XML interface has no request for it. The gate keeps an
    // issue of the room from ending half before the stay and half after.
    return [this, request] {
        const auto held = cards_.Gate.Hold();
        const std::string roomKey = request.Room.Building + request.Room.Floor + request.Room.Room;
        CardOperations(cards_).EndStay(held, roomKey);
        return Outcome(FiasSituation::CheckedOut, RoomShown(request.RoomNumber));
    };
}

std::optional<DoorReply> FiasKeyService::AskDesk(const FiasAnswerTo& to, const DoorClient& desk,
                                                 const std::string& request) {
    try {
        return desk.Send(request, RemoteAnswerLimit, cancel_->Fd());
    } catch (const DoorClientError& e) {
        log_.WriteLog("FIAS: the desk of encoder " + to.Kc + " did not answer: " + e.what());
        return std::nullopt;
    }
}

FiasOutcome FiasKeyService::CardReadOutcome(std::int64_t cardNo,
                                            const std::optional<std::string>& roomCode,
                                            std::optional<TDateTime> checkOut) {
    // Card numbers repeat (four hex digits), so a record by number alone
    // may be another card's: only what the card itself holds is answered,
    // and the guest only from a record of that number, room and check-out.
    if (!roomCode || !checkOut)
        return Outcome(FiasSituation::CardNumberOnly, std::to_string(cardNo), cardNo);
    FiasOutcome outcome = Outcome(FiasSituation::CardRead, {}, cardNo);
    FiasCardContent& card = outcome.Card;
    card.RoomCode = roomCode;
    card.CheckOut = checkOut;
    // A failed issue is recorded with card number 0: no card has it.
    std::optional<IssueCardRecord> record;
    if (cardNo != 0)
        record = cards_.RecordManager.LatestIssueCardRecord(std::to_string(cardNo), *roomCode);
    // The card holds its check-out to the minute.
    const auto minute = [](TDateTime t) { return FormatDateTime("yyyymmddhhnn", t); };
    if (record && minute(record->CheckOutTime) == minute(*checkOut)) {
        if (!record->RegisterId.empty())
            card.RegisterId = record->RegisterId;
        if (!record->GuestName.empty())
            card.GuestName = record->GuestName;
    }
    return outcome;
}

} // namespace keyvane
