#include "window/CheckPasswordForm.h"

#include "common/TextConvert.h"
#include "log/LogFile.h"
#include "settings/AdminPassword.h"
#include "settings/SysOption.h"
#include "window/FormKit.h"
#include "window/OperatorName.h"
#include "window/Pictures.h"

#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <exception>
#include <string>

namespace keyvane {
namespace {

// Often enough that the seconds shown count down one by one.
constexpr int WaitTickMs = 200;

// Whole seconds, rounded up: "0 秒" would read as no wait at all.
long long SecondsLeft(std::chrono::milliseconds left) {
    return (left.count() + 999) / 1000;
}

} // namespace

TCheckPasswordForm::TCheckPasswordForm(const AdminPasswordContext& admin, QWidget* owner)
    : QDialog(owner), admin_(admin) {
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

    WaitLabel = new QLabel(this);
    WaitLabel->setObjectName(QStringLiteral("WaitLabel"));
    WaitLabel->setGeometry(68, 64, 218, 18);
    QPalette red = WaitLabel->palette();
    red.setColor(QPalette::WindowText, QColor(192, 0, 0));
    WaitLabel->setPalette(red);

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

    // The wait is counted on the tries' own time base; the timer only looks.
    WaitTimer = new QTimer(this);
    WaitTimer->setObjectName(QStringLiteral("WaitTimer"));
    WaitTimer->setInterval(WaitTickMs);
    connect(WaitTimer, &QTimer::timeout, this, &TCheckPasswordForm::ShowWait);

    connect(btnOK, &QPushButton::clicked, this, &TCheckPasswordForm::btnOKClick);
    // Escape and the close box end with Cancel through QDialog itself.
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    // Opened again within a wrong try's wait: the wait goes on.
    ShowWait();
}

void TCheckPasswordForm::ShowWait() {
    const std::chrono::milliseconds left = admin_.Tries.WaitLeft();
    if (left.count() <= 0) {
        WaitTimer->stop();
        WaitLabel->clear();
        btnOK->setEnabled(true);
        return;
    }
    btnOK->setEnabled(false);
    WaitLabel->setText(QStringLiteral("已连续输错%1次，请 %2 秒后再试")
                           .arg(admin_.Tries.WrongInARow())
                           .arg(SecondsLeft(left)));
    if (!WaitTimer->isActive())
        WaitTimer->start();
}

void TCheckPasswordForm::btnOKClick() {
    setResult(QDialog::Accepted);
    // No try is taken while a wait runs, however the button was pressed.
    if (admin_.Tries.WaitLeft().count() > 0) {
        setResult(QDialog::Rejected);
        ShowWait();
        return;
    }
    const std::string typed = edtPswd->text().toStdString();
    bool matches = false;
    try {
        matches = AdminPasswordMatches(Trim(typed), admin_.SysOption.Password);
    } catch (const std::exception& e) {
        ShowApplicationError(QString::fromStdString(e.what()), this);
        setResult(QDialog::Rejected);
        return;
    }
    if (matches) {
        admin_.Tries.Right();
        accept();
        return;
    }
    const int wrong = admin_.Tries.Wrong();
    const auto wait = SecondsLeft(AdminPasswordTries::WaitAfter(wrong));
    admin_.LogFile.WriteLog("管理员密码输入错误，连续第" + std::to_string(wrong) + "次，操作员=" +
                            OperatorName() + "；" + std::to_string(wait) + "秒内不再接受输入");
    // The wait runs from the wrong try, also while the box is up.
    ShowWait();
    ShowPromptBox(QStringLiteral("密码错误 ！"), QMessageBox::Critical, this);
    setResult(QDialog::Rejected);
    // Selected, so that the next try replaces the wrong text, not extends it.
    edtPswd->selectAll();
    edtPswd->setFocus();
}

bool CheckAdminPassword(const AdminPasswordContext& admin, QWidget* owner) {
    TCheckPasswordForm form(admin, owner);
    return form.exec() == QDialog::Accepted;
}

} // namespace keyvane
