/*
 * A modal dialog that replaces the administrator password. The two masked fields must match after
 * trimming, and the password must pass the length check. Its hash is then stored in the shared
 * SysOption and saved, and each outcome is logged with the operator's name. ChangeAdminPassword
 * runs the dialog and returns the form's Changed(). changed_ is set once the hash is in memory,
 * even if the save that follows fails.
 */
#include "window/ChangePasswordForm.h"

#include "common/TextConvert.h"
#include "log/LogFile.h"
#include "settings/AdminPassword.h"
#include "settings/SysOption.h"
#include "window/CheckPasswordForm.h"
#include "window/FormKit.h"
#include "window/OperatorName.h"
#include "window/Pictures.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <exception>

namespace keyvane {
namespace {

QLineEdit* PasswordEdit(QWidget* parent, const char* name) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    return edit;
}

} // namespace

TChangePasswordForm::TChangePasswordForm(const AdminPasswordContext& admin, QWidget* owner)
    : QDialog(owner), sysOption_(admin.SysOption), log_(admin.LogFile) {
    setObjectName(QStringLiteral("ChangePasswordForm"));
    setWindowTitle(QStringLiteral("更改管理员密码"));
    setFont(SongTi9());
    MakeFixedDialog(*this, 346, 163);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(PadlockPicture(48));
    Image1->setGeometry(16, 20, 48, 48);

    Label1 = new QLabel(QStringLiteral("新密码："), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(80, 28, 84, 16);
    Label2 = new QLabel(QStringLiteral("新密码确认："), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(80, 68, 84, 16);

    edtPswd = PasswordEdit(this, "edtPswd");
    edtPswd->setGeometry(168, 25, 160, 22);
    edtConfirmPswd = PasswordEdit(this, "edtConfirmPswd");
    edtConfirmPswd->setGeometry(168, 65, 160, 22);

    btnOK = new QPushButton(QStringLiteral("确定"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(164, 120, 75, 25);
    btnOK->setDefault(true);

    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(253, 120, 75, 25);
    // Enter on the focused 取消 presses 取消, not the default button.
    btnCancel->setAutoDefault(true);

    // Tab order runs through both fields, then OK, then Cancel.
    setTabOrder(edtPswd, edtConfirmPswd);
    setTabOrder(edtConfirmPswd, btnOK);
    setTabOrder(btnOK, btnCancel);
    edtPswd->setFocus();

    connect(btnOK, &QPushButton::clicked, this, &TChangePasswordForm::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// `first` and `second` are kept as named strings because the trimmed views point into them.
void TChangePasswordForm::btnOKClick() {
    const std::string first = edtPswd->text().toStdString();
    const std::string second = edtConfirmPswd->text().toStdString();
    const std::string_view password = Trim(first);
    // Trimming comes first, so "abc " and "abc" count as the same password. On a mismatch nothing
    // changes and the dialog stays open.
    if (password != Trim(second)) {
        ShowPromptBox(QStringLiteral("您两次输入的密码不一致，请重新输入！"), QMessageBox::Critical,
                      this);
        return;
    }
    // An empty or short password guards nothing: it is refused before
    // anything is changed or saved.
    if (!AdminPasswordLongEnough(password)) {
        ShowPromptBox(QStringLiteral("新密码太短：至少需要%1个字符，请重新输入！")
                          .arg(AdminPasswordMinLength),
                      QMessageBox::Critical, this);
        edtPswd->selectAll();
        edtPswd->setFocus();
        return;
    }
    // Built before the change so that both the success and the failure log lines carry it.
    const std::string who = "操作员=" + OperatorName();
    try {
        // If hashing throws, Password keeps its old value and changed_ stays false.
        sysOption_.Password = HashAdminPassword(password);
    } catch (const std::exception& e) {
        ShowApplicationError(QString::fromStdString(e.what()), this);
        return;
    }
    changed_ = true;
    try {
        sysOption_.Save();
    } catch (const std::exception& e) {
        // The new hash stays in memory but not on disk; the dialog stays open after the error is
        // shown.
        log_.WriteLog("管理员密码已更改，但没有写入设置文件，重新启动后仍是原来的密码，" + who +
                      "：" + e.what());
        ShowApplicationError(QString::fromStdString(e.what()), this);
        return;
    }
    log_.WriteLog("管理员密码已更改，" + who);
    ShowPromptBox(QStringLiteral("管理员密码更改成功！"), QMessageBox::Information, this);
    accept();
}

// Runs modally on a stack-allocated form and returns whether the in-memory password was replaced.
bool ChangeAdminPassword(const AdminPasswordContext& admin, QWidget* owner) {
    TChangePasswordForm form(admin, owner);
    form.exec();
    return form.Changed();
}

} // namespace keyvane
