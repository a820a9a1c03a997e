#include "gui/GuiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>

namespace keyvane::test {

ModalWatch::~ModalWatch() {
    if (timer_) {
        timer_->stop();
        timer_->deleteLater();
    }
}

std::shared_ptr<ModalWatch> WhenModal(const char* className, QWidget* except,
                                      std::function<void(QWidget*)> act, int timeoutMs) {
    auto watch = std::make_shared<ModalWatch>();
    auto* timer = new QTimer(qApp);
    watch->timer_ = timer;
    const QDeadlineTimer deadline(timeoutMs);
    std::weak_ptr<ModalWatch> weak = watch;
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal != except && modal->isVisible() && modal->inherits(className)) {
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

} // namespace keyvane::test
