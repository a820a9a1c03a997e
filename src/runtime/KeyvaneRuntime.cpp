#include "runtime/KeyvaneRuntime.h"

#include "common/AppPaths.h"
#include "common/DeskMetrics.h"
#include "common/OpenFiles.h"
#include "desk/CardService.h"
#include "desk/DeskLink.h"
#include "desk/EncoderDirectory.h"
#include "desk/RoomMap.h"
#include "device/CardOperations.h"
#include "device/Keyvane.h"
#include "encoder/EncoderLibrary.h"
#include "fias/FiasLinkRunner.h"
#include "fias/FiasOptions.h"
#include "fias/LinkLease.h"
#include "http/HttpApi.h"
#include "http/HttpLayer.h"
#include "http/HttpOptions.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"
#include "records/Retention.h"
#include "runtime/OptionSections.h"
#include "settings/DoorlockSection.h"
#include "settings/IniFile.h"
#include "settings/Option.h"
#include "settings/SettingsCheck.h"
#include "settings/SysOption.h"
#include "xml/DoorlockServer.h"

#include <unistd.h>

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
LinkDesk ThisDesk(const FiasOptions& options, std::int32_t encoderId, const std::string& iniPath,
                  std::int32_t portNo) {
    LinkDesk desk;
    desk.EncoderId = encoderId;
    desk.Name = options.DeskName.empty() ? HostName() : options.DeskName;
    const std::string& address = options.DeskAddress;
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

// The desks' registry as the encoder directory asks it: the registered
// desk of an encoder the settings do not name.
EncoderDirectory::Registry RegistryRoutes(const LinkLease& lease, TLogFile& log) {
    return
        [&lease, &log](std::int32_t encoderId) -> std::optional<EncoderDirectory::RegisteredDesk> {
            const auto desk = lease.DeskOfEncoder(encoderId);
            if (!desk)
                return std::nullopt;
            const auto address = ReadHostPort(desk->Address);
            if (!address) {
                log.WriteLog("desk " + desk->Name +
                             " registered an unreadable address: " + desk->Address);
                return std::nullopt;
            }
            return EncoderDirectory::RegisteredDesk{desk->Name, *address,
                                                    desk->Unseen < LinkLease::DeskUnseenLimit};
        };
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
    const SettingsReport settings = CheckSettings(IniFile(iniPath), OptionSections());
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
    EncoderDirectory encoders;
    std::optional<RoomMap> fiasRooms;
    HttpOptions httpOptions;
    try {
        fiasOptions = FiasOptions::Load(iniPath);
        encoders = EncoderDirectory::Load(iniPath);
        // The HTTP API maps rooms and finds encoders as the link does.
        httpOptions = HttpOptions::Load(iniPath, home_);
        if (fiasOptions.LinkWanted() || httpOptions.Wanted())
            fiasRooms = RoomMap::Load(home_ + "FiasRooms.csv");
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
    metrics_->AddWay("xml");
    encoders_ = std::make_unique<EncoderDirectory>(encoders);
    deskLink_ = std::make_unique<XmlDeskLink>();
    CardServiceTimes cardTimes;
    cardTimes.LateAfter = std::chrono::milliseconds(fiasOptions.AnswerWithinMs);
    service_ = std::make_unique<CardService>(*context_, *encoders_, *deskLink_, cardTimes);

    // Desks that share the store share the link: one of them holds it, and
    // the encoders of the desks' registry are routed to their desks.
    if (fiasOptions.LinkWanted() && !recordStore.empty()) {
        try {
            lease_ = std::make_unique<LinkLease>(
                recordStore,
                ThisDesk(fiasOptions, encoders.LocalId(), iniPath, sysOption_->DoorlockPortNo));
        } catch (const std::exception& e) {
            logFile_->WriteLog(e.what());
            throw;
        }
        encoders_->RouteByRegistry(RegistryRoutes(*lease_, *logFile_));
    }

    // The ways in: each one entry, started and stopped alike.
    auto server = std::make_unique<DoorlockServer>(*context_, *service_);
    server_ = server.get();
    ways_.push_back(std::move(server));
    if (fiasOptions.LinkWanted()) {
        auto link = std::make_unique<FiasLinkRunner>(fiasOptions, *fiasRooms, *context_, *service_,
                                                     KEYVANE_VERSION);
        if (lease_)
            link->FollowLease(*lease_);
        fias_ = link.get();
        metrics_->AddWay("fias");
        ways_.push_back(std::move(link));
    }
    if (httpOptions.Wanted()) {
        try {
            HttpDeskFacts facts;
            facts.Version = KEYVANE_VERSION;
            facts.UpSince = clock_.Now();
            facts.StoreKind = recordStore.empty() ? "sqlite" : "postgresql";
            if (fiasOptions.LinkWanted())
                facts.LinkRole = fiasOptions.PmsAddress ? "connecting" : "listening";
            facts.Ways = [this] { return WayStates(); };
            facts.Language = fiasOptions.FiasLanguage == FiasTextLanguage::English
                                 ? HttpLanguage::English
                                 : HttpLanguage::Chinese;
            metrics_->AddWay("http");
            ways_.push_back(std::make_unique<HttpLayer>(
                httpOptions, *service_, *fiasRooms, *context_, sysOption_->AllowedClients, facts));
        } catch (const std::exception& e) {
            logFile_->WriteLog(e.what());
            throw;
        }
    }
    keyvane::Doorlock = device_.get();
}

KeyvaneRuntime::~KeyvaneRuntime() {
    // No thread of a way in or of the card service may outlive the device
    // and the store; the lease outlives the link that follows it.
    while (!ways_.empty())
        ways_.pop_back();
    server_ = nullptr;
    fias_ = nullptr;
    lease_.reset();
    service_.reset();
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

std::vector<KeyvaneRuntime::WayFailure> KeyvaneRuntime::StartWays(MessageSink& sink) {
    std::vector<WayFailure> failures;
    for (const auto& way : ways_) {
        try {
            way->Start(sink);
        } catch (const std::exception& e) {
            // The XML port has logged its own refusal, in its own words.
            if (way.get() != server_)
                logFile_->WriteLog(e.what());
            failures.push_back({way->Name(), std::current_exception()});
        }
    }
    return failures;
}

void KeyvaneRuntime::StartServer(MessageSink& sink) {
    const std::vector<WayFailure> failures = StartWays(sink);
    if (!failures.empty())
        std::rethrow_exception(failures.front().Error);
}

void KeyvaneRuntime::StopServer(MessageSink& sink) {
    // One deadline for all: every way stops taking requests first, then one
    // wait; the PMS hears LE once the card in the encoder has its answer.
    const auto deadline = std::chrono::steady_clock::now() + DoorlockServer::DefaultStopWait;
    service_->RefuseNew();
    for (const auto& way : ways_)
        way->BeginStop(deadline);
    // Waited for in the reverse of their start, so that the XML port's stop
    // line, the server's last word, comes last.
    bool ended = true;
    for (auto way = ways_.rbegin(); way != ways_.rend(); ++way)
        ended = (*way)->FinishStop(sink, deadline) && ended;
    if (!ended)
        throw ServerError("Terminate Thread Timeout");
}

void KeyvaneRuntime::ExitIfConnectionsHang(int status) {
    bool ended = true;
    for (const auto& way : ways_)
        ended = way->WaitForRequests(std::chrono::seconds(1)) && ended;
    if (ended)
        return;
    std::fflush(nullptr);
    std::_Exit(status);
}

std::vector<WayState> KeyvaneRuntime::WayStates() const {
    std::vector<WayState> states;
    for (const auto& way : ways_)
        states.push_back(way->State());
    return states;
}

TBaseDoorlock* KeyvaneRuntime::Doorlock() const {
    return device_.get();
}

} // namespace keyvane
