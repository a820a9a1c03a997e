#pragma once

#include "common/DateTime.h"
#include "desk/WayIn.h"
#include "fias/FiasFramer.h"
#include "fias/FiasLeaseFollower.h"
#include "fias/FiasLink.h"
#include "fias/FiasOptions.h"
#include "desk/RoomMap.h"
#include "fias/FiasSessions.h"
#include "fias/FiasTransport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace keyvane {

struct CardContext;
class CardService;
struct FiasAnswerOut;
class FiasCodePage;
class FiasKeyService;
class LineThrottle;
class LinkLease;
class MessageSink;
class TLogFile;
class WakeEvent;

// The link's state as the window's status bar shows it: connected (alive
// with the PMS), waiting (listening, or connected before the handshake
// is done) or disconnected.
enum class FiasLinkState { Disconnected, Waiting, Connected };
// "disconnected", "waiting" or "connected".
const char* FiasLinkStateName(FiasLinkState state);

// The FIAS link to the PMS, run by a thread of its own: the connection
// (FiasTransport), the records cut out of it and converted from the code
// page, the link protocol (FiasLink), and the key records served
// (FiasKeyService). Every record in and out is one line of the operation
// log; the link's changes of state (connected, alive, lost, retrying) are
// log lines, and lines with the time for the sink, which the link's thread
// calls; a failure that keeps coming is told to the sink once and then
// once every ten minutes with a count. The sink also hears the link's
// state in a word: 已连接, 未连接 or 等待PMS.
//
// Listening, only the peers of PmsAllowed (or, without it, AllowedClients)
// are let in, and a new connection takes the link from the one that holds
// it only once it has done the handshake. An answer goes out only on the
// connection whose request it answers.
class FiasLinkRunner : public WayIn {
  public:
    // `version` is LD's V#. Throws FiasCodePageError for a code page that
    // cannot serve (FiasOptions::Load has refused those already).
    // The link's key records become orders of `service`.
    FiasLinkRunner(const FiasOptions& options, RoomMap rooms, const CardContext& cards,
                   CardService& service, std::string version, FiasLinkTimes linkTimes = {},
                   FiasTransportTimes transportTimes = {});
    // Stops a link still running and waits for its requests.
    ~FiasLinkRunner() override;
    FiasLinkRunner(const FiasLinkRunner&) = delete;
    FiasLinkRunner& operator=(const FiasLinkRunner&) = delete;

    // Several desks on one link: the link follows `lease` as
    // FiasLeaseFollower decides: it is made only while this desk holds the
    // lease and dropped, without a word to the PMS, once it does not;
    // nothing goes to the PMS and no card starts for the link while the
    // lease is in doubt, and a card the link ordered is written only while
    // this desk still holds it. Before Start; `lease` outlives the runner.
    void FollowLease(LinkLease& lease, FiasLeaseFollowerTimes times = {});

    std::string Name() const override { return "fias"; }
    // Listens (ListenPort) or begins connecting (PmsAddress) and starts the
    // link's thread. Throws FiasLinkError when the port cannot be had.
    void Start(MessageSink& sink) override;
    // The first half of a stop, which returns at once: new key records are
    // answered RY; the requests running get their answers; then LE, and
    // the PMS's LE is waited for (2 s at most); all by `deadline`.
    void BeginStop(std::chrono::steady_clock::time_point deadline) override;
    // The second half: waits until `deadline` for the link's thread and
    // its requests. False when a request has not ended (stuck in this
    // desk's encoder).
    bool FinishStop(std::chrono::steady_clock::time_point deadline);
    bool FinishStop(MessageSink& sink, std::chrono::steady_clock::time_point deadline) override;
    // Both halves, `wait` from now.
    bool Stop(std::chrono::milliseconds wait);
    // After a stop that returned false: whether they have ended within `wait`.
    bool WaitForRequests(std::chrono::milliseconds wait) override;
    WayState State() const override;
    // Whether the link is alive with the PMS (handshake done); any thread.
    bool Alive() const { return alive_; }
    // The state, and when (local, from the clock) it was entered: at
    // construction, as disconnected. Any thread.
    struct Standing {
        FiasLinkState State = FiasLinkState::Disconnected;
        TDateTime Since = 0;
    };
    Standing StateNow() const;

  private:
    using Time = std::chrono::steady_clock::time_point;

    void Run();
    void Handle(const std::vector<FiasLinkEvent>& events, std::uint64_t connection, Time now);
    void Handle(const std::vector<FiasTransportEvent>& events, Time now);
    void Connected(const FiasTransportEvent& e, Time now);
    void Closed(const FiasTransportEvent& e, Time now);
    // `why`: the TLS handshake's refusal; empty for a peer not in the list.
    void Refused(const std::string& address, const std::string& why, Time now);
    void Received(FiasSession& session, std::string_view bytes, Time now);
    void Dropped(const std::string& line, Time now);
    void FlushDropped(Time now);
    void DroppedCount(std::uint64_t records);
    void SendRecord(std::uint64_t connection, const std::string& text);
    void SendAnswers(const std::vector<FiasAnswerOut>& answers);
    // `line` to the log, `shown` with the time to the sink.
    void StateLine(const std::string& line, const std::string& shown);
    void ShowState();
    void MakeTransport();
    // The lease's word at each turn of the link's thread, done; true while
    // it is in doubt and the link waits.
    bool FollowLeaseTurn(Time now);
    void DropLink(Time now);
    bool MaySend() const;

    const FiasOptions options_;
    const RoomMap rooms_;
    const CardContext& cards_;
    TLogFile& log_;
    const std::string version_;
    const FiasLinkTimes linkTimes_;
    const FiasTransportTimes transportTimes_;
    std::unique_ptr<FiasCodePage> codePage_;
    std::unique_ptr<WakeEvent> wake_;
    // Raised once a stop is asked for; ends a connection attempt.
    std::unique_ptr<WakeEvent> stopEvent_;
    std::unique_ptr<FiasKeyService> service_;
    std::optional<FiasTransport> transport_;
    FiasSessions sessions_;
    std::atomic<MessageSink*> sink_{nullptr};
    std::string shownState_;
    int shownTries_ = 0;
    int failedTries_ = 0; // connection attempts failed since the link was last up
    std::atomic<bool> alive_{false};
    mutable std::mutex standingMutex_;
    Standing standing_;

    // A failure to connect, told to the sink once and then every ten minutes.
    std::unique_ptr<LineThrottle> repeats_;
    // Refused peers: each logged once a minute, with how many came meanwhile.
    std::unique_ptr<LineThrottle> refused_;
    // Records the framer dropped: one line a second at most.
    std::unique_ptr<LineThrottle> drops_;

    std::atomic<bool> stopRequested_{false};
    Time stopDeadline_{};
    bool stopping_ = false;
    bool linkEnded_ = false; // LE sent, or no link to end
    std::mutex endMutex_;
    std::condition_variable endSignal_;
    bool ended_ = false;
    LinkLease* lease_ = nullptr;
    std::optional<FiasLeaseFollower> follower_;
    std::thread thread_;
};

} // namespace keyvane
