#include "fias/FiasLinkRunner.h"

#include "common/TcpSocket.h"
#include "common/TextConvert.h"
#include "common/WakeEvent.h"
#include "device/CardOperations.h"
#include "fias/FiasCodePage.h"
#include "fias/FiasFramer.h"
#include "fias/FiasKeyRequest.h"
#include "fias/FiasKeyService.h"
#include "server/MessageSink.h"
#include "store/LogFile.h"
#include "store/shared/LinkLease.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace keyvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::optional<SteadyClock::time_point> Earliest(std::optional<SteadyClock::time_point> a,
                                                std::optional<SteadyClock::time_point> b) {
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

} // namespace

FiasLinkRunner::FiasLinkRunner(const FiasOptions& options, FiasRooms rooms,
                               const CardContext& cards, std::string version,
                               FiasLinkTimes linkTimes, FiasTransportTimes transportTimes)
    : options_(options), rooms_(std::move(rooms)), cards_(cards), log_(cards.LogFile),
      transportTimes_(transportTimes), codePage_(std::make_unique<FiasCodePage>(options.CodePage)),
      wake_(std::make_unique<WakeEvent>()),
      service_(std::make_unique<FiasKeyService>(cards, options_, rooms_, *codePage_,
                                                [this] { wake_->Raise(); })),
      link_(cards.Clock, std::move(version), FiasRecordsUsed(), linkTimes),
      framer_(std::make_unique<FiasFramer>()) {}

FiasLinkRunner::~FiasLinkRunner() {
    // Whoever took the lines may be gone already.
    sink_ = nullptr;
    if (thread_.joinable())
        Stop(std::chrono::milliseconds(0));
}

void FiasLinkRunner::Start(MessageSink& sink) {
    if (thread_.joinable())
        return;
    sink_ = &sink;
    stopRequested_ = false;
    stopping_ = false;
    if (lease_)
        lease_->Start([this](const std::string& line) { StateLine(line); },
                      [this] { wake_->Raise(); });
    else
        MakeTransport();
    thread_ = std::thread([this] { Run(); });
}

void FiasLinkRunner::MakeTransport() {
    if (options_.ListenPort) {
        transport_.emplace(FiasTransport::Listening(*options_.ListenPort));
        listeningPort_ = transport_->ListeningPort();
    } else {
        transport_.emplace(FiasTransport::Connecting(*options_.PmsAddress, transportTimes_));
    }
    StateLine(options_.ListenPort
                  ? "FIAS link: waiting for the PMS on port " + std::to_string(listeningPort_)
                  : "FIAS link: connecting to the PMS at " + options_.PmsAddress->Text());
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
        StateLine("FIAS link dropped: this desk does not hold the lease");
        transport_.reset();
        for (const FiasLinkEvent& event : link_.Disconnected(now))
            if (event.EventKind == FiasLinkEvent::Kind::Log)
                log_.WriteLog(event.Text);
    }
    if (!transport_ && standing == LinkLease::Standing::Hold && !stopping_) {
        linkFence_ = fence;
        try {
            MakeTransport();
        } catch (const std::exception& e) {
            // Held without a link, it would keep every other desk from one.
            StateLine(e.what());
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

bool FiasLinkRunner::Stop(std::chrono::milliseconds wait) {
    if (thread_.joinable()) {
        stopRequested_ = true;
        wake_->Raise();
        thread_.join();
        // On the stopping thread, so that a window shows it before its own stop line.
        StateLine("FIAS link stopped");
    }
    // After the PMS has heard LE: the next desk's link comes after this one.
    if (lease_)
        lease_->Stop();
    return service_->Stop(wait);
}

bool FiasLinkRunner::WaitForRequests(std::chrono::milliseconds wait) {
    return service_->Stop(wait);
}

void FiasLinkRunner::Run() {
    for (;;) {
        Time now = SteadyClock::now();
        if (stopRequested_ && !stopping_) {
            stopping_ = true;
            Handle(link_.Stop(now), now);
        }
        if (stopping_ && link_.GetState() == FiasLink::State::Disconnected)
            break;

        // In doubt, nothing is read, sent or started until the lease's word
        // comes (it wakes this thread); requests wait in the socket.
        const bool waiting = lease_ && FollowLeaseTurn(now);
        const bool linked = transport_ && !waiting;
        std::vector<pollfd> fds;
        if (linked)
            fds = transport_->PollFds();
        fds.push_back({wake_->Fd(), POLLIN, 0});
        auto deadline = Earliest(link_.NextDeadline(), service_->NextDeadline());
        if (linked)
            deadline = Earliest(deadline, transport_->NextDeadline());
        if (waiting) // the doubt also ends when the store does not answer
            deadline = now + std::chrono::milliseconds(250);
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
            continue;
        }
        Handle(transport_->Process(fds, now), now);
        Handle(link_.Tick(now), now);
        SendAnswers(service_->Collect(now));
    }
    transport_.reset();
}

void FiasLinkRunner::Handle(const std::vector<FiasTransportEvent>& events, Time now) {
    for (const FiasTransportEvent& e : events) {
        switch (e.EventKind) {
        case FiasTransportEvent::Kind::Connected:
            StateLine(options_.ListenPort ? "FIAS link: the PMS connected from " + e.Text
                                          : "FIAS link: connected to the PMS at " + e.Text);
            framer_ = std::make_unique<FiasFramer>();
            Handle(link_.Connected(now), now);
            break;
        case FiasTransportEvent::Kind::Received:
            Received(e.Text, now);
            break;
        case FiasTransportEvent::Kind::Closed:
            if (link_.GetState() != FiasLink::State::Disconnected)
                StateLine("FIAS link lost: " + e.Text);
            // The transport's own reason is the one told; the link's is not.
            for (const FiasLinkEvent& event : link_.Disconnected(now))
                if (event.EventKind == FiasLinkEvent::Kind::Log)
                    log_.WriteLog(event.Text);
            break;
        case FiasTransportEvent::Kind::Note:
            StateLine(e.Text);
            break;
        }
    }
}

void FiasLinkRunner::Received(std::string_view bytes, Time now) {
    for (const FiasFrame& frame : framer_->Feed(bytes)) {
        if (frame.FrameKind == FiasFrame::Kind::Dropped) {
            log_.WriteLog(frame.Bytes);
            continue;
        }
        // Converted before it is read: a trail byte of a double-byte code
        // page may be "|".
        if (const auto text = codePage_->ToUtf8(frame.Bytes)) {
            log_.WriteLog("FIAS in: " + ShowControlBytes(*text));
            Handle(link_.Received(*text, now), now);
        } else {
            log_.WriteLog("FIAS in: " + ShowControlBytes(AsciiOnly(frame.Bytes)));
            Handle(link_.ReceivedUnconvertible(frame.Bytes, now), now);
        }
    }
}

void FiasLinkRunner::Handle(const std::vector<FiasLinkEvent>& events, Time now) {
    bool lost = false;
    for (const FiasLinkEvent& e : events) {
        switch (e.EventKind) {
        case FiasLinkEvent::Kind::Send:
            SendRecord(e.Text);
            break;
        case FiasLinkEvent::Kind::Alive:
            StateLine("FIAS link alive");
            transport_->ResetRetry();
            break;
        case FiasLinkEvent::Kind::Lost:
            lost = true;
            StateLine("FIAS link lost: " + e.Text);
            break;
        case FiasLinkEvent::Kind::Close:
            if (!lost && !stopping_)
                StateLine("FIAS link ended by the PMS");
            // Stopping, nothing is tried again.
            if (!transport_)
                break;
            if (const auto notes = transport_->Close(now); !stopping_)
                Handle(notes, now);
            break;
        case FiasLinkEvent::Kind::KeyRecord:
            if (!MaySend()) {
                log_.WriteLog("FIAS key record not served, this desk does not hold the lease: " +
                              ShowControlBytes(e.Record.Text()));
                break;
            }
            SendAnswers(service_->Serve(e.Record, e.Unreadable, now));
            break;
        case FiasLinkEvent::Kind::Log:
            log_.WriteLog(e.Text);
            break;
        }
    }
}

void FiasLinkRunner::SendAnswers(const std::vector<FiasRecord>& answers) {
    for (const FiasRecord& answer : answers) {
        if (link_.GetState() == FiasLink::State::Alive)
            SendRecord(answer.Text());
        else
            log_.WriteLog("FIAS answer not sent, the link is not alive: " +
                          ShowControlBytes(answer.Text()));
    }
}

void FiasLinkRunner::SendRecord(const std::string& text) {
    // Answers keep to what the code page holds; a record that still does
    // not convert or frame is logged instead of sent.
    const auto bytes = codePage_->FromUtf8(text);
    const std::string framed = bytes ? FiasFramed(*bytes) : std::string();
    if (framed.empty()) {
        log_.WriteLog("FIAS record cannot go out in " + codePage_->Name() + ": " +
                      ShowControlBytes(text));
        return;
    }
    if (!transport_ || !MaySend()) {
        log_.WriteLog("FIAS record not sent, this desk does not hold the lease: " +
                      ShowControlBytes(text));
        return;
    }
    log_.WriteLog("FIAS out: " + ShowControlBytes(text));
    transport_->Send(framed);
}

void FiasLinkRunner::StateLine(const std::string& line) {
    log_.WriteLog(line);
    if (MessageSink* sink = sink_)
        sink->AddLine(line);
}

std::uint16_t FiasLinkRunner::ListeningPort() const {
    return listeningPort_;
}

} // namespace keyvane
