#include "common/AppPaths.h"
#include "common/WakeEvent.h"
#include "desk/MessageSink.h"
#include "encoder/EncoderLibrary.h"
#include "encoder/ProgramHome.h"
#include "runtime/KeyvaneRuntime.h"
#include "runtime/StartupStop.h"
#include "xml/DoorlockServer.h"

#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

// keyvaned: the door-lock interface server without a window, for machines
// that run it as a service.

namespace {

constexpr int ExitUsage = 64;

constexpr const char* Help = R"(Usage: keyvaned [--home DIR]

Serves the hotel's PMS door-lock requests (issue, read and erase guest
cards) on the TCP port DoorlockPortNo of Option.ini (8886 unless set) on
every IPv4 address, with the card encoder whose libraries stand in the
program's own directory: the lock maker's Windows libraries PRORFL32.dll
and d12c.dll, run under Wine, or else libPRORFL32.so and libd12c.so.
A client that has not sent its whole request within RequestTimeoutMs
(30000 unless set) is closed. Card issues are recorded in Client.db, or,
with RecordStore set, in a PostgreSQL database that several desks share,
reached over IPv4, IPv6 or a Unix socket, with the desk's Outbox.db
holding what waits for it.

Runs in the foreground until SIGINT, SIGTERM or SIGHUP, printing the
server's start and stop lines, then stops in order: requests still waiting
for the encoder are answered as failed at once, the one in the encoder is
finished and answered (for at most 5 seconds, also during start-up). A
second signal ends it at once. As a systemd service of Type=notify it
reports when it accepts connections and when it stops.

When the [FiasOption] section of Option.ini names PmsAddress or ListenPort,
it also keeps a FIAS link to the PMS, over which the PMS asks for keys on
this desk's encoder and on other desks'; the link's lines are printed too.
Settings of that section, or a FiasRooms.csv, that do not read stop it at
start-up with a line naming the setting.

When the [HttpOption] section names Listen (host:port), it also serves
the HTTP API for kiosks and apps there: JSON over HTTPS with the
certificate of CertificateFile and KeyFile, or over plain HTTP on a
loopback address only, to the clients whose tokens `keyvane-client token`
keeps in HttpTokens.ini.

Options:
  --home DIR   directory of Option.ini, the day's log (yyyymmdd.LOG),
               Client.db, Outbox.db and the Wine prefix (default: the
               program's directory; installed under /usr, the service's
               home /var/lib/keyvane)
  --help       this text
  --version    the version
)";

class StdoutSink final : public keyvane::MessageSink {
  public:
    void AddLine(const std::string& line) override {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
};

// SIGINT, SIGTERM and SIGHUP, taken by a thread of their own: the first
// asks for an orderly stop, a second ends the program at once, whatever it
// is doing (a stop that waits on a hung encoder, a start-up that hangs).
class StopSignals {
  public:
    // Before any other thread starts, so that every thread inherits the mask.
    StopSignals() : state_(std::make_shared<State>()) {
        sigemptyset(&state_->Signals);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&state_->Signals, signal);
        pthread_sigmask(SIG_BLOCK, &state_->Signals, nullptr);
        // Left running to the end: it only ever waits for signals.
        std::thread([state = state_] { Take(*state); }).detach();
    }

    void Wait() {
        std::unique_lock lock(state_->Mutex);
        state_->Arrived.wait(lock, [this] { return state_->Count > 0; });
    }
    // Readable once a stop has been asked for.
    int AskedFd() const { return state_->Asked.Fd(); }

  private:
    struct State {
        sigset_t Signals{};
        std::mutex Mutex;
        std::condition_variable Arrived;
        int Count = 0;
        keyvane::WakeEvent Asked; // raised once, open to the end like the thread
    };

    static void Take(State& state) {
        for (;;) {
            int signal = 0;
            if (sigwait(&state.Signals, &signal) != 0)
                continue;
            std::lock_guard lock(state.Mutex);
            if (++state.Count > 1)
                _exit(1);
            state.Asked.Raise();
            state.Arrived.notify_all();
        }
    }

    std::shared_ptr<State> state_;
};

} // namespace

int main(int argc, char** argv) {
    using namespace keyvane;

    std::optional<std::string> homeArgument;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            std::cout << Help;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "keyvaned " << KEYVANE_VERSION << '\n';
            return 0;
        }
        if (arg == "--home" && i + 1 < argc) {
            homeArgument = argv[++i];
        } else if (arg.starts_with("--home=")) {
            homeArgument = std::string(arg.substr(7));
        } else {
            std::cerr << "keyvaned: unknown argument '" << arg << "'\n" << Help;
            return ExitUsage;
        }
    }
    std::error_code ec;
    if (homeArgument &&
        (homeArgument->empty() || !std::filesystem::is_directory(*homeArgument, ec))) {
        std::cerr << "keyvaned: not a directory: " << *homeArgument << '\n';
        return ExitUsage;
    }
    const ProgramHome home = ProgramHome::ForDaemon(ProgramDirectory(), homeArgument.value_or(""));

    StopSignals stop;
    std::signal(SIGPIPE, SIG_IGN);
    // Start-up waits on the encoder (a Wine host coming up, its Open):
    // a stop meanwhile waits for it no longer than a stop while serving.
    std::optional<StartupStop> startup(std::in_place, stop.AskedFd(), "");

    std::unique_ptr<EncoderLibrary> encoder;
    try {
        encoder = EncoderLibrary::Load(home.EncoderDirectory, home.Encoder);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }

    int status = 0;
    try {
        KeyvaneRuntime runtime(home.Directory, *encoder);
        const bool stoppedDuringStartup = startup->StopAsked();
        startup.reset();
        if (stoppedDuringStartup)
            return 0; // in order, after the runtime's shutdown; nothing was served
        StdoutSink sink;
        try {
            runtime.StartServer(sink);
            // Listening already, so whoever waits on `systemctl start` may connect.
            sd_notify(0, "READY=1");
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            return 1; // after the runtime's orderly shutdown
        }
        stop.Wait();
        sd_notify(0, "STOPPING=1");
        try {
            runtime.StopServer(sink);
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            status = 1;
            runtime.ExitIfConnectionsHang(status);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return status;
}
