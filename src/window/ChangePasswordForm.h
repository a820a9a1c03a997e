#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace keyvane {

struct AdminPasswordContext;
class TLogFile;
class TSysOption;

// Sets a new administrator password of at least AdminPasswordMinLength
// characters and saves it in its hash form; the change is logged with who
// made it, never the password. Its one caller has asked for the current
// password already.
class TChangePasswordForm : public QDialog {
    Q_OBJECT
  public:
    TChangePasswordForm(const AdminPasswordContext& admin, QWidget* owner);
    // Whether the password in force was changed, saved or not.
    bool Changed() const { return changed_; }

  private:
    void btnOKClick();

    TSysOption& sysOption_;
    TLogFile& log_;
    bool changed_ = false;
    QLabel* Image1;
    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* edtPswd;
    QLineEdit* edtConfirmPswd;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};

// Shows the change dialog modally over `owner`; true when the password in
// force changed (saved or not).
bool ChangeAdminPassword(const AdminPasswordContext& admin, QWidget* owner);

} // namespace keyvane
