#include "common/AppPaths.h"
#include "common/InfoOptions.h"
#include "encoder/EncoderLibrary.h"
#include "encoder/ProgramHome.h"
#include "runtime/KeyvaneRuntime.h"
#include "runtime/StartupStop.h"
#include "window/FormKit.h"
#include "window/MainForm.h"
#include "window/OptionForm.h"
#include "window/StartupFailure.h"
#include "window/TerminationSignals.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

// keyvane: the door-lock interface server with its window. The encoder
// libraries stand in the program's own directory, and so does everything it
// keeps (Option.ini, the day's log, Client.db) unless that directory is the
// system's: then the user's data folder holds them.

namespace {

constexpr const char* Help = R"(Usage: keyvane

The hotel door-lock interface server with its window: serves the PMS's
door-lock requests (issue, read and erase guest cards) on the TCP port
DoorlockPortNo of Option.ini (8886 unless set) on every IPv4 address, with
the card encoder whose libraries stand in the program's own directory: the
lock maker's Windows libraries PRORFL32.dll and d12c.dll, run under Wine,
or else libPRORFL32.so and libd12c.so. Card issues are recorded in
Client.db, or, with RecordStore set, in a PostgreSQL database that several
desks share, reached over IPv4, IPv6 or a Unix socket, with the desk's
Outbox.db holding what waits for it. The window shows the server's lines;
closing it asks for the administrator password. SIGTERM, SIGINT and SIGHUP
close it in order without asking. When the [FiasOption] section of
Option.ini names PmsAddress or ListenPort, it also keeps a FIAS link to the
PMS, whose lines the window shows too.

Option.ini, the day's log (yyyymmdd.LOG), Client.db, Outbox.db and the
Wine prefix stand in the program's own directory when it may write there,
else in $XDG_DATA_HOME/keyvane (by default ~/.local/share/keyvane).

Options:
  --help       this text
  --version    the version
The toolkit's own options (such as -platform) are accepted as well.
)";

void Fail(const char* what) {
    std::fprintf(stderr, "keyvane: %s\n", what);
    keyvane::ShowApplicationError(QString::fromUtf8(what));
}

} // namespace

int main(int argc, char** argv) {
    using namespace keyvane;
    if (AnswerInfoOption(argc, argv, "keyvane", Help, std::cout))
        return 0;

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // A PMS that hangs up before its reply must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts, so that a signal at any moment is caught.
    TerminationSignals termination;
    // Start-up waits on the encoder (a Wine host coming up, its Open):
    // a stop meanwhile waits for it no longer than a stop while serving.
    std::optional<StartupStop> startup(std::in_place, termination.Descriptor(), "keyvane: ");

    std::unique_ptr<EncoderLibrary> encoder;
    ProgramHome home;
    try {
        home = ProgramHome::ForDesktop(ProgramDirectory(), std::getenv("XDG_DATA_HOME"),
                                       std::getenv("HOME"));
        encoder = EncoderLibrary::Load(home.EncoderDirectory, home.Encoder);
    } catch (const std::exception& e) {
        startup.reset(); // the box below waits for someone, and a stop closes it
        Fail(e.what());
        return 1;
    }

    try {
        KeyvaneRuntime runtime(home.Directory, *encoder);
        const bool stoppedDuringStartup = startup->StopAsked();
        startup.reset();
        if (stoppedDuringStartup)
            return 0; // in order, after the runtime's shutdown; no window
        InstallOptionDialog(runtime.Device(), runtime.DoorlockOption(), runtime.LogFile());
        RunDoorlockInterface(runtime, &termination);
        // Closing never hangs on a connection stuck in the encoder.
        runtime.ExitIfConnectionsHang(1);
    } catch (const std::exception& e) {
        startup.reset();
        Fail(StartupFailureText(e, home.Directory + "Option.ini").toUtf8().constData());
        return 1;
    }
    return 0;
}
