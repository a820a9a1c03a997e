#pragma once

#include "fias/FiasLink.h"
#include "fias/FiasOptions.h"
#include "fias/FiasRooms.h"
#include "fias/FiasTransport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace keyvane {

struct CardContext;
class FiasCodePage;
class FiasFramer;
class FiasKeyService;
class LinkLease;
class MessageSink;
class TLogFile;
class WakeEvent;

// The FIAS link to the PMS, run by a thread of its own: the connection
// (FiasTransport), the records cut out of it and converted from the code
// page, the link protocol (FiasLink), and the key records served
// (FiasKeyService). Every record in and out is one line of the operation
// log; the link's changes of state (connected, alive, lost, retrying) are
// log lines and lines for the sink, which the link's thread calls.
class FiasLinkRunner {
  public:
    // `version` is LD's V#. Throws FiasCodePageError for a code page that
    // cannot serve (FiasOptions::Load has refused those already).
    FiasLinkRunner(const FiasOptions& options, FiasRooms rooms, const CardContext& cards,
                   std::string version, FiasLinkTimes linkTimes = {},
                   FiasTransportTimes transportTimes = {});
    // Stops a link still running and waits for its requests.
    ~FiasLinkRunner();
    FiasLinkRunner(const FiasLinkRunner&) = delete;
    FiasLinkRunner& operator=(const FiasLinkRunner&) = delete;

    // A desk of the registry that has not registered for this long is not
    // asked: its key records get RY at once.
    static constexpr std::chrono::seconds DeskUnseenLimit{30};

    // Several desks on one link: the link is made only while this desk
    // holds `lease` and dropped, without a word to the PMS, once it does
    // not; nothing goes to the PMS and no card starts for the link while
    // the lease is in doubt. Encoders of the desks' registry are routed to
    // their desks. Before Start; `lease` outlives the runner.
    void FollowLease(LinkLease& lease);

    // Listens (ListenPort) or begins connecting (PmsAddress) and starts the
    // link's thread. Throws FiasLinkError when the port cannot be had.
    void Start(MessageSink& sink);
    // Sends LE, waits for the PMS's LE (2 s at most), closes and ends the
    // thread; requests still running get `wait` to end. False when one has
    // not (stuck in this desk's encoder).
    bool Stop(std::chrono::milliseconds wait);
    // After a Stop that returned false: whether they have ended within `wait`.
    bool WaitForRequests(std::chrono::milliseconds wait);

    bool Running() const { return thread_.joinable(); }
    // The port listened on; 0 when connecting or not started.
    std::uint16_t ListeningPort() const;

  private:
    using Time = std::chrono::steady_clock::time_point;

    void Run();
    void Handle(const std::vector<FiasLinkEvent>& events, Time now);
    void Handle(const std::vector<FiasTransportEvent>& events, Time now);
    void Received(std::string_view bytes, Time now);
    void SendRecord(const std::string& text);
    void SendAnswers(const std::vector<FiasRecord>& answers);
    void StateLine(const std::string& line);
    void MakeTransport();
    // The lease's word at each turn of the link's thread; true while it is
    // in doubt and the link waits.
    bool FollowLeaseTurn(Time now);
    bool MaySend() const;

    const FiasOptions options_;
    const FiasRooms rooms_;
    const CardContext& cards_;
    TLogFile& log_;
    const FiasTransportTimes transportTimes_;
    std::unique_ptr<FiasCodePage> codePage_;
    std::unique_ptr<WakeEvent> wake_;
    std::unique_ptr<FiasKeyService> service_;
    FiasLink link_;
    std::optional<FiasTransport> transport_;
    std::unique_ptr<FiasFramer> framer_;
    std::atomic<MessageSink*> sink_{nullptr};
    std::uint16_t listeningPort_ = 0;
    std::atomic<bool> stopRequested_{false};
    bool stopping_ = false;
    LinkLease* lease_ = nullptr;
    std::int64_t linkFence_ = 0; // the take-over the link was made under
    std::thread thread_;
};

} // namespace keyvane
