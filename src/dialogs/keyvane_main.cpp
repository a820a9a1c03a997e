#include "common/AppPaths.h"
#include "dialogs/FormKit.h"
#include "dialogs/MainForm.h"
#include "dialogs/OptionForm.h"
#include "dialogs/TerminationSignals.h"
#include "encoder/EncoderLibrary.h"
#include "encoder/bridge/BridgeSettings.h"
#include "server/KeyvaneRuntime.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>

// keyvane: the door-lock interface server with its window. Everything it
// keeps (Option.ini, the day's log, Client.db) and the encoder libraries
// stand in the program's own directory.

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "keyvane: %s\n", what);
    keyvane::ShowApplicationError(QString::fromUtf8(what));
}

} // namespace

int main(int argc, char** argv) {
    using namespace keyvane;

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // A PMS that hangs up before its reply must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts, so that a signal at any moment is caught.
    TerminationSignals termination;

    std::unique_ptr<EncoderLibrary> encoder;
    try {
        encoder = EncoderLibrary::Load(ProgramDirectory(), ReadEncoderOptions(ProgramDirectory()));
    } catch (const std::exception& e) {
        Fail(e.what());
        return 1;
    }

    try {
        KeyvaneRuntime runtime(ProgramDirectory(), *encoder);
        InstallOptionDialog(runtime.Device(), runtime.DoorlockOption());
        RunDoorlockInterface(runtime, &termination);
    } catch (const std::exception& e) {
        Fail(e.what());
        return 1;
    }
    return 0;
}
