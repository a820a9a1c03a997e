/*
 * Runs the FIAS link on a thread of its own. Start makes a listening or connecting transport, or
 * under a lease leaves that to the lease follower, and then starts Run. Run polls the transport's
 * descriptors and a wake event, and passes the events along a fixed path: transport events become
 * sessions, received bytes become frames and link events, key records go to the key service, and
 * the service's answers go back to the holder session. Other threads share stopRequested_, sink_,
 * alive_, standing_ (under standingMutex_) and ended_ (under endMutex_). A stop takes two calls,
 * BeginStop and then FinishStop.
 */
#include "fias/FiasLinkRunner.h"

#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/NetErrorText.h"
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
#include "tls/TlsCredentials.h"
#include "tls/TlsError.h"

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

// An empty optional means no deadline, so the other value wins; for example Earliest(nullopt, t)
// is t, and two set values give the sooner one.
std::optional<SteadyClock::time_point> Earliest(std::optional<SteadyClock::time_point> a,
                                                std::optional<SteadyClock::time_point> b) {
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

// PmsAllowed, once set, replaces AllowedClients, even if its text is empty. Every entry that Parse
// reports as invalid gets its own log line, which names the option that was used.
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

// Under Tls=1, read afresh with each transport: a renewed certificate
// counts from the next link on.
FiasTransportTls LinkTls(const FiasOptions& options) {
    // Without Tls=1 this is a default FiasTransportTls, and the credentials files are never read.
    if (!options.Tls)
        return {};
    try {
        // The name the peer is checked against is PmsName. When PmsName is empty and a PmsAddress
        // is set, the address's host is used instead.
        return {TlsCredentials::Load({options.CertificateFile, options.KeyFile, options.PmsCaFile},
                                     {"CertificateFile of [FiasOption]", "KeyFile of [FiasOption]",
                                      "PmsCaFile of [FiasOption]"}),
                options.PmsName.empty() && options.PmsAddress ? options.PmsAddress->Host
                                                              : options.PmsName};
    } catch (const TlsError& e) {
        // The TLS error is rethrown as FiasLinkError with the same text, so Start and
        // FollowLeaseTurn meet the link's own error type.
        throw FiasLinkError(e.what());
    }
}

} // namespace

// service_ is given *codePage_, options_ and rooms_, so those members must stay declared before
// it. Its callback raises wake_, so the service can end the link thread's poll when it has
// something to hand over. The three throttles hold lines back for 10 minutes, 1 minute and 1
// second.
FiasLinkRunner::FiasLinkRunner(const FiasOptions& options, RoomMap rooms,
                               const CardContext& cards, CardService& service,
                               std::string version, FiasLinkTimes linkTimes,
                               FiasTransportTimes transportTimes)
    : options_(options), rooms_(std::move(rooms)), cards_(cards), log_(cards.LogFile),
      version_(std::move(version)), linkTimes_(linkTimes), transportTimes_(transportTimes),
      codePage_(std::make_unique<FiasCodePage>(options.CodePage)),
      wake_(std::make_unique<WakeEvent>()), stopEvent_(std::make_unique<WakeEvent>()),
      service_(std::make_unique<FiasKeyService>(service, cards, options_, rooms_, *codePage_,
                                                [this] { wake_->Raise(); })),
      standing_{FiasLinkState::Disconnected, cards.Clock.Now()},
      repeats_(std::make_unique<LineThrottle>(LineThrottle::Rate{10min})),
      refused_(std::make_unique<LineThrottle>(LineThrottle::Rate{1min})),
      drops_(std::make_unique<LineThrottle>(LineThrottle::Rate{1s})) {}

// sink_ is cleared before Stop, so the stop's lines reach only the log. With a zero wait the
// deadline has already passed, so LE goes out at the thread's next turn without waiting for
// running requests.
FiasLinkRunner::~FiasLinkRunner() {
    // Whoever took the lines may be gone already.
    sink_ = nullptr;
    if (thread_.joinable())
        Stop(0ms);
}

void FiasLinkRunner::Start(MessageSink& sink) {
    // A second Start while the thread runs does nothing.
    if (thread_.joinable())
        return;
    sink_ = &sink;
    // These flags are reset so that a runner stopped earlier can be started again.
    stopRequested_ = false;
    stopping_ = linkEnded_ = ended_ = false;
    if (options_.Tls)
        StateLine("FIAS link over TLS: the PMS's certificate must chain to " + options_.PmsCaFile,
                  "FIAS链路使用TLS，PMS须出示PmsCaFile签发的证书");
    else
        StateLine("FIAS link is plain TCP (no Tls=1): records go unencrypted and the PMS is "
                  "known by its address alone",
                  "FIAS链路为明文TCP（未设Tls=1）：记录不加密，仅凭地址识别PMS");
    // Under a lease no transport is made here. FollowLeaseTurn makes one when the follower says
    // so, and the lease reports through StateLine and wakes the thread.
    if (lease_)
        lease_->Start(
            [this](const std::string& line, const std::string& shown) { StateLine(line, shown); },
            [this] { wake_->Raise(); });
    else
        MakeTransport();
    // The starting state reaches the sink before the thread exists, so the thread is the only one
    // to call ShowState after this.
    ShowState();
    thread_ = std::thread([this] { Run(); });
}

// LinkTls may throw FiasLinkError, so a missing or unreadable credential file ends the making of
// the transport.
void FiasLinkRunner::MakeTransport() {
    if (options_.ListenPort) {
        transport_.emplace(FiasTransport::Listening(*options_.ListenPort,
                                                    PmsFilter(options_, cards_, log_),
                                                    LinkTls(options_), transportTimes_));
    } else {
        // The connecting transport watches stopEvent_'s descriptor, which is how BeginStop ends a
        // connection attempt that is still pending.
        transport_.emplace(FiasTransport::Connecting(*options_.PmsAddress, transportTimes_,
                                                     stopEvent_->Fd(), LinkTls(options_)));
    }
    // The port in the message is the one the transport reports, not the one read from the options.
    if (options_.ListenPort)
        StateLine("FIAS link: waiting for the PMS on port " +
                      std::to_string(transport_->ListeningPort()),
                  "FIAS链路：在端口" + std::to_string(transport_->ListeningPort()) + "等待PMS连接");
    else
        StateLine("FIAS link: connecting to the PMS at " + options_.PmsAddress->Text(),
                  "FIAS链路：正在连接PMS " + options_.PmsAddress->Text());
}

void FiasLinkRunner::FollowLease(LinkLease& lease, FiasLeaseFollowerTimes times) {
    lease_ = &lease;
    // The follower is told whether this desk connects (PmsAddress set) or listens. FollowLease
    // must be called before Start, because Start decides from lease_ whether to make the transport
    // itself.
    follower_.emplace(options_.PmsAddress.has_value(), times);
    // A card the link ordered is written only while this desk still holds it.
    service_->CheckBeforeWrite([this] { return lease_->MayServe(); });
}

// Only the log lines of the holder's Disconnected events are kept, so nothing goes to the PMS. The
// candidate session goes too, and resetting transport_ ends every connection.
void FiasLinkRunner::DropLink(Time now) {
    if (FiasSession* holder = sessions_.Holder())
        for (const FiasLinkEvent& event : holder->Link->Disconnected(now))
            if (event.EventKind == FiasLinkEvent::Kind::Log)
                log_.WriteLog(event.Text);
    sessions_.Clear();
    transport_.reset();
}

// The follower weighs the lease's time and fence, whether a transport exists, whether the holder
// is alive, whether a stop is under way, and whether another candidate desk has been seen within
// DeskUnseenLimit.
bool FiasLinkRunner::FollowLeaseTurn(Time now) {
    const FiasSession* holder = sessions_.Holder();
    const FiasLeaseFollower::Link link{
        transport_.has_value(), holder && holder->Link->GetState() == FiasLink::State::Alive};
    const FiasLeaseFollower::Turn turn =
        follower_->Follow(lease_->Now(), lease_->Fence(), link, stopping_,
                          lease_->AnotherCandidate(LinkLease::DeskUnseenLimit), now);
    if (turn.GiveUp) {
        const auto& times = follower_->GetTimes();
        // The times are divided by 1000 and shown as seconds, truncated; a DownMost count of 90500
        // shows as 90 s.
        StateLine("FIAS link: no link to the PMS for " +
                      std::to_string(times.DownMost.count() / 1000) +
                      " s; this desk gives the link up and is no candidate for " +
                      std::to_string(times.CandidateAgain.count() / 1000) + " s",
                  "FIAS链路：" + std::to_string(times.DownMost.count() / 1000) +
                      "秒未能连通PMS，本台交出链路，" +
                      std::to_string(times.CandidateAgain.count() / 1000) + "秒内不再接管");
        DropLink(now);
        // The link is dropped before the lease is given up, so this desk holds no connection once
        // another desk may take the lease.
        lease_->GiveUp(times.CandidateAgain);
    } else if (turn.Drop) {
        StateLine("FIAS link dropped: this desk does not hold the lease",
                  "FIAS链路已断开：本台不再持有链路");
        DropLink(now);
    }
    // Make is checked apart from Drop and GiveUp, so a single turn can drop the old transport and
    // make a new one.
    if (turn.Make) {
        try {
            MakeTransport();
        } catch (const std::exception& e) {
            // Held without a link, it would keep every other desk from one.
            StateLine(e.what(), e.what());
            // Stopping the lease releases it for the other desks.
            lease_->Stop();
        }
    }
    return turn.Wait;
}

bool FiasLinkRunner::MaySend() const {
    // Without a lease every record may go out.
    return !lease_ || lease_->MayServe();
}

void FiasLinkRunner::BeginStop(Time deadline) {
    // The call is ignored when no thread runs, or when a stop has already been asked for.
    if (!thread_.joinable() || stopRequested_)
        return;
    // New key records are refused before the thread learns of the stop.
    service_->RefuseNew();
    stopDeadline_ = deadline;
    // stopDeadline_ is written before the atomic flag, so the thread sees the deadline once it
    // sees the flag.
    stopRequested_ = true;
    // stopEvent_ ends a connect in progress, and wake_ ends the thread's poll.
    stopEvent_->Raise();
    wake_->Raise();
}

// The sink is not used; this only forwards to the other overload.
bool FiasLinkRunner::FinishStop(MessageSink&, Time deadline) {
    return FinishStop(deadline);
}

WayState FiasLinkRunner::State() const {
    const Standing now = StateNow();
    WayState state;
    state.Name = Name();
    // Running is true only once the handshake is done. Waiting counts as not running.
    state.Running = now.State == FiasLinkState::Connected;
    state.State = FiasLinkStateName(now.State);
    state.Since = now.Since;
    state.Transport = options_.Tls ? "tls" : "plain";
    state.KnownBy = options_.Tls ? "certificate" : "address";
    state.Warning = !options_.Tls;
    // A listening link reports every local address with its port. A connecting link reports the
    // PMS's address.
    state.BindAddress = options_.ListenPort ? "0.0.0.0:" + std::to_string(*options_.ListenPort)
                                            : options_.PmsAddress->Text();
    return state;
}

bool FiasLinkRunner::FinishStop(Time deadline) {
    if (thread_.joinable()) {
        {
            std::unique_lock lock(endMutex_);
            // The wait ends early only if the thread has set ended_. Either way, join follows.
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
    // True only if the key service is idle by the deadline.
    return service_->WaitIdle(deadline);
}

bool FiasLinkRunner::Stop(std::chrono::milliseconds wait) {
    const Time deadline = SteadyClock::now() + wait;
    BeginStop(deadline);
    // CancelRemote is called at once here. Without this call the thread would reach it only when
    // LE goes out.
    service_->CancelRemote();
    return FinishStop(deadline);
}

bool FiasLinkRunner::WaitForRequests(std::chrono::milliseconds wait) {
    // This cancels again before it waits, so requests that outlasted a stop are pushed to end.
    service_->CancelRemote();
    return service_->WaitIdle(SteadyClock::now() + wait);
}

void FiasLinkRunner::Run() {
    for (;;) {
        Time now = SteadyClock::now();
        // At the first turn after a stop request, a candidate that has not finished its handshake
        // is closed outright. The holder is kept, so that it can send LE.
        if (stopRequested_ && !stopping_) {
            stopping_ = true;
            if (const FiasSession* candidate = sessions_.Candidate(); candidate && transport_) {
                const std::uint64_t id = candidate->Id;
                transport_->Close(id, now);
                sessions_.Remove(id);
            }
        }
        // The answers of what runs go out before LE, unless the stop's
        // time is nearly up.
        if (stopping_ && !linkEnded_ &&
            (service_->Idle() || now >= stopDeadline_ - LinkEndAtLatest)) {
            linkEnded_ = true;
            service_->CancelRemote();
            if (FiasSession* holder = sessions_.Holder()) {
                // The time left is floored at zero. A deadline 3 s away gives 3000 ms to the
                // link's Stop; a deadline already past gives 0 ms.
                const auto left = std::max(
                    std::chrono::duration_cast<std::chrono::milliseconds>(stopDeadline_ - now),
                    0ms);
                Handle(holder->Link->Stop(now, left), holder->Id, now);
            }
        }
        // The loop ends only after LE is handled, and only once there is no holder or the holder
        // has disconnected.
        if (linkEnded_ && (!sessions_.Holder() ||
                           sessions_.Holder()->Link->GetState() == FiasLink::State::Disconnected))
            break;

        // In doubt, nothing is read, sent or started until the lease's word
        // comes (it wakes this thread); requests wait in the socket.
        const bool waiting = lease_ && FollowLeaseTurn(now);
        // While the lease is in doubt, no socket is polled, so nothing is read.
        const bool linked = transport_ && !waiting;
        std::vector<pollfd> fds;
        if (linked)
            fds = transport_->PollFds();
        // The wake descriptor always goes last, so pop_back can remove it after the poll.
        fds.push_back({wake_->Fd(), POLLIN, 0});
        auto deadline = service_->NextDeadline();
        if (linked) {
            deadline = Earliest(deadline, transport_->NextDeadline());
            for (const FiasSession* session : {sessions_.Holder(), sessions_.Candidate()})
                if (session)
                    deadline = Earliest(deadline, session->Link->NextDeadline());
        }
        if (follower_)
            deadline = Earliest(deadline, follower_->NextDeadline());
        if (waiting) // the doubt also ends when the store does not answer
            deadline = now + 250ms;
        // The drop throttle's next due time wakes the thread, so held drop counts are flushed even
        // when no new record comes.
        deadline = Earliest(deadline, drops_->NextDue());
        // The thread wakes no later than one second before the stop deadline; with a deadline 5 s
        // away, LE goes out within 4 s at most.
        if (stopping_ && !linkEnded_)
            deadline = Earliest(deadline, stopDeadline_ - LinkEndAtLatest);
        // A poll failure other than EINTR ends the loop, and the thread finishes as it does after
        // a stop.
        if (::poll(fds.data(), fds.size(), Deadline(deadline).PollMs()) < 0 && errno != EINTR)
            break;
        now = SteadyClock::now();
        // The wake event is cleared only if it fired, so a raise that comes during processing
        // still wakes the next poll.
        if (fds.back().revents != 0)
            wake_->Clear();
        fds.pop_back();
        // The lease may have run out while this thread waited (or the
        // computer slept): asked again before anything is read.
        const std::int64_t fence = follower_ ? follower_->LinkFence() : 0;
        // While in doubt the turn does nothing more; answers and events wait for the next turn.
        if (waiting || (lease_ && FollowLeaseTurn(now)))
            continue;
        // The descriptors are stale here: no transport was polled, or the transport was dropped or
        // replaced during the turn.
        if (!linked || !transport_ || (follower_ && follower_->LinkFence() != fence)) {
            // Outcomes of a link that is gone are logged, not sent.
            SendAnswers(service_->Collect(now));
            FlushDropped(now);
            ShowState();
            continue;
        }
        // Transport events come first, since they may add, promote or remove sessions. The ticks
        // then run on the sessions that remain.
        Handle(transport_->Process(fds, now), now);
        if (FiasSession* candidate = sessions_.Candidate())
            Handle(candidate->Link->Tick(now), candidate->Id, now);
        if (FiasSession* holder = sessions_.Holder())
            Handle(holder->Link->Tick(now), holder->Id, now);
        SendAnswers(service_->Collect(now));
        FlushDropped(now);
        ShowState();
    }
    // Leaving the loop closes whatever is left without LE.
    sessions_.Clear();
    transport_.reset();
    ShowState();
    {
        std::lock_guard lock(endMutex_);
        // ended_ is set under endMutex_, so FinishStop's predicate wait cannot miss the
        // notification.
        ended_ = true;
    }
    endSignal_.notify_all();
}

void FiasLinkRunner::Handle(const std::vector<FiasTransportEvent>& events, Time now) {
    for (const FiasTransportEvent& e : events) {
        switch (e.EventKind) {
        case FiasTransportEvent::Kind::Connected:
            Connected(e, now);
            break;
        case FiasTransportEvent::Kind::Received:
            // Bytes for a session that has already been removed are dropped.
            if (FiasSession* session = sessions_.Find(e.Connection))
                Received(*session, e.Text, now);
            break;
        case FiasTransportEvent::Kind::Closed:
            Closed(e, now);
            break;
        case FiasTransportEvent::Kind::Note:
            // A one-off note goes to the log and the sink at once.
            if (!e.Repeats) {
                StateLine(e.Text, e.Chinese);
                break;
            }
            // Every try is in the log; the window hears of them once in a
            // while, and counts them in its status bar.
            log_.WriteLog(e.Text);
            ++failedTries_;
            // All repeated failures share one key. The first is told, and later ones are held for
            // ten minutes and then told with a count; for example, after 4 held failures the line
            // ends with （此前又失败4次）.
            if (const auto verdict = repeats_->Pass(Only, now); verdict.Say) {
                std::string shown = ChineseNetErrors(e.Chinese);
                if (verdict.HeldBefore > 0)
                    shown += "（此前又失败" + std::to_string(verdict.HeldBefore) + "次）";
                // sink_ is read once into a local, because the destructor may clear it from
                // another thread.
                if (MessageSink* sink = sink_)
                    sink->AddLine(FormatDateTime("yyyy-mm-dd hh:nn:ss", cards_.Clock.Now()) + " " +
                                  shown);
            }
            break;
        case FiasTransportEvent::Kind::Refused:
            Refused(e.Text, e.Why, now);
            break;
        }
    }
}

void FiasLinkRunner::Connected(const FiasTransportEvent& e, Time now) {
    // Connections that arrive during a stop are closed without a session.
    if (stopping_) {
        transport_->Close(e.Connection, now);
        return;
    }
    FiasSession session{
        e.Connection, e.Text,
        std::make_unique<FiasLink>(cards_.Clock, version_, FiasRecordsUsed(), linkTimes_),
        FiasFramer()};
    // A candidate is logged only, since the window hears of it when its handshake makes it alive.
    if (e.Candidate) {
        log_.WriteLog("FIAS link: a new connection from " + e.Text +
                      " takes the link once its handshake is done");
        FiasSession& candidate = sessions_.Add(std::move(session), true);
        Handle(candidate.Link->Connected(now), e.Connection, now);
        return;
    }
    // A connection for the holder makes the failed-connect throttle forget its held lines.
    repeats_->Forget(Only);
    if (transport_->IsListening())
        StateLine("FIAS link: the PMS connected from " + e.Text,
                  "FIAS链路：PMS从" + e.Text + "连入");
    else
        StateLine("FIAS link: connected to the PMS at " + e.Text,
                  "FIAS链路：已连接PMS " + e.Text + "，等待握手");
    FiasSession& holder = sessions_.Add(std::move(session), false);
    Handle(holder.Link->Connected(now), e.Connection, now);
}

void FiasLinkRunner::Closed(const FiasTransportEvent& e, Time now) {
    // A candidate that closes before its handshake is only logged and removed; the holder stays.
    if (const FiasSession* candidate = sessions_.Candidate();
        candidate && candidate->Id == e.Connection) {
        log_.WriteLog("FIAS link: the new connection from " + candidate->Peer +
                      " went before its handshake: " + e.Text);
        sessions_.Remove(e.Connection);
        return;
    }
    FiasSession* holder = sessions_.Holder();
    // A close for a connection that is neither the candidate nor the holder is ignored.
    if (!holder || holder->Id != e.Connection)
        return;
    // The loss is told only if the link had not already disconnected itself, so that an end of the
    // link is not told twice.
    if (holder->Link->GetState() != FiasLink::State::Disconnected)
        StateLine("FIAS link lost: " + e.Text, "FIAS链路断开：" + e.Text);
    // The transport's own reason is the one told; the link's is not.
    for (const FiasLinkEvent& event : holder->Link->Disconnected(now))
        if (event.EventKind == FiasLinkEvent::Kind::Log)
            log_.WriteLog(event.Text);
    sessions_.Remove(e.Connection);
}

void FiasLinkRunner::Refused(const std::string& address, const std::string& why, Time now) {
    // The key keeps TLS refusals (prefix "t ") apart from list refusals (prefix "a ") for each
    // address. Each kind, for each address, is then told at most once a minute.
    const auto verdict = refused_->Pass((why.empty() ? "a " : "t ") + address, now);
    if (!verdict.Say)
        return;
    const std::uint64_t more = verdict.HeldBefore;
    const char* list = options_.PmsAllowed ? "PmsAllowed" : "AllowedClients";
    const std::string count = more > 0 ? " (" + std::to_string(more) + " more since)" : "";
    const std::string moreShown = more > 0 ? "（此前又拒绝" + std::to_string(more) + "次）" : "";
    if (!why.empty())
        StateLine("FIAS link: the peer at " + address + " refused in the TLS handshake: " + why +
                      count,
                  "FIAS链路：" + address + "未通过TLS验证，已拒绝（" + why + "）" + moreShown);
    else
        StateLine("FIAS link: a connection from " + address + " refused, not in " + list + count,
                  "FIAS链路：拒绝未授权地址" + address + "的连接" + moreShown);
}

void FiasLinkRunner::Received(FiasSession& session, std::string_view bytes, Time now) {
    const std::uint64_t id = session.Id;
    // What the peer's records make the log write counts against it.
    const PeerScope peer("FIAS对端 " + session.Peer.substr(0, session.Peer.rfind(':')));
    // One read can hold several frames, or none.
    for (const FiasFrame& frame : session.Framer.Feed(bytes)) {
        if (frame.FrameKind == FiasFrame::Kind::Dropped) {
            Dropped(frame.Bytes, now);
            continue;
        }
        // The session is looked up again for each frame, because handling an earlier frame may
        // have closed it.
        FiasSession* current = sessions_.Find(id);
        if (!current)
            return; // closed by what came before
        // Converted before it is read: a trail byte of a double-byte code
        // page may be "|".
        if (const auto text = codePage_->ToUtf8(frame.Bytes)) {
            log_.WriteLog("FIAS in: " + *text);
            Handle(current->Link->Received(*text, now), id, now);
        } else {
            // A frame that cannot be converted is logged as ASCII only, and the link is still told
            // of it.
            log_.WriteLog("FIAS in: " + AsciiOnly(frame.Bytes));
            Handle(current->Link->ReceivedUnconvertible(frame.Bytes, now), id, now);
        }
    }
}

void FiasLinkRunner::Dropped(const std::string& line, Time now) {
    // At most one dropped record a second is logged; the rest are only counted.
    const auto verdict = drops_->Pass(Only, now);
    if (!verdict.Say)
        return;
    // The held count is written before the line that ends the hold.
    if (verdict.HeldBefore > 0)
        DroppedCount(verdict.HeldBefore);
    log_.WriteLog(line);
}

void FiasLinkRunner::FlushDropped(Time now) {
    // Counts that fell due with no new drop are written here.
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
        // The session is looked up for each event, because a Close removes it; the events after
        // that are skipped.
        FiasSession* session = sessions_.Find(connection);
        if (!session)
            return;
        const bool holder = sessions_.IsHolder(connection);
        switch (e.EventKind) {
        case FiasLinkEvent::Kind::Send:
            SendRecord(connection, e.Text);
            break;
        case FiasLinkEvent::Kind::Alive:
            // When a candidate turns alive, the transport's promotion events are handled first, so
            // the replaced holder is told lost before the sessions swap.
            if (!holder) {
                // It has done the handshake: it takes the link, and the
                // one it replaces is told lost first.
                Handle(transport_->Promote(connection, now), now);
                sessions_.Promote(connection);
            }
            StateLine("FIAS link alive", "FIAS链路已连通");
            // A working link resets the transport's retry backoff and the failure count that the
            // status bar shows.
            transport_->ResetRetry();
            failedTries_ = 0;
            break;
        case FiasLinkEvent::Kind::Lost:
            // lost keeps a Close that follows in the same batch from being told as ended by the
            // PMS.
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
            sessions_.Remove(connection);
            // Stopping, nothing is tried again.
            if (!stopping_)
                Handle(notes, now);
            break;
        }
        case FiasLinkEvent::Kind::KeyRecord:
            // A candidate's key records are not served; only the holder's are.
            if (holder && !MaySend()) {
                log_.WriteLog("FIAS key record not served, this desk does not hold the lease: " +
                              e.Record.Text());
                break;
            }
            if (holder)
                SendAnswers(service_->Serve(e.Record, e.Fault, now, connection, session->Peer));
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
        const FiasSession* holder = sessions_.Holder();
        // An answer goes only to the holder connection that asked, and only while that link is
        // alive. Otherwise it is logged.
        if (!holder || holder->Id != answer.Connection)
            log_.WriteLog("FIAS answer not sent: the link that asked is gone: " + text);
        else if (holder->Link->GetState() != FiasLink::State::Alive)
            log_.WriteLog("FIAS answer not sent, the link is not alive: " + text);
        else
            SendRecord(answer.Connection, text);
    }
}

void FiasLinkRunner::SendRecord(std::uint64_t connection, const std::string& text) {
    // Answers keep to what the code page holds; a record that still does
    // not convert or frame is logged instead of sent.
    const auto bytes = codePage_->FromUtf8(text);
    // FiasFramed gives an empty string when a record cannot be framed, so an empty result stands
    // for both a conversion failure and a framing failure.
    const std::string framed = bytes ? FiasFramed(*bytes) : std::string();
    if (framed.empty()) {
        log_.WriteLog("FIAS record cannot go out in " + codePage_->Name() + ": " + text);
        return;
    }
    // The lease is checked after conversion, so a record that cannot be converted is logged as
    // such even without the lease.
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
        sink->AddLine(FormatDateTime("yyyy-mm-dd hh:nn:ss", cards_.Clock.Now()) + " " +
                      ChineseNetErrors(shown));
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
    // Disconnected, and any value outside the enum, both give "disconnected".
    return "disconnected";
}

FiasLinkRunner::Standing FiasLinkRunner::StateNow() const {
    // Copied under the mutex, so other threads read State and Since as a pair.
    std::lock_guard lock(standingMutex_);
    return standing_;
}

void FiasLinkRunner::ShowState() {
    FiasLinkState now = FiasLinkState::Disconnected;
    const FiasSession* holder = sessions_.Holder();
    // Waiting covers listening, and a holder whose handshake is not done. A connecting transport
    // with no holder counts as disconnected.
    if (holder && holder->Link->GetState() == FiasLink::State::Alive)
        now = FiasLinkState::Connected;
    else if (transport_ && (transport_->IsListening() || holder))
        now = FiasLinkState::Waiting;
    alive_ = now == FiasLinkState::Connected;
    TDateTime since = 0;
    {
        std::lock_guard lock(standingMutex_);
        // Since changes only when the state changes, so repeated calls keep the time the state
        // began.
        if (now != standing_.State)
            standing_ = {now, cards_.Clock.Now()};
        since = standing_.Since;
    }
    const std::string state = now == FiasLinkState::Connected ? "已连接"
                              : now == FiasLinkState::Waiting ? "等待PMS"
                                                              : "未连接";
    // The sink hears only a change of the shown word or of the failure count.
    if (state == shownState_ && failedTries_ == shownTries_)
        return;
    shownState_ = state;
    shownTries_ = failedTries_;
    if (MessageSink* sink = sink_)
        sink->LinkState({state, now == FiasLinkState::Connected, since, failedTries_});
}

} // namespace keyvane
