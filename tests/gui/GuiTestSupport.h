#pragma once

#include "support/TempDir.h"

#include <QMessageBox>
#include <QString>
#include <QWidget>

class QTimer;

#include <functional>
#include <memory>

namespace keyvane::test {

// Watches for one modal window from a polling timer, so that it runs
// inside whatever modal loop is running. Watching stops when the object goes.
class ModalWatch {
  public:
    ModalWatch() = default;
    ~ModalWatch();
    ModalWatch(const ModalWatch&) = delete;
    ModalWatch& operator=(const ModalWatch&) = delete;
    bool Seen() const { return seen_; }

  private:
    friend std::shared_ptr<ModalWatch> WhenModal(const char*, QWidget*,
                                                 std::function<void(QWidget*)>, int);
    QTimer* timer_ = nullptr;
    bool seen_ = false;
};

// What a message box showed.
struct SeenBox {
    bool Seen = false;
    QString Title;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    int Buttons = 0; // number of buttons
    std::shared_ptr<ModalWatch> Watch;
};

// Waits for a modal window of the class (or a subclass) other than `except`
// and hands it to `act` once. Gives up after `timeoutMs`.
[[nodiscard]] std::shared_ptr<ModalWatch> WhenModal(const char* className, QWidget* except,
                                                    std::function<void(QWidget*)> act,
                                                    int timeoutMs = 20000);

template <class T>
[[nodiscard]] std::shared_ptr<ModalWatch>
WhenModal(std::function<void(T*)> act, QWidget* except = nullptr, int timeoutMs = 20000) {
    return WhenModal(
        T::staticMetaObject.className(), except, [act](QWidget* w) { act(static_cast<T*>(w)); },
        timeoutMs);
}

// Records the next message box and presses its OK button.
[[nodiscard]] std::shared_ptr<SeenBox> AnswerNextMessageBox(QWidget* except = nullptr);

// Keeps a picture of `widget`, as a person would see it, in the build's
// artefacts folder as <name>.png; false when it could not be written.
bool KeepScreenshot(QWidget& widget, const QString& name);

// The system user the tests run as, by name, as the log and the intents
// name the operator.
QString SystemUserName();

} // namespace keyvane::test
