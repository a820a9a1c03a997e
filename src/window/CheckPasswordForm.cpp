#include "window/CheckPasswordForm.h"

#include "common/TextConvert.h"
#include "settings/AdminPassword.h"
#include "settings/SysOption.h"
#include "window/FormKit.h"
#include "window/Pictures.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <exception>

namespace keyvane {

TCheckPasswordForm::TCheckPasswordForm(TSysOption& sysOption, QWidget* owner)
    : QDialog(owner), sysOption_(sysOption) {
    setObjectName(QStringLiteral("CheckPasswordForm"));
    setWindowTitle(QStringLiteral("请输入管理员密码"));
    setFont(SongTi9());
    MakeFixedDialog(*this, 306, 140);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(PadlockPicture(32));
    Image1->setGeometry(20, 24, 32, 32);

    Label1 = new QLabel(QStringLiteral("密码："), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(68, 32, 48, 16);

    edtPswd = new QLineEdit(this);
    edtPswd->setObjectName(QStringLiteral("edtPswd"));
    edtPswd->setEchoMode(QLineEdit::Password);
    edtPswd->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    edtPswd->setGeometry(116, 29, 170, 22);

    btnOK = new QPushButton(QStringLiteral("确定"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(124, 96, 75, 25);
    btnOK->setDefault(true);

    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(212, 96, 75, 25);
    // Enter on the focused 取消 presses 取消, not the default button.
    btnCancel->setAutoDefault(true);

    setTabOrder(edtPswd, btnOK);
    setTabOrder(btnOK, btnCancel);
    edtPswd->setFocus();

    connect(btnOK, &QPushButton::clicked, this, &TCheckPasswordForm::btnOKClick);
    // Escape and the close box end with Cancel through QDialog itself.
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TCheckPasswordForm::btnOKClick() {
    setResult(QDialog::Accepted);
    const std::string typed = edtPswd->text().toStdString();
    bool matches = false;
    try {
        matches = AdminPasswordMatches(Trim(typed), sysOption_.Password);
    } catch (const std::exception& e) {
        ShowApplicationError(QString::fromStdString(e.what()), this);
        setResult(QDialog::Rejected);
        return;
    }
    if (matches) {
        accept();
        return;
    }
    ShowPromptBox(QStringLiteral("密码错误 ！"), QMessageBox::Critical, this);
    setResult(QDialog::Rejected);
    // Selected, so that the next try replaces the wrong text, not extends it.
    edtPswd->selectAll();
    edtPswd->setFocus();
}

bool CheckAdminPassword(TSysOption& sysOption, QWidget* owner) {
    TCheckPasswordForm form(sysOption, owner);
    return form.exec() == QDialog::Accepted;
}

} // namespace keyvane
