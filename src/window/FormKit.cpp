/*
 * Shared pieces for the administration windows: message boxes with a fixed OK caption, the fonts
 * and fixed frames their layouts are sized for, centring on screen, and the Enter/Escape test. The
 * error box reads its caption from the application name at each call, so boxes shown after
 * SetApplicationTitle carry the new title.
 */
#include "window/FormKit.h"

#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>

namespace keyvane {
namespace {

void ShowBox(const QString& caption, const QString& text, QMessageBox::Icon icon, QWidget* parent) {
    QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("MessageBox"));
    // As the button reads on the installations the texts are written for,
    // whatever language the machine is set to.
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    // Modal: the caller waits here until the operator presses OK or closes the box.
    box.exec();
}

} // namespace

// Kept in the application name: unlike the display name, it is not
// appended to every window title on X11.
QString ApplicationTitle() {
    return QCoreApplication::applicationName();
}

void SetApplicationTitle(const QString& title) {
    QCoreApplication::setApplicationName(title);
}

void ShowApplicationError(const QString& text, QWidget* parent) {
    ShowBox(ApplicationTitle(), text, QMessageBox::Critical, parent);
}

void ShowPromptBox(const QString& text, QMessageBox::Icon icon, QWidget* parent) {
    ShowBox(QStringLiteral("提示"), text, icon, parent);
}

QFont SongTi9() {
    QFont font;
    font.setFamilies(
        {QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Zen Hei")});
    font.setPointSize(9);
    return font;
}

QFont MsSansSerif8() {
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("WenQuanYi Zen Hei")});
    font.setPointSize(8);
    return font;
}

void MakeFixedDialog(QDialog& dialog, int clientWidth, int clientHeight) {
    // No minimise or maximise hint is given, so the title bar offers only the system menu and the
    // close button.
    dialog.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // Minimum and maximum are both set to this size, so the dialog cannot be resized.
    dialog.setFixedSize(clientWidth, clientHeight);
}

void CenterOnScreen(QWidget& window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // With no screen, the window keeps its position.
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // For example, a 1920×1040 area at the origin has its centre at (959, 519); a 873×500 window
    // then moves to (523, 269).
    window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
}

bool IsDialogKey(const QKeyEvent& event) {
    // Any modifier, even Shift alone, makes the key count as not a dialog key.
    return event.modifiers() == Qt::NoModifier &&
           (event.key() == Qt::Key_Escape || event.key() == Qt::Key_Return ||
            event.key() == Qt::Key_Enter);
}

} // namespace keyvane
