#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace keyvane {

class TSysOption;

// The administrator password prompt. It ends with the OK result only for
// the right password; a wrong one is reported and the prompt stays open.
class TCheckPasswordForm : public QDialog {
    Q_OBJECT
  public:
    TCheckPasswordForm(TSysOption& sysOption, QWidget* owner);

  private:
    void btnOKClick();

    TSysOption& sysOption_;
    QLabel* Image1;
    QLabel* Label1;
    QLineEdit* edtPswd;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};

// Shows the prompt modally over `owner`; true only for the right password.
bool CheckAdminPassword(TSysOption& sysOption, QWidget* owner);

} // namespace keyvane
