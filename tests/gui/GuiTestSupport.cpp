/*
 * Helpers that let GUI tests act on modal windows they cannot reach by a direct call, plus a
 * screenshot saver and a user-name lookup. WhenModal starts a 5 ms timer owned by the application,
 * so its check runs inside whatever modal event loop is active. When a matching visible modal
 * widget appears, it stops the timer and hands the widget to the callback once. The returned
 * ModalWatch records that and stops the timer when released, so the caller must hold it until the
 * modal is expected to be gone. AnswerNextMessageBox uses WhenModal to copy out a message box's
 * contents and then dismiss it.
 */
#include "gui/GuiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPixmap>
#include <QTimer>

#include <pwd.h>
#include <unistd.h>

namespace keyvane::test {

ModalWatch::~ModalWatch() {
    if (timer_) {
        timer_->stop();
        // deleteLater rather than delete, so a watch released from inside the timer's own timeout
        // handler does not destroy the timer while that handler is still running.
        timer_->deleteLater();
    }
}

std::shared_ptr<ModalWatch> WhenModal(const char* className, QWidget* except,
                                      std::function<void(QWidget*)> act, int timeoutMs) {
    auto watch = std::make_shared<ModalWatch>();
    // The timer is parented to qApp, not to the caller, so it keeps running in every nested event
    // loop until stopped.
    auto* timer = new QTimer(qApp);
    watch->timer_ = timer;
    // The deadline starts here, so timeoutMs counts from this call, not from the first tick.
    const QDeadlineTimer deadline(timeoutMs);
    // The handler holds only a weak pointer, so the timer never keeps the watch alive. className
    // is captured as a pointer, so its storage must outlive the watch.
    std::weak_ptr<ModalWatch> weak = watch;
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        QWidget* modal = QApplication::activeModalWidget();
        // Matching only visible modals skips one that is closing. `except` lets a caller ignore a
        // modal that is already open.
        if (modal && modal != except && modal->isVisible() && modal->inherits(className)) {
            // Stopping before `act` means a modal loop opened inside `act` cannot match the same
            // widget again on the next tick.
            timer->stop();
            if (auto w = weak.lock())
                w->seen_ = true;
            act(modal);
        } else if (deadline.hasExpired()) {
            timer->stop();
        }
    });
    timer->start(5);
    return watch;
}

std::shared_ptr<SeenBox> AnswerNextMessageBox(QWidget* except) {
    auto box = std::make_shared<SeenBox>();
    std::weak_ptr<SeenBox> weak = box;
    // The callback holds `box` only weakly, because box->Watch owns the timer whose handler holds
    // this callback. A strong capture would form a cycle.
    box->Watch = WhenModal<QMessageBox>(
        [weak](QMessageBox* mb) {
            if (auto seen = weak.lock()) {
                seen->Seen = true;
                seen->Title = mb->windowTitle();
                seen->Text = mb->text();
                seen->Icon = mb->icon();
                seen->Buttons = static_cast<int>(mb->buttons().size());
            }
            if (QAbstractButton* ok = mb->button(QMessageBox::Ok))
                ok->click();
            else
                mb->reject();
        },
        except);
    return box;
}

bool KeepScreenshot(QWidget& widget, const QString& name) {
    const QString folder = QStringLiteral(KEYVANE_ARTEFACTS_DIR);
    if (!QDir().mkpath(folder))
        return false;
    // Laid out and painted as if shown, also on the offscreen platform.
    widget.ensurePolished();
    // Lets pending polish, layout and paint events run before the grab.
    QCoreApplication::processEvents();
    return widget.grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"), "PNG");
}

QString SystemUserName() {
    const passwd* user = ::getpwuid(::geteuid());
    // getpwuid returns null when the uid has no entry; then the name falls back to "uid N".
    return user ? QString::fromLocal8Bit(user->pw_name) : QStringLiteral("uid %1").arg(::geteuid());
}

} // namespace keyvane::test
