#include "runtime/KeyvaneRuntime.h"

#include "common/AppPaths.h"
#include "common/DeskMetrics.h"
#include "common/OpenFiles.h"
#include "device/CardOperations.h"
#include "device/Keyvane.h"
#include "encoder/EncoderLibrary.h"
#include "fias/FiasLinkRunner.h"
#include "fias/FiasOptions.h"
#include "fias/FiasRooms.h"
#include "fias/LinkLease.h"
#include "http/HttpApi.h"
#include "http/HttpLayer.h"
#include "http/HttpOptions.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"
#include "records/Retention.h"
#include "settings/DoorlockSection.h"
#include "settings/IniFile.h"
#include "settings/Option.h"
#include "settings/SettingsCheck.h"
#include "settings/SysOption.h"
#include "xml/DoorlockServer.h"

#include <unistd.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace keyvane {
namespace {

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

// This desk as the desks' registry shows it: [FiasOption] DeskName (this
// host's name) and DeskAddress, where the others reach its door-lock port
// (this host's name and DoorlockPortNo).
LinkDesk ThisDesk(const std::string& iniPath, std::int32_t encoderId, std::int32_t portNo) {
    const IniFile ini(iniPath);
    LinkDesk desk;
    desk.EncoderId = encoderId;
    desk.Name = ini.ReadString("FiasOption", "DeskName", "");
    if (desk.Name.empty())
        desk.Name = HostName();
    const std::string address = ini.ReadString("FiasOption", "DeskAddress", "");
    if (address.empty()) {
        desk.Address = FiasAddress{HostName(), static_cast<std::uint16_t>(portNo)}.Text();
    } else if (const auto read = ReadFiasAddress(address)) {
        desk.Address = read->Text();
    } else {
        throw FiasOptionsError("[FiasOption] DeskAddress=" + address + " in " + iniPath +
                               " is not host:port");
    }
    return desk;
}

} // namespace

KeyvaneRuntime::KeyvaneRuntime(const std::string& homeDirectory, EncoderLibrary& encoder,
                               const keyvane::Clock& clock)
    : home_(WithTrailingSeparator(homeDirectory)), clock_(clock), encoder_(encoder) {
    RaiseOpenFileLimit();
    const std::string iniPath = home_ + "Option.ini";
    doorlockOption_ = std::make_unique<TOption>(iniPath);
    doorlockOption_->Load();
    logFile_ = std::make_unique<TLogFile>(TLogFile::FileNameFor(home_, clock_.Now()), clock_);
    sysOption_ = std::make_unique<TSysOption>(iniPath);
    sysOption_->Load();
    if (sysOption_->LogReserveMiB)
        logFile_->SetReserve(static_cast<std::uint64_t>(*sysOption_->LogReserveMiB) << 20);
    // A value that reads as something else stops start-up, naming its key;
    // a file whose shape hides a setting is said, in the log and to the operator.
    const SettingsReport settings = CheckSettings(IniFile(iniPath));
    for (const std::string& warning : settings.Warnings) {
        logFile_->WriteLog(warning);
        std::fprintf(stderr, "keyvane: %s\n", warning.c_str());
    }
    if (!settings.Problems.empty()) {
        std::string problems;
        for (const std::string& problem : settings.Problems) {
            logFile_->WriteLog(problem);
            problems += (problems.empty() ? "" : "\n") + problem;
        }
        throw std::runtime_error(problems);
    }
    // Settings for a link that do not read stop start-up before anything is opened.
    FiasOptions fiasOptions;
    std::optional<FiasRooms> fiasRooms;
    HttpOptions httpOptions;
    try {
        fiasOptions = FiasOptions::Load(iniPath);
        // The HTTP API maps rooms and finds encoders as the link does.
        httpOptions = HttpOptions::Load(iniPath, home_);
        if (fiasOptions.LinkWanted() || httpOptions.Wanted())
            fiasRooms = FiasRooms::Load(home_ + "FiasRooms.csv");
    } catch (const std::exception& e) {
        logFile_->WriteLog(e.what());
        throw;
    }
    // Client.db beside the program, or the PostgreSQL store that desks share;
    // a RecordStore that names a password ends the start here.
    const std::string recordStore = DoorlockSection::Read(iniPath).RecordStore;
    recordManager_ = TDoorlockRecordManager::Open(*logFile_, home_, recordStore);
    // A card that an earlier run may have written without its number.
    recordManager_->ReportOpenIntents(clock_.Now());
    retention_ =
        std::make_unique<Retention>(sysOption_->RetentionDays, *logFile_, *recordManager_, clock_);

    // The binding's own lines (a restarted Wine host) go to the log from now on.
    encoder.SetReporter([log = logFile_.get()](const std::string& line) { log->WriteLog(line); });
    for (const std::string& line : encoder.StartLines())
        logFile_->WriteLog(line);
    gate_ = std::make_unique<OperationGate>();
    device_ = std::make_unique<TKeyvane>(encoder, *doorlockOption_, *logFile_, clock_);
    device_->Open();

    metrics_ = std::make_unique<DeskMetrics>();
    context_ = std::make_unique<CardContext>(CardContext{
        *sysOption_, device_.get(), *recordManager_, *logFile_, clock_, *gate_, metrics_.get()});
    server_ = std::make_unique<DoorlockServer>(*context_);
    if (httpOptions.Wanted()) {
        try {
            HttpDeskFacts facts;
            facts.Version = KEYVANE_VERSION;
            facts.UpSince = clock_.Now();
            facts.StoreKind = recordStore.empty() ? "sqlite" : "postgresql";
            if (fiasOptions.LinkWanted()) {
                facts.LinkRole = fiasOptions.PmsAddress ? "connecting" : "listening";
                facts.LinkState = [this] {
                    if (!fias_)
                        return HttpLinkState{"disconnected", clock_.Now()};
                    const FiasLinkRunner::Standing now = fias_->StateNow();
                    return HttpLinkState{FiasLinkStateName(now.State), now.Since};
                };
            }
            http_ = std::make_unique<HttpLayer>(httpOptions, fiasOptions, *fiasRooms, *context_,
                                                sysOption_->AllowedClients, facts);
        } catch (const std::exception& e) {
            logFile_->WriteLog(e.what());
            throw;
        }
    }
    if (fiasOptions.LinkWanted())
        fias_ = std::make_unique<FiasLinkRunner>(fiasOptions, std::move(*fiasRooms), *context_,
                                                 KEYVANE_VERSION);
    // Desks that share the store share the link: one of them holds it.
    if (fias_ && !recordStore.empty()) {
        try {
            lease_ = std::make_unique<LinkLease>(
                recordStore, ThisDesk(iniPath, fiasOptions.EncoderId, sysOption_->DoorlockPortNo));
        } catch (const std::exception& e) {
            logFile_->WriteLog(e.what());
            throw;
        }
        fias_->FollowLease(*lease_);
    }
    keyvane::Doorlock = device_.get();
}

KeyvaneRuntime::~KeyvaneRuntime() {
    // No thread of the link, the API or the server may outlive the device
    // and the store.
    http_.reset();
    fias_.reset();
    lease_.reset();
    server_.reset();
    try {
        device_->Close();
    } catch (...) {
        // The device is freed all the same.
    }
    // The device goes now; a Doorlock left pointing at it would dangle.
    if (keyvane::Doorlock == device_.get())
        keyvane::Doorlock = nullptr;
    device_.reset();
    retention_.reset();
    recordManager_.reset();
    encoder_.SetReporter({}); // the encoder outlives the log
    logFile_.reset();
}

void KeyvaneRuntime::StartServer(MessageSink& sink) {
    std::exception_ptr serverError;
    try {
        server_->StartServer(sink);
    } catch (...) {
        serverError = std::current_exception();
    }
    StartLink(sink);
    if (serverError)
        std::rethrow_exception(serverError);
}

void KeyvaneRuntime::StartLink(MessageSink& sink) {
    // The API starts even when the link cannot; the first error is thrown.
    std::exception_ptr error;
    if (fias_) {
        try {
            fias_->Start(sink);
        } catch (const std::exception& e) {
            logFile_->WriteLog(e.what());
            error = std::current_exception();
        }
    }
    if (http_) {
        try {
            http_->Start(sink);
        } catch (const std::exception& e) {
            logFile_->WriteLog(e.what());
            if (!error)
                error = std::current_exception();
        }
    }
    if (error)
        std::rethrow_exception(error);
}

void KeyvaneRuntime::StopServer(MessageSink& sink) {
    // One deadline for all: every gate closed first (the API's clients get
    // 503, the link's key records RY), then one wait; the PMS hears LE once
    // the card in the encoder has its answer.
    const auto deadline = std::chrono::steady_clock::now() + DoorlockServer::DefaultStopWait;
    if (http_)
        http_->BeginStop();
    if (fias_)
        fias_->BeginStop(deadline);
    server_->BeginStop();
    const bool fiasEnded = !fias_ || fias_->FinishStop(deadline);
    server_->FinishStop(sink, deadline);
    const bool httpEnded = !http_ || http_->Stop(deadline, sink);
    if (!fiasEnded || !httpEnded)
        throw ServerError("Terminate Thread Timeout");
}

void KeyvaneRuntime::ExitIfConnectionsHang(int status) {
    if (server_->WaitForConnections(std::chrono::seconds(1)) &&
        (!fias_ || fias_->WaitForRequests(std::chrono::seconds(1))) &&
        (!http_ || http_->WaitForRequests(std::chrono::seconds(1))))
        return;
    std::fflush(nullptr);
    std::_Exit(status);
}

TBaseDoorlock* KeyvaneRuntime::Doorlock() const {
    return device_.get();
}

} // namespace keyvane
