#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace keyvane {

class AdminPasswordTries;
class TLogFile;
class TSysOption;

// What the administrator password's dialogs work with: the stored password,
// the log their lines go to, and this run's wrong tries at the prompt.
struct AdminPasswordContext {
    TSysOption& SysOption;
    TLogFile& LogFile;
    AdminPasswordTries& Tries;
};

// The administrator password prompt. It ends with the OK result only for
// the right password; a wrong one is reported and logged (its count, never
// its text), and the prompt takes no entry for the wait that follows it.
class TCheckPasswordForm : public QDialog {
    Q_OBJECT
  public:
    TCheckPasswordForm(const AdminPasswordContext& admin, QWidget* owner);

  private:
    void btnOKClick();
    // 确定 off, and the seconds left said, while a wrong try's wait runs.
    void ShowWait();

    const AdminPasswordContext admin_;
    QLabel* Image1;
    QLabel* Label1;
    QLineEdit* edtPswd;
    QLabel* WaitLabel;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    QTimer* WaitTimer;
};

// Shows the prompt modally over `owner`; true only for the right password.
bool CheckAdminPassword(const AdminPasswordContext& admin, QWidget* owner);

} // namespace keyvane
