#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace keyvane {

class TSysOption;

// Sets a new administrator password and saves it in its hash form. Its one
// caller has asked for the current password already.
class TChangePasswordForm : public QDialog {
    Q_OBJECT
  public:
    TChangePasswordForm(TSysOption& sysOption, QWidget* owner);

  private:
    void btnOKClick();

    TSysOption& sysOption_;
    QLabel* Image1;
    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* edtPswd;
    QLineEdit* edtConfirmPswd;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};

// Shows the change dialog modally over `owner`.
void ChangeAdminPassword(TSysOption& sysOption, QWidget* owner);

} // namespace keyvane
