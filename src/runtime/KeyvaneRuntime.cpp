#include "runtime/KeyvaneRuntime.h"

#include "common/AppPaths.h"
#include "device/CardOperations.h"
#include "device/Keyvane.h"
#include "encoder/EncoderLibrary.h"
#include "fias/FiasLinkRunner.h"
#include "fias/FiasOptions.h"
#include "fias/FiasRooms.h"
#include "server/DoorlockServer.h"
#include "store/DoorlockRecordManager.h"
#include "store/IniFile.h"
#include "store/LogFile.h"
#include "store/Option.h"
#include "store/SysOption.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace keyvane {
namespace {

// Every connection holds a descriptor: the soft limit (1024 by default,
// under systemd too) would shut the PMS out long before the hard one.
void RaiseOpenFileLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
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
    // Settings for a link that do not read stop start-up before anything is opened.
    FiasOptions fiasOptions;
    std::optional<FiasRooms> fiasRooms;
    try {
        fiasOptions = FiasOptions::Load(iniPath);
        if (fiasOptions.LinkWanted())
            fiasRooms = FiasRooms::Load(home_ + "FiasRooms.csv");
    } catch (const std::exception& e) {
        logFile_->WriteLog(e.what());
        throw;
    }
    // Client.db beside the program, or the PostgreSQL store that desks share;
    // a RecordStore that names a password ends the start here.
    const std::string recordStore =
        IniFile(iniPath).ReadString("DoorlockOption", "RecordStore", "");
    recordManager_ = TDoorlockRecordManager::Open(*logFile_, home_, recordStore);

    // The binding's own lines (a restarted Wine host) go to the log from now on.
    encoder.SetReporter([log = logFile_.get()](const std::string& line) { log->WriteLog(line); });
    for (const std::string& line : encoder.StartLines())
        logFile_->WriteLog(line);
    gate_ = std::make_unique<OperationGate>();
    device_ = std::make_unique<TKeyvane>(encoder, *doorlockOption_, *logFile_, clock_);
    device_->Open();

    context_ = std::make_unique<CardContext>(
        CardContext{*sysOption_, device_.get(), *recordManager_, *logFile_, clock_, *gate_});
    server_ = std::make_unique<DoorlockServer>(*context_);
    if (fiasRooms)
        fias_ = std::make_unique<FiasLinkRunner>(fiasOptions, std::move(*fiasRooms), *context_,
                                                 KEYVANE_VERSION);
    keyvane::Doorlock = device_.get();
}

KeyvaneRuntime::~KeyvaneRuntime() {
    // No thread of the link or the server may outlive the device and the store.
    fias_.reset();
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
    if (!fias_)
        return;
    try {
        fias_->Start(sink);
    } catch (const std::exception& e) {
        logFile_->WriteLog(e.what());
        throw;
    }
}

void KeyvaneRuntime::StopServer(MessageSink& sink) {
    // One deadline for both: every gate closed first, then one wait.
    const auto deadline = std::chrono::steady_clock::now() + DoorlockServer::DefaultStopWait;
    if (fias_)
        fias_->BeginStop(deadline);
    server_->BeginStop();
    const bool fiasEnded = !fias_ || fias_->FinishStop(deadline);
    server_->FinishStop(sink, deadline);
    if (!fiasEnded)
        throw ServerError("Terminate Thread Timeout");
}

void KeyvaneRuntime::ExitIfConnectionsHang(int status) {
    if (server_->WaitForConnections(std::chrono::seconds(1)) &&
        (!fias_ || fias_->WaitForRequests(std::chrono::seconds(1))))
        return;
    std::fflush(nullptr);
    std::_Exit(status);
}

TBaseDoorlock* KeyvaneRuntime::Doorlock() const {
    return device_.get();
}

} // namespace keyvane
