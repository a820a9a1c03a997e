#include "gui/GuiTestSupport.h"
#include "settings/AdminPassword.h"
#include "settings/SysOption.h"
#include "window/ChangePasswordForm.h"
#include "window/CheckPasswordForm.h"
#include "window/FormKit.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <filesystem>

using namespace keyvane;
using namespace keyvane::test;

namespace {

// Types `entry` into the open prompt and presses its OK button.
// Tab from the first field until `button` has the focus, then Enter.
void TabToAndEnter(QWidget* form, const char* button) {
    auto* target = form->findChild<QPushButton*>(button);
    for (int i = 0; i < 6 && form->focusWidget() != target; ++i)
        QTest::keyClick(form->focusWidget(), Qt::Key_Tab);
    QCOMPARE(form->focusWidget(), target);
    QTest::keyClick(target, Qt::Key_Return);
}

void Enter(TCheckPasswordForm* form, const QString& entry) {
    auto* edit = form->findChild<QLineEdit*>("edtPswd");
    edit->clear();
    QTest::keyClicks(edit, entry);
    QTest::mouseClick(form->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
}

// What one prompt did with one entry: the answer and the boxes it showed.
struct PromptRun {
    bool Answer = false;
    std::shared_ptr<SeenBox> Box;
    bool StayedOpen = false;
    bool FocusInEdit = false;
};

PromptRun RunPrompt(TSysOption& sys, const QString& entry) {
    PromptRun run;
    auto watch = WhenModal<TCheckPasswordForm>([&](TCheckPasswordForm* form) {
        run.Box = AnswerNextMessageBox();
        Enter(form, entry);
        run.StayedOpen = form->isVisible();
        run.FocusInEdit = form->focusWidget() == form->findChild<QLineEdit*>("edtPswd");
        if (run.StayedOpen)
            QTest::keyClick(form, Qt::Key_Escape);
    });
    run.Answer = CheckAdminPassword(sys, nullptr);
    return run;
}

} // namespace

class PasswordFormsTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { SetApplicationTitle(QStringLiteral("Tavrin门锁接口")); }

    void promptChecksPassword_data() {
        QTest::addColumn<QString>("iniText");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("accepted");
        // No settings file at all: the factory default.
        QTest::newRow("factory default") << QString() << "kestra" << true;
        QTest::newRow("factory default, other case") << QString() << "Kestra" << false;
        QTest::newRow("factory default, blanks around") << QString() << "  kestra \t" << true;
        QTest::newRow("factory default, wrong") << QString() << "kestr" << false;
        QTest::newRow("factory default, empty") << QString() << "" << false;
        // A plain text of an earlier installation, compared as text.
        const QString plain = "[SysOption]\r\nPassword=Front Desk\r\n";
        QTest::newRow("plain text") << plain << "Front Desk" << true;
        QTest::newRow("plain text, blanks around") << plain << "  Front Desk " << true;
        QTest::newRow("plain text, other case") << plain << "front desk" << false;
        // Present but empty: the empty password, not the default.
        const QString empty = "[SysOption]\r\nPassword=\r\n";
        QTest::newRow("empty password") << empty << "" << true;
        QTest::newRow("empty password, blanks") << empty << "   " << true;
        QTest::newRow("empty password, default refused") << empty << "kestra" << false;
    }

    void promptChecksPassword() {
        QFETCH(QString, iniText);
        QFETCH(QString, entry);
        QFETCH(bool, accepted);
        TempDir dir;
        if (!iniText.isNull())
            WriteFile(dir.File("Option.ini"), iniText.toStdString());
        TSysOption sys(dir.File("Option.ini"));
        sys.Load();

        const PromptRun run = RunPrompt(sys, entry);
        QCOMPARE(run.Answer, accepted);
        QCOMPARE(run.Box->Seen, !accepted);
        QCOMPARE(run.StayedOpen, !accepted);
        if (!accepted) {
            QCOMPARE(run.Box->Text, QStringLiteral("密码错误 ！"));
            QCOMPARE(run.Box->Title, QStringLiteral("提示"));
            QCOMPARE(run.Box->Icon, QMessageBox::Critical);
            QCOMPARE(run.Box->Buttons, 1);
            QVERIFY(run.FocusInEdit);
        }
        QVERIFY(!std::filesystem::exists(dir.File("Option.ini")) || !iniText.isNull());
    }

    // Any number of tries; Enter is the OK button.
    void promptRetriesUntilRight() {
        TempDir dir;
        TSysOption sys(dir.File("Option.ini"));
        sys.Load();
        int boxes = 0;
        auto watch = WhenModal<TCheckPasswordForm>([&](TCheckPasswordForm* form) {
            auto* edit = form->findChild<QLineEdit*>("edtPswd");
            for (const char* wrong : {"KESTRA", "kestra1"}) {
                auto box = AnswerNextMessageBox();
                edit->clear();
                QTest::keyClicks(edit, wrong);
                QTest::keyClick(edit, Qt::Key_Return);
                boxes += box->Seen ? 1 : 0;
                QVERIFY(form->isVisible());
            }
            edit->clear();
            QTest::keyClicks(edit, "kestra");
            QTest::keyClick(edit, Qt::Key_Return);
        });
        QVERIFY(CheckAdminPassword(sys, nullptr));
        QCOMPARE(boxes, 2);
    }

    // After a wrong entry the field's text is selected: typing the right
    // password replaces it instead of adding to it.
    void wrongEntryIsReplacedByTheNextTry() {
        TempDir dir;
        TSysOption sys(dir.File("Option.ini"));
        sys.Load();
        bool refused = false;
        QString selected;
        auto watch = WhenModal<TCheckPasswordForm>([&](TCheckPasswordForm* form) {
            auto* edit = form->findChild<QLineEdit*>("edtPswd");
            {
                auto box = AnswerNextMessageBox();
                QTest::keyClicks(edit, "kestr");
                QTest::keyClick(edit, Qt::Key_Return);
                refused = box->Seen;
            }
            selected = edit->selectedText();
            auto box = AnswerNextMessageBox();
            QTest::keyClicks(form->focusWidget(), "kestra");
            QTest::keyClick(form->focusWidget(), Qt::Key_Return);
            if (form->isVisible())
                form->reject();
        });
        QVERIFY(CheckAdminPassword(sys, nullptr));
        QVERIFY(refused);
        QCOMPARE(selected, QStringLiteral("kestr"));
    }

    void promptCancelAnswersNo_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("cancel button") << 0;
        QTest::newRow("escape") << 1;
        QTest::newRow("close box") << 2;
        QTest::newRow("enter on the focused cancel button") << 3;
    }

    void promptCancelAnswersNo() {
        QFETCH(int, how);
        TempDir dir;
        TSysOption sys(dir.File("Option.ini"));
        sys.Load();
        auto watch = WhenModal<TCheckPasswordForm>([&](TCheckPasswordForm* form) {
            // The right password typed, but not confirmed.
            QTest::keyClicks(form->findChild<QLineEdit*>("edtPswd"), "kestra");
            if (how == 0)
                QTest::mouseClick(form->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
            else if (how == 1)
                QTest::keyClick(form->findChild<QLineEdit*>("edtPswd"), Qt::Key_Escape);
            else if (how == 2)
                form->close();
            else
                TabToAndEnter(form, "btnCancel");
        });
        QVERIFY(!CheckAdminPassword(sys, nullptr));
        QVERIFY(watch->Seen());
    }

    // A keyboard user who tabs to 取消 and presses Enter cancels; one who
    // tabs to 确定 confirms.
    void changeByKeyboardPressesTheFocusedButton() {
        for (const bool cancel : {true, false}) {
            TempDir dir;
            TSysOption sys(dir.File("Option.ini"));
            sys.Load();
            std::shared_ptr<SeenBox> box;
            auto watch = WhenModal<TChangePasswordForm>([&](TChangePasswordForm* form) {
                if (!cancel)
                    box = AnswerNextMessageBox();
                TabToAndEnter(form, cancel ? "btnCancel" : "btnOK");
            });
            ChangeAdminPassword(sys, nullptr);
            QVERIFY(watch->Seen());
            if (cancel) {
                QCOMPARE(sys.Password, DefaultAdminPassword());
                QVERIFY(!std::filesystem::exists(dir.File("Option.ini")));
            } else {
                QVERIFY(box && box->Seen);
                QCOMPARE(box->Text, QStringLiteral("管理员密码更改成功！"));
                QVERIFY(AdminPasswordMatches("", sys.Password)); // both fields left empty
            }
        }
    }

    // What a person sees: caption, size, hidden typing and the tab order.
    void promptLooksAsDesigned() {
        TempDir dir;
        TSysOption sys(dir.File("Option.ini"));
        sys.Load();
        TCheckPasswordForm form(sys, nullptr);
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(form.windowTitle(), QStringLiteral("请输入管理员密码"));
        QCOMPARE(form.size(), QSize(306, 140));
        QCOMPARE(form.minimumSize(), form.maximumSize());
        auto* edit = form.findChild<QLineEdit*>("edtPswd");
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
        QCOMPARE(form.findChild<QPushButton*>("btnOK")->text(), QStringLiteral("确定"));
        QCOMPARE(form.findChild<QPushButton*>("btnCancel")->text(), QStringLiteral("取消"));
        QVERIFY(form.findChild<QPushButton*>("btnOK")->isDefault());
        QCOMPARE(form.focusWidget(), edit);
        QStringList order;
        for (int i = 0; i < 3; ++i) {
            order << form.focusWidget()->objectName();
            QTest::keyClick(form.focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(order, QStringList({"edtPswd", "btnOK", "btnCancel"}));
    }

    void changeRefusesDifferentEntries() {
        TempDir dir;
        TSysOption sys(dir.File("Option.ini"));
        sys.Load();
        std::shared_ptr<SeenBox> box;
        bool stayed = false;
        QString kept1, kept2;
        auto watch = WhenModal<TChangePasswordForm>([&](TChangePasswordForm* form) {
            QTest::keyClicks(form->findChild<QLineEdit*>("edtPswd"), "abc");
            QTest::keyClicks(form->findChild<QLineEdit*>("edtConfirmPswd"), "abd");
            box = AnswerNextMessageBox();
            QTest::mouseClick(form->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
            stayed = form->isVisible();
            kept1 = form->findChild<QLineEdit*>("edtPswd")->text();
            kept2 = form->findChild<QLineEdit*>("edtConfirmPswd")->text();
            form->reject();
        });
        ChangeAdminPassword(sys, nullptr);
        QVERIFY(box->Seen);
        QCOMPARE(box->Text, QStringLiteral("您两次输入的密码不一致，请重新输入！"));
        QCOMPARE(box->Title, QStringLiteral("提示"));
        QCOMPARE(box->Icon, QMessageBox::Critical);
        QVERIFY(stayed);
        QCOMPARE(kept1, QStringLiteral("abc"));
        QCOMPARE(kept2, QStringLiteral("abd"));
        QCOMPARE(sys.Password, DefaultAdminPassword());
        QVERIFY(!std::filesystem::exists(dir.File("Option.ini")));
    }

    // The first change on a fresh installation: the hash form in the file,
    // every system key written, and the next prompt takes the new password.
    void changeSavesHashAndNextPromptUsesIt() {
        TempDir dir;
        const std::string ini = dir.File("Option.ini");
        TSysOption sys(ini);
        sys.Load();
        std::shared_ptr<SeenBox> box;
        auto watch = WhenModal<TChangePasswordForm>([&](TChangePasswordForm* form) {
            // Blanks around, differing between the two fields: still equal.
            QTest::keyClicks(form->findChild<QLineEdit*>("edtPswd"), " Night Shift  ");
            QTest::keyClicks(form->findChild<QLineEdit*>("edtConfirmPswd"), "Night Shift ");
            box = AnswerNextMessageBox();
            QTest::keyClick(form->findChild<QLineEdit*>("edtConfirmPswd"), Qt::Key_Return);
        });
        ChangeAdminPassword(sys, nullptr);
        QVERIFY(box->Seen);
        QCOMPARE(box->Text, QStringLiteral("管理员密码更改成功！"));
        QCOMPARE(box->Title, QStringLiteral("提示"));
        QCOMPARE(box->Icon, QMessageBox::Information);

        const std::string text = ReadFile(ini);
        QVERIFY2(text.find("Night Shift") == std::string::npos, text.c_str());
        TSysOption reloaded(ini);
        reloaded.Load();
        QVERIFY(IsAdminPasswordHash(reloaded.Password));
        QCOMPARE(reloaded.Password, sys.Password);
        for (const char* key :
             {"[SysOption]", "DoorlockPortNo=8886", "PolicePortNo=8885", "MemberPortNo=8883",
              "ScanPortNo=8881", "[DoorlockOption]", "DelayMinutes=0", "DelayMinutes2=0",
              "UseNativeDoorlockDb=0", "SaveDoorlockRecord=0"})
            QVERIFY2(text.find(key) != std::string::npos, key);

        // The running program and a restarted one both take the new password.
        QVERIFY(RunPrompt(sys, "Night Shift").Answer);
        QVERIFY(RunPrompt(reloaded, "  Night Shift ").Answer);
        QVERIFY(!RunPrompt(reloaded, "kestra").Answer);
        QVERIFY(!RunPrompt(reloaded, "night shift").Answer);
    }

    // Each change salts afresh: the same password twice gives two stored forms.
    void changeUsesFreshSalt() {
        TempDir dir;
        TSysOption sys(dir.File("Option.ini"));
        sys.Load();
        std::string stored[2];
        for (auto& s : stored) {
            auto watch = WhenModal<TChangePasswordForm>([&](TChangePasswordForm* form) {
                QTest::keyClicks(form->findChild<QLineEdit*>("edtPswd"), "same");
                QTest::keyClicks(form->findChild<QLineEdit*>("edtConfirmPswd"), "same");
                auto box = AnswerNextMessageBox();
                QTest::mouseClick(form->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
            });
            ChangeAdminPassword(sys, nullptr);
            s = sys.Password;
        }
        QVERIFY(IsAdminPasswordHash(stored[0]));
        QVERIFY(stored[0] != stored[1]);
        QVERIFY(AdminPasswordMatches("same", stored[1]));
    }

    void changeToEmptyPassword() {
        TempDir dir;
        TSysOption sys(dir.File("Option.ini"));
        sys.Load();
        auto watch = WhenModal<TChangePasswordForm>([&](TChangePasswordForm* form) {
            QTest::keyClicks(form->findChild<QLineEdit*>("edtConfirmPswd"), "  ");
            auto box = AnswerNextMessageBox();
            QTest::mouseClick(form->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
        });
        ChangeAdminPassword(sys, nullptr);
        QVERIFY(IsAdminPasswordHash(sys.Password));
        QVERIFY(RunPrompt(sys, "").Answer);
        QVERIFY(!RunPrompt(sys, "kestra").Answer);
    }

    // Option.ini cannot be replaced (a directory stands in its place, which
    // stops root too): the error box under the application's title, the
    // dialog stays open, the new password holds for this run only.
    void changeThatCannotBeSavedKeepsDialogOpen() {
        TempDir dir;
        const std::string ini = dir.File("Option.ini");
        std::filesystem::create_directory(ini);
        TSysOption sys(ini);
        sys.Load();
        std::shared_ptr<SeenBox> box;
        bool stayed = false;
        auto watch = WhenModal<TChangePasswordForm>([&](TChangePasswordForm* form) {
            QTest::keyClicks(form->findChild<QLineEdit*>("edtPswd"), "newpass");
            QTest::keyClicks(form->findChild<QLineEdit*>("edtConfirmPswd"), "newpass");
            box = AnswerNextMessageBox();
            QTest::mouseClick(form->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
            stayed = form->isVisible();
            QTest::mouseClick(form->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
        });
        ChangeAdminPassword(sys, nullptr);
        QVERIFY(box->Seen);
        QCOMPARE(box->Text, QString::fromStdString("Unable to write to " + ini));
        QCOMPARE(box->Title, QStringLiteral("Tavrin门锁接口"));
        QCOMPARE(box->Icon, QMessageBox::Critical);
        QVERIFY(stayed);
        QVERIFY(RunPrompt(sys, "newpass").Answer);
    }

    void changeLooksAsDesigned() {
        TempDir dir;
        TSysOption sys(dir.File("Option.ini"));
        TChangePasswordForm form(sys, nullptr);
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(form.windowTitle(), QStringLiteral("更改管理员密码"));
        QCOMPARE(form.size(), QSize(346, 163));
        QCOMPARE(form.minimumSize(), form.maximumSize());
        QCOMPARE(form.findChild<QLineEdit*>("edtConfirmPswd")->echoMode(), QLineEdit::Password);
        QStringList order;
        for (int i = 0; i < 4; ++i) {
            order << form.focusWidget()->objectName();
            QTest::keyClick(form.focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(order, QStringList({"edtPswd", "edtConfirmPswd", "btnOK", "btnCancel"}));
        // Escape is the cancel button.
        QTest::keyClick(form.focusWidget(), Qt::Key_Escape);
        QVERIFY(!form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Rejected));
    }
};

QTEST_MAIN(PasswordFormsTest)
#include "PasswordFormsTest.moc"
