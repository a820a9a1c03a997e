#pragma once

#include "window/CheckPasswordForm.h"

#include <QIcon>
#include <QList>
#include <QMainWindow>

#include <memory>

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QStatusBar;
class QToolBar;

namespace keyvane {

class AdminPasswordTries;
enum class EncoderState;
class KeyvaneRuntime;
class MessageSink;
class TerminationSignals;

// The only interface kind keyvane selects; the police (2) and member-card
// (3) kinds have no device here.
constexpr int DoorlockInterfaceKind = 1;

// The main window: shows that the server runs, offers the administration
// actions and guards closing the program with the administrator password.
// Creating it starts the listening server; destroying it stops the server.
class TMainForm : public QMainWindow {
    Q_OBJECT
  public:
    TMainForm(KeyvaneRuntime& runtime, int interfaceKind, QWidget* parent = nullptr);
    ~TMainForm() override;

    // Closes the window without asking for the password, for a session or
    // a machine that is ending.
    void CloseWithoutPassword();

  signals:
    // The window has agreed to close.
    void Closed();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void FormCreate();
    bool FormCloseQuery();
    void FormDestroy();
    void StartServer();
    void StopServer();
    void ExitActionExecute();
    void OptionActionExecute();
    void ChangePasswordActionExecute();
    void TestActionExecute();
    void AboutActionExecute();
    // The keyboard back to this window once an action's dialogs have gone.
    void TakeFocusBack();
    // A label of its own name at the end of the status bar.
    QLabel* AddStatusLabel(const char* name);
    void ShowEncoderState();
    // While the factory password is in force, the status bar says so;
    // whether it is.
    bool ShowFactoryPassword();
    AdminPasswordContext Admin();
    void ShowServerPort();
    // The device heard from the encoder (or did not) while doing `operation`.
    void EncoderReported(EncoderState state, const QString& operation);
    // A memo line stamped with the time, as the log has it.
    void AddStampedLine(const QString& text);

    KeyvaneRuntime& runtime_;
    const int InterfaceKind;
    bool terminating_ = false;

    QList<QIcon> ImageList;
    QObject* ActionList;
    QAction* ExitAction;
    QAction* OptionAction;
    QAction* TestAction;
    QAction* ChangePasswordAction;
    QAction* AboutAction;
    QMenu* FileMenu;
    QMenu* ToolMenu;
    QMenu* HelpMenu;
    QToolBar* ToolBar;
    QPlainTextEdit* InfoMemo;
    QStatusBar* StatusBar;
    QLabel* EncoderStateLabel;
    QLabel* ServerPortLabel;
    QLabel* FactoryPasswordLabel;
    EncoderState encoderState_;
    // The wrong tries at the password prompt, for every prompt of the run.
    std::unique_ptr<AdminPasswordTries> passwordTries_;
    QLabel* FiasStateLabel = nullptr; // the FIAS link's state, when there is a link
    std::unique_ptr<MessageSink> memoSink_;
};

// Creates the main window for the door-lock kind, shows it and returns when
// it has closed and gone. With `termination`, SIGTERM or SIGINT closes it
// without the password.
void RunDoorlockInterface(KeyvaneRuntime& runtime, TerminationSignals* termination = nullptr);

} // namespace keyvane
