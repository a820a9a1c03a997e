#pragma once

#include "common/Clock.h"
#include "desk/WayIn.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace keyvane {

struct CardContext;
class CardService;
class DeskLink;
class DeskMetrics;
class DoorlockServer;
class EncoderDirectory;
class EncoderLibrary;
class FiasLinkRunner;
class LinkLease;
class MessageSink;
class WayIn;
class OperationGate;
class Retention;
class TBaseDoorlock;
class TDoorlockRecordManager;
class TKeyvane;
class TLogFile;
class TOption;
class TSysOption;

// The start-up and shutdown of the interface server, shared by the window
// program and the daemon. Construction runs start-up in order: the soft
// open-file limit raised to the hard one, door-lock
// settings loaded, the day's log, system settings loaded, the [FiasOption]
// settings and the room file read (when they ask for a link), the record
// store opened and RetentionDays kept (Retention), the encoder device created and opened (its answer is not
// looked at), Doorlock set, the desk's card service made, and the ways in
// that the settings ask for (the XML port always; the FIAS link, the HTTP
// API) made, each an entry of one list. The caller then starts and stops
// them all with StartServer (or StartWays) and StopServer. Destruction runs
// shutdown in order: the ways' threads joined, the card service's, the
// device closed and freed, the record store freed, the log freed.
class KeyvaneRuntime {
  public:
    // `homeDirectory` holds Option.ini, FiasRooms.csv, the logs and
    // Client.db. Settings of [FiasOption] or a room file that do not read
    // throw, naming the setting or the file's line.
    KeyvaneRuntime(const std::string& homeDirectory, EncoderLibrary& encoder,
                   const Clock& clock = SystemClock::Instance());
    ~KeyvaneRuntime();
    KeyvaneRuntime(const KeyvaneRuntime&) = delete;
    KeyvaneRuntime& operator=(const KeyvaneRuntime&) = delete;

    const std::string& HomeDirectory() const { return home_; }
    TOption& DoorlockOption() { return *doorlockOption_; }
    TSysOption& SysOption() { return *sysOption_; }
    TLogFile& LogFile() { return *logFile_; }
    TDoorlockRecordManager& RecordManager() { return *recordManager_; }
    TKeyvane& Device() { return *device_; }
    // The device as the rest of the program calls it (also in the global Doorlock).
    TBaseDoorlock* Doorlock() const;
    OperationGate& Gate() { return *gate_; }
    const CardContext& Context() const { return *context_; }
    DeskMetrics& Metrics() { return *metrics_; }
    CardService& Cards() { return *service_; }
    DoorlockServer& Server() { return *server_; }
    // Whether [FiasOption] asks for a link (PmsAddress or ListenPort).
    bool HasFiasLink() const { return fias_ != nullptr; }

    // A way that did not start, and why.
    struct WayFailure {
        std::string Way;
        std::exception_ptr Error;
    };
    // Starts every way in, in the list's order (the XML port first); each
    // writes its start line, and the link's lines go to `sink` for as long
    // as it runs. A way that cannot start does not keep the others from
    // starting: the failures come back in the list's order.
    std::vector<WayFailure> StartWays(MessageSink& sink);
    // StartWays, then the first failure thrown: the XML port's
    // (ServerError), the link's (FiasLinkError) or the API's
    // (HttpServerError).
    void StartServer(MessageSink& sink);
    // Stops every way in together within one stop wait: all stop taking
    // requests first (the XML port closes its gate, the link answers new
    // key records RY, the API 503), then the one in the encoder finishes
    // and gets its answer, then the PMS hears LE. Throws ServerError("Terminate Thread
    // Timeout") when requests are still being served after the stop wait.
    void StopServer(MessageSink& sink);
    // The ways in, as the status shows them.
    std::vector<WayState> WayStates() const;
    // After a stop that gave up on connections still being served (one
    // stuck in the encoder): freeing the device and the store under them is
    // not safe, and waiting for them may never end. Ends the process with
    // `status` unless they finish within about a second.
    void ExitIfConnectionsHang(int status);
    const keyvane::Clock& Clock() const { return clock_; }

  private:
    // Declared so that, should start-up fail half-way, what was made goes
    // in shutdown order.
    const std::string home_;
    const keyvane::Clock& clock_;
    EncoderLibrary& encoder_;
    std::unique_ptr<TOption> doorlockOption_;
    std::unique_ptr<TSysOption> sysOption_;
    std::unique_ptr<TLogFile> logFile_;
    std::unique_ptr<TDoorlockRecordManager> recordManager_;
    // RetentionDays: old day logs and guests' names go, once a day.
    std::unique_ptr<Retention> retention_;
    std::unique_ptr<OperationGate> gate_;
    // The desk's figures, which every interface counts into.
    std::unique_ptr<DeskMetrics> metrics_;
    std::unique_ptr<TKeyvane> device_;
    std::unique_ptr<CardContext> context_;
    // The encoders this desk serves, and the one service every way orders from.
    std::unique_ptr<EncoderDirectory> encoders_;
    std::unique_ptr<DeskLink> deskLink_;
    std::unique_ptr<CardService> service_;
    // With the shared store, the link's lease among the desks.
    std::unique_ptr<LinkLease> lease_;
    // The ways in, in the order they start; the two that the window and the
    // lease need by name are also here.
    std::vector<std::unique_ptr<WayIn>> ways_;
    DoorlockServer* server_ = nullptr;
    FiasLinkRunner* fias_ = nullptr;
};

} // namespace keyvane
