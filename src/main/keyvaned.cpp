/*
 * Runs the door-lock server without a window: it reads `--home`, blocks SIGINT and SIGTERM, loads
 * the encoder libraries, builds the runtime and starts its server, waits for a stop signal and
 * then stops the server. The libraries come from the program's directory, while their options and
 * the runtime's files come from the home. Signals must be blocked before the runtime starts any
 * thread. The runtime's scope encloses both the server's start and its stop, so every return after
 * it is built passes through the runtime's shutdown.
 */
#include "common/AppPaths.h"
#include "encoder/EncoderLibrary.h"
#include "encoder/bridge/BridgeSettings.h"
#include "server/DoorlockServer.h"
#include "server/KeyvaneRuntime.h"
#include "server/MessageSink.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>

// keyvaned: the door-lock interface server without a window, for machines
// that run it as a service.

namespace {

// Exit status for a bad argument or a home that is not a directory; 1 is kept for failures while
// loading or serving.
constexpr int ExitUsage = 64;

constexpr const char* Help = R"(Usage: keyvaned [--home DIR]

Serves the hotel's PMS door-lock requests (issue, read and erase guest
cards) on the TCP port DoorlockPortNo of Option.ini (8886 unless set), with
the card encoder whose libraries stand in the program's own directory: the
lock maker's PRORFL32.dll and d12c.dll, run under Wine, or else
libPRORFL32.so and libd12c.so. Runs in the foreground until SIGINT or SIGTERM.

Options:
  --home DIR   directory of Option.ini, the day's log (yyyymmdd.LOG) and
               Client.db (default: the program's directory)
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

} // namespace

int main(int argc, char** argv) {
    using namespace keyvane;

    std::string home = ProgramDirectory();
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
        // A trailing `--home` with no value after it falls through to the unknown-argument branch.
        if (arg == "--home" && i + 1 < argc) {
            home = argv[++i];
        } else if (arg.starts_with("--home=")) {
            // Seven is the length of "--home=", so `--home=/srv/k` leaves "/srv/k".
            home = arg.substr(7);
        } else {
            std::cerr << "keyvaned: unknown argument '" << arg << "'\n" << Help;
            return ExitUsage;
        }
    }
    std::error_code ec;
    // The error_code overload keeps `is_directory` from throwing, and an empty home is refused
    // before it is looked up.
    if (home.empty() || !std::filesystem::is_directory(home, ec)) {
        std::cerr << "keyvaned: not a directory: " << home << '\n';
        return ExitUsage;
    }

    // Blocked before any thread starts, so every thread inherits the mask and
    // the signals wait for sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a client that has hung up fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<EncoderLibrary> encoder;
    try {
        // Any load failure ends the program before the runtime exists, so nothing needs shutting
        // down.
        encoder = EncoderLibrary::Load(ProgramDirectory(), ReadEncoderOptions(home));
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }

    int status = 0;
    try {
        // From here on, every way out of this block, including the early return at the failed
        // start, runs the runtime's destructor first.
        KeyvaneRuntime runtime(home, *encoder);
        StdoutSink sink;
        try {
            runtime.Server().StartServer(sink);
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            return 1; // after the runtime's orderly shutdown
        }
        int signal = 0;
        // Blocks the main thread until SIGINT or SIGTERM arrives; which of the two it was is not
        // used.
        sigwait(&stopSignals, &signal);
        try {
            runtime.Server().StopServer(sink);
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            // A failed stop still leaves through the runtime's scope, and only the exit status
            // records it.
            status = 1;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return status;
}
