#include "fias/FiasLinkRunner.h"

#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/PeerScope.h"
#include "common/TcpSocket.h"
#include "common/TextConvert.h"
#include "common/WakeEvent.h"
#include "desk/MessageSink.h"
#include "device/CardOperations.h"
#include "fias/FiasCodePage.h"
#include "fias/FiasKeyRequest.h"
#include "fias/FiasKeyService.h"
#include "fias/LinkLease.h"
#include "log/LineThrottle.h"
#include "log/LogFile.h"
#include "settings/SysOption.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace keyvane {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The key of the throttles that count one thing only.
constexpr const char* Only = "";
// Stopping, LE goes out no later than this before the stop's deadline,
// whatever still runs, so that the PMS hears it.
constexpr auto LinkEndAtLatest = 1s;

std::optional<SteadyClock::time_point> Earliest(std::optional<SteadyClock::time_point> a,
                                                std::optional<SteadyClock::time_point> b) {
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

ClientFilter PmsFilter(const FiasOptions& options, const CardContext& cards, TLogFile& log) {
    const std::string list =
        options.PmsAllowed ? *options.PmsAllowed : std::string(cards.SysOption.AllowedClients);
    const char* name = options.PmsAllowed ? "PmsAllowed" : "AllowedClients";
    std::vector<std::string> invalid;
    ClientFilter filter = ClientFilter::Parse(list, &invalid);
    for (const std::string& entry : invalid)
        log.WriteLog(std::string("FIAS link: an entry of ") + name +
                     " that does not read lets nobody in: " + entry);
    return filter;
}

} // namespace

FiasLinkRunner::FiasLinkRunner(const FiasOptions& options, FiasRooms rooms,
                               const CardContext& cards, std::string version,
                               FiasLinkTimes linkTimes, FiasTransportTimes transportTimes)
    : options_(options), rooms_(std::move(rooms)), cards_(cards), log_(cards.LogFile),
      version_(std::move(version)), linkTimes_(linkTimes), transportTimes_(transportTimes),
      codePage_(std::make_unique<FiasCodePage>(options.CodePage)),
      wake_(std::make_unique<WakeEvent>()), stopEvent_(std::make_unique<WakeEvent>()),
      service_(std::make_unique<FiasKeyService>(cards, options_, rooms_, *codePage_,
                                                [this] { wake_->Raise(); })),
      standing_{FiasLinkState::Disconnected, cards.Clock.Now()},
      repeats_(std::make_unique<LineThrottle>(LineThrottle::Rate{10min})),
      refused_(std::make_unique<LineThrottle>(LineThrottle::Rate{1min})),
      drops_(std::make_unique<LineThrottle>(LineThrottle::Rate{1s})) {}

FiasLinkRunner::~FiasLinkRunner() {
    // Whoever took the lines may be gone already.
    sink_ = nullptr;
    if (thread_.joinable())
        Stop(0ms);
}

void FiasLinkRunner::Start(MessageSink& sink) {
    if (thread_.joinable())
        return;
    sink_ = &sink;
    stopRequested_ = false;
    stopping_ = linkEnded_ = ended_ = false;
    if (lease_)
        lease_->Start(
            [this](const std::string& line, const std::string& shown) { StateLine(line, shown); },
            [this] { wake_->Raise(); });
    else
        MakeTransport();
    ShowState();
    thread_ = std::thread([this] { Run(); });
}

void FiasLinkRunner::MakeTransport() {
    if (options_.ListenPort) {
        transport_.emplace(
            FiasTransport::Listening(*options_.ListenPort, PmsFilter(options_, cards_, log_)));
    } else {
        transport_.emplace(
            FiasTransport::Connecting(*options_.PmsAddress, transportTimes_, stopEvent_->Fd()));
    }
    if (options_.ListenPort)
        StateLine("FIAS link: waiting for the PMS on port " +
                      std::to_string(transport_->ListeningPort()),
                  "FIAS链路：在端口" + std::to_string(transport_->ListeningPort()) + "等待PMS连接");
    else
        StateLine("FIAS link: connecting to the PMS at " + options_.PmsAddress->Text(),
                  "FIAS链路：正在连接PMS " + options_.PmsAddress->Text());
}

void FiasLinkRunner::FollowLease(LinkLease& lease) {
    lease_ = &lease;
    service_->RouteByRegistry([this](std::int32_t encoderId)
                                  -> std::optional<FiasKeyService::RegisteredDesk> {
        const auto desk = lease_->DeskOfEncoder(encoderId);
        if (!desk)
            return std::nullopt;
        const auto address = ReadFiasAddress(desk->Address);
        if (!address) {
            log_.WriteLog("FIAS: desk " + desk->Name +
                          " registered an unreadable address: " + desk->Address);
            return std::nullopt;
        }
        return FiasKeyService::RegisteredDesk{desk->Name, *address, desk->Unseen < DeskUnseenLimit};
    });
}

bool FiasLinkRunner::FollowLeaseTurn(Time now) {
    const LinkLease::Standing standing = lease_->Now();
    const std::int64_t fence = lease_->Fence();
    // Lost; or lost and taken again meanwhile, when the PMS may have had
    // another desk's link in between; or stopping in doubt, when the PMS's
    // LE is not waited for.
    if (transport_ && (standing == LinkLease::Standing::StandBy ||
                       (standing == LinkLease::Standing::Hold && fence != linkFence_) ||
                       (standing == LinkLease::Standing::Unsure && stopping_))) {
        StateLine("FIAS link dropped: this desk does not hold the lease",
                  "FIAS链路已断开：本台不再持有链路");
        if (main_)
            for (const FiasLinkEvent& event : main_->Link->Disconnected(now))
                if (event.EventKind == FiasLinkEvent::Kind::Log)
                    log_.WriteLog(event.Text);
        main_.reset();
        candidate_.reset();
        transport_.reset();
    }
    if (!transport_ && standing == LinkLease::Standing::Hold && !stopping_) {
        linkFence_ = fence;
        try {
            MakeTransport();
        } catch (const std::exception& e) {
            // Held without a link, it would keep every other desk from one.
            StateLine(e.what(), e.what());
            lease_->Stop();
        }
    }
    return standing == LinkLease::Standing::Unsure;
}

bool FiasLinkRunner::MaySend() const {
    if (!lease_)
        return true;
    const LinkLease::Standing standing = lease_->Now();
    return standing == LinkLease::Standing::Hold ||
           standing == LinkLease::Standing::HoldWithoutDatabase;
}

void FiasLinkRunner::BeginStop(Time deadline) {
    if (!thread_.joinable() || stopRequested_)
        return;
    service_->RefuseNew();
    stopDeadline_ = deadline;
    stopRequested_ = true;
    stopEvent_->Raise();
    wake_->Raise();
}

bool FiasLinkRunner::FinishStop(Time deadline) {
    if (thread_.joinable()) {
        {
            std::unique_lock lock(endMutex_);
            endSignal_.wait_until(lock, deadline, [this] { return ended_; });
        }
        // Its last wait ends by the deadline; the thread is at its end.
        thread_.join();
        // On the stopping thread, so that a window shows it before its own stop line.
        StateLine("FIAS link stopped", "FIAS链路已停止");
    }
    // After the PMS has heard LE: the next desk's link comes after this one.
    if (lease_)
        lease_->Stop();
    return service_->WaitIdle(deadline);
}

bool FiasLinkRunner::Stop(std::chrono::milliseconds wait) {
    const Time deadline = SteadyClock::now() + wait;
    BeginStop(deadline);
    service_->CancelRemote();
    return FinishStop(deadline);
}

bool FiasLinkRunner::WaitForRequests(std::chrono::milliseconds wait) {
    service_->CancelRemote();
    return service_->WaitIdle(SteadyClock::now() + wait);
}

void FiasLinkRunner::Run() {
    for (;;) {
        Time now = SteadyClock::now();
        if (stopRequested_ && !stopping_) {
            stopping_ = true;
            if (candidate_ && transport_) {
                transport_->Close(candidate_->Id, now);
                candidate_.reset();
            }
        }
        // The answers of what runs go out before LE, unless the stop's
        // time is nearly up.
        if (stopping_ && !linkEnded_ &&
            (service_->Idle() || now >= stopDeadline_ - LinkEndAtLatest)) {
            linkEnded_ = true;
            service_->CancelRemote();
            if (main_) {
                const auto left = std::max(
                    std::chrono::duration_cast<std::chrono::milliseconds>(stopDeadline_ - now),
                    0ms);
                Handle(main_->Link->Stop(now, left), main_->Id, now);
            }
        }
        if (linkEnded_ && (!main_ || main_->Link->GetState() == FiasLink::State::Disconnected))
            break;

        // In doubt, nothing is read, sent or started until the lease's word
        // comes (it wakes this thread); requests wait in the socket.
        const bool waiting = lease_ && FollowLeaseTurn(now);
        const bool linked = transport_ && !waiting;
        std::vector<pollfd> fds;
        if (linked)
            fds = transport_->PollFds();
        fds.push_back({wake_->Fd(), POLLIN, 0});
        auto deadline = service_->NextDeadline();
        if (linked) {
            deadline = Earliest(deadline, transport_->NextDeadline());
            for (const auto* session : {&main_, &candidate_})
                if (*session)
                    deadline = Earliest(deadline, (*session)->Link->NextDeadline());
        }
        if (waiting) // the doubt also ends when the store does not answer
            deadline = now + 250ms;
        deadline = Earliest(deadline, drops_->NextDue());
        if (stopping_ && !linkEnded_)
            deadline = Earliest(deadline, stopDeadline_ - LinkEndAtLatest);
        if (::poll(fds.data(), fds.size(), Deadline(deadline).PollMs()) < 0 && errno != EINTR)
            break;
        now = SteadyClock::now();
        if (fds.back().revents != 0)
            wake_->Clear();
        fds.pop_back();
        // The lease may have run out while this thread waited (or the
        // computer slept): asked again before anything is read.
        const std::int64_t fence = linkFence_;
        if (waiting || (lease_ && FollowLeaseTurn(now)))
            continue;
        if (!linked || !transport_ || linkFence_ != fence) {
            // Outcomes of a link that is gone are logged, not sent.
            SendAnswers(service_->Collect(now));
            FlushDropped(now);
            ShowState();
            continue;
        }
        Handle(transport_->Process(fds, now), now);
        if (candidate_)
            Handle(candidate_->Link->Tick(now), candidate_->Id, now);
        if (main_)
            Handle(main_->Link->Tick(now), main_->Id, now);
        SendAnswers(service_->Collect(now));
        FlushDropped(now);
        ShowState();
    }
    main_.reset();
    candidate_.reset();
    transport_.reset();
    ShowState();
    {
        std::lock_guard lock(endMutex_);
        ended_ = true;
    }
    endSignal_.notify_all();
}

FiasLinkRunner::Session* FiasLinkRunner::Find(std::uint64_t connection) {
    if (main_ && main_->Id == connection)
        return &*main_;
    if (candidate_ && candidate_->Id == connection)
        return &*candidate_;
    return nullptr;
}

void FiasLinkRunner::Handle(const std::vector<FiasTransportEvent>& events, Time now) {
    for (const FiasTransportEvent& e : events) {
        switch (e.EventKind) {
        case FiasTransportEvent::Kind::Connected:
            Connected(e, now);
            break;
        case FiasTransportEvent::Kind::Received:
            if (Session* session = Find(e.Connection))
                Received(*session, e.Text, now);
            break;
        case FiasTransportEvent::Kind::Closed:
            Closed(e, now);
            break;
        case FiasTransportEvent::Kind::Note:
            if (!e.Repeats) {
                StateLine(e.Text, e.Chinese);
                break;
            }
            // Every try is in the log; the window hears of them once in a while.
            log_.WriteLog(e.Text);
            if (const auto verdict = repeats_->Pass(Only, now); verdict.Say) {
                std::string shown = e.Chinese;
                if (verdict.HeldBefore > 0)
                    shown += "（此前又失败" + std::to_string(verdict.HeldBefore) + "次）";
                if (MessageSink* sink = sink_)
                    sink->AddLine(FormatDateTime("yyyy-mm-dd hh:nn:ss", cards_.Clock.Now()) + " " +
                                  shown);
            }
            break;
        case FiasTransportEvent::Kind::Refused:
            Refused(e.Text, now);
            break;
        }
    }
}

void FiasLinkRunner::Connected(const FiasTransportEvent& e, Time now) {
    if (stopping_) {
        transport_->Close(e.Connection, now);
        return;
    }
    Session session{
        e.Connection, e.Text,
        std::make_unique<FiasLink>(cards_.Clock, version_, FiasRecordsUsed(), linkTimes_),
        FiasFramer()};
    if (e.Candidate) {
        // It takes the link once it has done the handshake, not before: a
        // connection that stays silent cuts nobody off.
        log_.WriteLog("FIAS link: a new connection from " + e.Text +
                      " takes the link once its handshake is done");
        candidate_.emplace(std::move(session));
        Handle(candidate_->Link->Connected(now), e.Connection, now);
        return;
    }
    repeats_->Forget(Only);
    if (transport_->IsListening())
        StateLine("FIAS link: the PMS connected from " + e.Text,
                  "FIAS链路：PMS从" + e.Text + "连入");
    else
        StateLine("FIAS link: connected to the PMS at " + e.Text,
                  "FIAS链路：已连接PMS " + e.Text + "，等待握手");
    main_.emplace(std::move(session));
    Handle(main_->Link->Connected(now), e.Connection, now);
}

void FiasLinkRunner::Closed(const FiasTransportEvent& e, Time now) {
    if (candidate_ && candidate_->Id == e.Connection) {
        log_.WriteLog("FIAS link: the new connection from " + candidate_->Peer +
                      " went before its handshake: " + e.Text);
        candidate_.reset();
        return;
    }
    if (!main_ || main_->Id != e.Connection)
        return;
    if (main_->Link->GetState() != FiasLink::State::Disconnected)
        StateLine("FIAS link lost: " + e.Text, "FIAS链路断开：" + e.Text);
    // The transport's own reason is the one told; the link's is not.
    for (const FiasLinkEvent& event : main_->Link->Disconnected(now))
        if (event.EventKind == FiasLinkEvent::Kind::Log)
            log_.WriteLog(event.Text);
    main_.reset();
}

void FiasLinkRunner::Refused(const std::string& address, Time now) {
    const auto verdict = refused_->Pass(address, now);
    if (!verdict.Say)
        return;
    const std::uint64_t more = verdict.HeldBefore;
    const char* list = options_.PmsAllowed ? "PmsAllowed" : "AllowedClients";
    const std::string count = more > 0 ? " (" + std::to_string(more) + " more since)" : "";
    StateLine("FIAS link: a connection from " + address + " refused, not in " + list + count,
              "FIAS链路：拒绝未授权地址" + address + "的连接" +
                  (more > 0 ? "（此前又拒绝" + std::to_string(more) + "次）" : ""));
}

void FiasLinkRunner::Received(Session& session, std::string_view bytes, Time now) {
    const std::uint64_t id = session.Id;
    // What the peer's records make the log write counts against it.
    const PeerScope peer("FIAS对端 " + session.Peer.substr(0, session.Peer.rfind(':')));
    for (const FiasFrame& frame : session.Framer.Feed(bytes)) {
        if (frame.FrameKind == FiasFrame::Kind::Dropped) {
            Dropped(frame.Bytes, now);
            continue;
        }
        Session* current = Find(id);
        if (!current)
            return; // closed by what came before
        // Converted before it is read: a trail byte of a double-byte code
        // page may be "|".
        if (const auto text = codePage_->ToUtf8(frame.Bytes)) {
            log_.WriteLog("FIAS in: " + *text);
            Handle(current->Link->Received(*text, now), id, now);
        } else {
            log_.WriteLog("FIAS in: " + AsciiOnly(frame.Bytes));
            Handle(current->Link->ReceivedUnconvertible(frame.Bytes, now), id, now);
        }
    }
}

void FiasLinkRunner::Dropped(const std::string& line, Time now) {
    const auto verdict = drops_->Pass(Only, now);
    if (!verdict.Say)
        return;
    if (verdict.HeldBefore > 0)
        DroppedCount(verdict.HeldBefore);
    log_.WriteLog(line);
}

void FiasLinkRunner::FlushDropped(Time now) {
    for (const LineThrottle::Held& held : drops_->TakeDue(now))
        DroppedCount(held.Lines);
}

void FiasLinkRunner::DroppedCount(std::uint64_t records) {
    log_.WriteLog("FIAS records dropped since the last such line, cut short or too long: " +
                  std::to_string(records));
}

void FiasLinkRunner::Handle(const std::vector<FiasLinkEvent>& events, std::uint64_t connection,
                            Time now) {
    bool lost = false;
    for (const FiasLinkEvent& e : events) {
        Session* session = Find(connection);
        if (!session)
            return;
        const bool holder = main_ && session == &*main_;
        switch (e.EventKind) {
        case FiasLinkEvent::Kind::Send:
            SendRecord(connection, e.Text);
            break;
        case FiasLinkEvent::Kind::Alive:
            if (!holder) {
                Handle(transport_->Promote(connection, now), now);
                main_ = std::move(candidate_);
                candidate_.reset();
            }
            StateLine("FIAS link alive", "FIAS链路已连通");
            transport_->ResetRetry();
            break;
        case FiasLinkEvent::Kind::Lost:
            lost = true;
            if (holder)
                StateLine("FIAS link lost: " + e.Text, "FIAS链路断开：" + e.Text);
            else
                log_.WriteLog("FIAS link: the new connection from " + session->Peer +
                              " is closed: " + e.Text);
            break;
        case FiasLinkEvent::Kind::Close: {
            if (holder && !lost && !stopping_)
                StateLine("FIAS link ended by the PMS", "FIAS链路已由PMS结束");
            const auto notes = transport_->Close(connection, now);
            if (holder)
                main_.reset();
            else
                candidate_.reset();
            // Stopping, nothing is tried again.
            if (!stopping_)
                Handle(notes, now);
            break;
        }
        case FiasLinkEvent::Kind::KeyRecord:
            if (holder && !MaySend()) {
                log_.WriteLog("FIAS key record not served, this desk does not hold the lease: " +
                              e.Record.Text());
                break;
            }
            if (holder)
                SendAnswers(service_->Serve(e.Record, e.Fault, now, connection));
            break;
        case FiasLinkEvent::Kind::Log:
            log_.WriteLog(e.Text);
            break;
        }
    }
}

void FiasLinkRunner::SendAnswers(const std::vector<FiasAnswerOut>& answers) {
    for (const FiasAnswerOut& answer : answers) {
        const std::string text = answer.Record.Text();
        if (!main_ || main_->Id != answer.Connection)
            log_.WriteLog("FIAS answer not sent: the link that asked is gone: " + text);
        else if (main_->Link->GetState() != FiasLink::State::Alive)
            log_.WriteLog("FIAS answer not sent, the link is not alive: " + text);
        else
            SendRecord(answer.Connection, text);
    }
}

void FiasLinkRunner::SendRecord(std::uint64_t connection, const std::string& text) {
    // Answers keep to what the code page holds; a record that still does
    // not convert or frame is logged instead of sent.
    const auto bytes = codePage_->FromUtf8(text);
    const std::string framed = bytes ? FiasFramed(*bytes) : std::string();
    if (framed.empty()) {
        log_.WriteLog("FIAS record cannot go out in " + codePage_->Name() + ": " + text);
        return;
    }
    if (!transport_ || !MaySend()) {
        log_.WriteLog("FIAS record not sent, this desk does not hold the lease: " + text);
        return;
    }
    log_.WriteLog("FIAS out: " + text);
    transport_->Send(connection, framed);
}

void FiasLinkRunner::StateLine(const std::string& line, const std::string& shown) {
    log_.WriteLog(line);
    if (MessageSink* sink = sink_)
        sink->AddLine(FormatDateTime("yyyy-mm-dd hh:nn:ss", cards_.Clock.Now()) + " " + shown);
}

const char* FiasLinkStateName(FiasLinkState state) {
    switch (state) {
    case FiasLinkState::Connected:
        return "connected";
    case FiasLinkState::Waiting:
        return "waiting";
    case FiasLinkState::Disconnected:
        break;
    }
    return "disconnected";
}

FiasLinkRunner::Standing FiasLinkRunner::StateNow() const {
    std::lock_guard lock(standingMutex_);
    return standing_;
}

void FiasLinkRunner::ShowState() {
    FiasLinkState now = FiasLinkState::Disconnected;
    if (main_ && main_->Link->GetState() == FiasLink::State::Alive)
        now = FiasLinkState::Connected;
    else if (transport_ && (transport_->IsListening() || main_))
        now = FiasLinkState::Waiting;
    alive_ = now == FiasLinkState::Connected;
    {
        std::lock_guard lock(standingMutex_);
        if (now != standing_.State)
            standing_ = {now, cards_.Clock.Now()};
    }
    const std::string state = now == FiasLinkState::Connected ? "已连接"
                              : now == FiasLinkState::Waiting ? "等待PMS"
                                                              : "未连接";
    if (state == shownState_)
        return;
    shownState_ = state;
    if (MessageSink* sink = sink_)
        sink->LinkState(state);
}

} // namespace keyvane
