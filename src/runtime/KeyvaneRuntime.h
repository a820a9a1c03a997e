#pragma once

#include "common/Clock.h"

#include <memory>
#include <string>

namespace keyvane {

struct CardContext;
class DeskMetrics;
class DoorlockServer;
class EncoderLibrary;
class FiasLinkRunner;
class LinkLease;
class HttpLayer;
class MessageSink;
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
// store opened and RetentionDays kept (Retention), the encoder device created and opened (its
// answer is not looked at), Doorlock set. The caller then starts and stops the XML server and the
// FIAS link with StartServer and StopServer. Destruction runs shutdown in order: the link's and the
// server's threads joined, the device closed and freed, the record store freed, the log freed.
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
    DoorlockServer& Server() { return *server_; }
    // Whether [FiasOption] asks for a link (PmsAddress or ListenPort).
    bool HasFiasLink() const { return fias_ != nullptr; }

    // Starts the XML server, the FIAS link and the HTTP API; writes their
    // start lines. The link and the API start even when the server cannot;
    // the server's error (ServerError), the link's (FiasLinkError) or the
    // API's (HttpServerError) is thrown afterwards.
    void StartServer(MessageSink& sink);
    // The FIAS link and the HTTP API, for a caller that starts the server
    // itself; the link's lines go to `sink` for as long as it runs. Throws
    // FiasLinkError or HttpServerError (the other starts all the same).
    void StartLink(MessageSink& sink);
    // Stops the XML server, the FIAS link and the HTTP API together within
    // one stop wait: all stop taking requests first (the link answers new
    // key records RY, the API 503), then the one in the encoder finishes
    // and gets its answer, then the PMS hears LE. Throws ServerError("Terminate Thread
    // Timeout") when requests are still being served after the stop wait.
    void StopServer(MessageSink& sink);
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
    std::unique_ptr<DoorlockServer> server_;
    // With the shared store, the link's lease among the desks.
    std::unique_ptr<LinkLease> lease_;
    std::unique_ptr<FiasLinkRunner> fias_;
    std::unique_ptr<HttpLayer> http_;
};

} // namespace keyvane
