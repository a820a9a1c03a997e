/*
 * Starts the guest-card window on an encoder library loaded from the program's directory. If
 * loading throws EncoderLoadError, the error goes to stderr, is also shown in a message box when a
 * display exists, and the process exits with failure. Otherwise the form is built on the loaded
 * encoder and the system clock, and the Qt event loop runs.
 */
#include "common/AppPaths.h"
#include "common/Clock.h"
#include "encoder/EncoderLibrary.h"
#include "guestcard/Unit1.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

// Without a display the toolkit cannot start, so the box is shown only where
// a screen is there to show it on; the message always goes to stderr.
bool DisplayAvailable() {
    // The offscreen and minimal platform plugins have no screen even when a display variable is
    // set, so they are checked before DISPLAY and WAYLAND_DISPLAY.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform &&
        (std::strcmp(platform, "offscreen") == 0 || std::strcmp(platform, "minimal") == 0))
        return false;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    return (x11 && *x11) || (wayland && *wayland);
}

int RefuseToStart(int argc, char** argv, const std::string& message) {
    std::cerr << message << std::endl;
    if (DisplayAvailable()) {
        QApplication app(argc, argv);
        QMessageBox::critical(nullptr,
                              QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName(),
                              QString::fromStdString(message));
    }
    return EXIT_FAILURE;
}

} // namespace

int main(int argc, char** argv) {
    std::unique_ptr<keyvane::EncoderLibrary> encoder;
    try {
        encoder = keyvane::EncoderLibrary::Load(keyvane::ProgramDirectory());
    } catch (const keyvane::EncoderLoadError& error) {
        return RefuseToStart(argc, argv, error.what());
    }

    QApplication app(argc, argv);
    // Form1 holds a reference to *encoder, which lives in main's scope until exec returns.
    keyvane::TForm1 Form1(*encoder, keyvane::SystemClock::Instance());
    Form1.show();
    return app.exec();
}
