/*
 * Starts the guest-card window over the encoder libraries. It answers `--help` and `--version`
 * first, finds the program's home and encoder from the program directory and the XDG and HOME
 * variables, and loads the encoder. If loading fails, the program reports it on stderr and, where
 * there is a screen, in a message box, then exits. Otherwise it builds the toolkit application and
 * the form around the loaded encoder and runs the event loop.
 */
#include "common/AppPaths.h"
#include "common/Clock.h"
#include "common/InfoOptions.h"
#include "encoder/EncoderLibrary.h"
#include "encoder/ProgramHome.h"
#include "guestcard/GuestCardWindow.h"
#include "qt/QtTranslations.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

constexpr const char* Help = R"(Usage: guestcard

One window for issuing and reading hotel guest cards by hand: connect the
card encoder, read its customer number, read the card lying on it, or write
a guest card for a room code and a check-out date and time. The encoder's
libraries (libPRORFL32.so, libd12c.so) stand in the program's own directory.
The program keeps no files.

Options:
  --help       this text
  --version    the version
The toolkit's own options (such as -platform) are accepted as well.
)";

// Without a display the toolkit cannot start, so the box is shown only where
// a screen is there to show it on; the message always goes to stderr.
bool DisplayAvailable() {
    // The offscreen and minimal platforms have nowhere to show a box, even when a display variable
    // is set.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform &&
        (std::strcmp(platform, "offscreen") == 0 || std::strcmp(platform, "minimal") == 0))
        return false;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as missing.
    return (x11 && *x11) || (wayland && *wayland);
}

int RefuseToStart(int argc, char** argv, const std::string& message) {
    std::cerr << message << std::endl;
    if (DisplayAvailable()) {
        // This application exists only to show the box and ends when the function returns.
        QApplication app(argc, argv);
        keyvane::InstallQtTranslations(app);
        QMessageBox::critical(nullptr,
                              QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName(),
                              QString::fromStdString(message));
    }
    return EXIT_FAILURE;
}

} // namespace

int main(int argc, char** argv) {
    // Answered before anything is loaded, so `--help` and `--version` work without the encoder
    // libraries.
    if (keyvane::AnswerInfoOption(argc, argv, "guestcard", Help, std::cout))
        return 0;

    std::unique_ptr<keyvane::EncoderLibrary> encoder;
    try {
        // `getenv` may return null for either variable, and `ForGuestCard` receives it as it is.
        const auto home = keyvane::ProgramHome::ForGuestCard(
            keyvane::ProgramDirectory(), std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
        encoder = keyvane::EncoderLibrary::Load(home.EncoderDirectory, home.Encoder);
    } catch (const keyvane::EncoderLoadError& error) {
        return RefuseToStart(argc, argv, error.what());
    }

    QApplication app(argc, argv);
    // `encoder` is declared before `app` and `Form1`, so it is destroyed after them and outlives
    // the form that refers to it.
    keyvane::TForm1 Form1(*encoder, keyvane::SystemClock::Instance());
    Form1.show();
    return app.exec();
}
