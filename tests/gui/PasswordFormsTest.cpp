#include "gui/GuiTestSupport.h"
#include "log/LogFile.h"
#include "settings/AdminPassword.h"
#include "settings/SysOption.h"
#include "support/FixedClock.h"
#include "window/ChangePasswordForm.h"
#include "window/CheckPasswordForm.h"
#include "window/FormKit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <filesystem>

using namespace keyvane;
using namespace keyvane::test;

namespace {

using std::chrono::milliseconds;

// The settings, the log and the wrong tries of one run, in a temporary
// directory; the tries' waits run on a clock that the test moves.
struct Admin {
    TempDir dir;
    std::string ini = dir.File("Option.ini");
    TSysOption sys{ini};
    FixedClock clock{At(2026, 12, 17, 13, 40, 0)};
    TLogFile log{dir.File("test.LOG"), clock};
    AdminPasswordTries::Time now{};
    AdminPasswordTries tries{[this] { return now; }};
    AdminPasswordContext context{sys, log, tries};

    // `iniText` null: no Option.ini at all.
    explicit Admin(const QString& iniText = QString()) {
        if (!iniText.isNull())
            WriteFile(ini, iniText.toStdString());
        sys.Load();
    }
    void Pass(milliseconds time) { now += time; }
    // The log's lines, each without its time stamp.
    QStringList LogLines() const {
        QStringList lines;
        for (const QString& line :
             QString::fromStdString(ReadFile(log.FileName)).split(QStringLiteral("\r\n")))
            if (!line.isEmpty())
                lines << line.mid(20);
        return lines;
    }
};

QString WrongLine(int count, int seconds) {
    return QStringLiteral("管理员密码输入错误，连续第%1次，操作员=%2；%3秒内不再接受输入")
        .arg(count)
        .arg(SystemUserName())
        .arg(seconds);
}

// Tab from the first field until `button` has the focus, then Enter.
void TabToAndEnter(QWidget* form, const char* button) {
    auto* target = form->findChild<QPushButton*>(button);
    for (int i = 0; i < 6 && form->focusWidget() != target; ++i)
        QTest::keyClick(form->focusWidget(), Qt::Key_Tab);
    QCOMPARE(form->focusWidget(), target);
    QTest::keyClick(target, Qt::Key_Return);
}

// Types `text` key by key, Chinese characters too (keyClicks takes Latin-1 only).
void Type(QLineEdit* edit, const QString& text) {
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

void Enter(TCheckPasswordForm* form, const QString& entry) {
    auto* edit = form->findChild<QLineEdit*>("edtPswd");
    edit->clear();
    Type(edit, entry);
    QTest::mouseClick(form->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
}

// What one prompt did with one entry: the answer and the boxes it showed.
struct PromptRun {
    bool Answer = false;
    std::shared_ptr<SeenBox> Box;
    bool StayedOpen = false;
    bool FocusInEdit = false;
};

PromptRun RunPrompt(const AdminPasswordContext& admin, const QString& entry) {
    PromptRun run;
    auto watch = WhenModal<TCheckPasswordForm>([&](TCheckPasswordForm* form) {
        run.Box = AnswerNextMessageBox();
        Enter(form, entry);
        run.StayedOpen = form->isVisible();
        run.FocusInEdit = form->focusWidget() == form->findChild<QLineEdit*>("edtPswd");
        if (run.StayedOpen)
            QTest::keyClick(form, Qt::Key_Escape);
    });
    run.Answer = CheckAdminPassword(admin, nullptr);
    return run;
}

// Sets a new password in the change dialog, confirming it with Enter.
std::shared_ptr<SeenBox> ChangeTo(const AdminPasswordContext& admin, const QString& first,
                                  const QString& second, bool* stayedOpen = nullptr) {
    std::shared_ptr<SeenBox> box;
    auto watch = WhenModal<TChangePasswordForm>([&](TChangePasswordForm* form) {
        Type(form->findChild<QLineEdit*>("edtPswd"), first);
        Type(form->findChild<QLineEdit*>("edtConfirmPswd"), second);
        box = AnswerNextMessageBox();
        QTest::keyClick(form->findChild<QLineEdit*>("edtConfirmPswd"), Qt::Key_Return);
        if (stayedOpen)
            *stayedOpen = form->isVisible();
        if (form->isVisible())
            form->reject();
    });
    ChangeAdminPassword(admin, nullptr);
    return box;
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
        Admin admin(iniText);

        const PromptRun run = RunPrompt(admin.context, entry);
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
        // A wrong try is logged with its count and who tried, never what was typed.
        QCOMPARE(admin.LogLines(), accepted ? QStringList() : QStringList{WrongLine(1, 1)});
        if (!entry.trimmed().isEmpty())
            QVERIFY(
                !QString::fromStdString(ReadFile(admin.log.FileName)).contains(entry.trimmed()));
        QVERIFY(!std::filesystem::exists(admin.ini) || !iniText.isNull());
    }

    // Any number of tries, each after its wait; Enter is the OK button.
    void promptRetriesUntilRight() {
        Admin admin;
        int boxes = 0;
        auto watch = WhenModal<TCheckPasswordForm>([&](TCheckPasswordForm* form) {
            auto* edit = form->findChild<QLineEdit*>("edtPswd");
            for (const char* wrong : {"KESTRA", "kestra1"}) {
                QTRY_VERIFY(form->findChild<QPushButton*>("btnOK")->isEnabled());
                auto box = AnswerNextMessageBox();
                edit->clear();
                QTest::keyClicks(edit, wrong);
                QTest::keyClick(edit, Qt::Key_Return);
                boxes += box->Seen ? 1 : 0;
                QVERIFY(form->isVisible());
                admin.Pass(milliseconds(30000));
            }
            QTRY_VERIFY(form->findChild<QPushButton*>("btnOK")->isEnabled());
            edit->clear();
            QTest::keyClicks(edit, "kestra");
            QTest::keyClick(edit, Qt::Key_Return);
        });
        QVERIFY(CheckAdminPassword(admin.context, nullptr));
        QCOMPARE(boxes, 2);
        QCOMPARE(admin.tries.WrongInARow(), 0);
    }

    // After each wrong try the prompt takes nothing for twice the wait
    // after the one before, up to 30 s, without holding up the window: the
    // field takes typing, 确定 is off and the seconds left are shown. The
    // count lives as long as the run, past the prompt that is closed; the
    // right password starts it afresh.
    void wrongTriesWaitTwiceAsLong() {
        Admin admin;
        const int waits[] = {1, 2, 4, 8, 16, 30, 30};
        QStringList expectedLog;
        for (int i = 0; i < int(std::size(waits)); ++i) {
            const int wait = waits[i];
            bool ok = true;
            auto watch = WhenModal<TCheckPasswordForm>([&](TCheckPasswordForm* form) {
                auto* edit = form->findChild<QLineEdit*>("edtPswd");
                auto* button = form->findChild<QPushButton*>("btnOK");
                auto* label = form->findChild<QLabel*>("WaitLabel");
                // Opened within the last try's wait (none before the first).
                ok = ok && button->isEnabled() && label->text().isEmpty();
                {
                    auto box = AnswerNextMessageBox();
                    QTest::keyClicks(edit, "wrong-" + QString::number(i));
                    QTest::keyClick(edit, Qt::Key_Return);
                    ok = ok && box->Seen;
                }
                ok = ok && !button->isEnabled() &&
                     label->text() ==
                         QStringLiteral("已连续输错%1次，请 %2 秒后再试").arg(i + 1).arg(wait);
                if (i == 2)
                    ok = ok && KeepScreenshot(*form, QStringLiteral("password-prompt-waiting"));
                // Within the wait: typing goes on, Enter takes no try.
                edit->clear();
                QTest::keyClicks(edit, "kestra");
                ok = ok && edit->text() == "kestra";
                {
                    auto box = AnswerNextMessageBox();
                    QTest::keyClick(edit, Qt::Key_Return);
                    QTest::qWait(50);
                    ok = ok && !box->Seen && form->isVisible();
                }
                admin.Pass(milliseconds(wait * 1000 - 1));
                QTest::qWait(450); // two ticks of the prompt's timer
                ok = ok && !button->isEnabled() &&
                     label->text() == QStringLiteral("已连续输错%1次，请 1 秒后再试").arg(i + 1);
                // Closed before the wait is over, so that the next prompt
                // opens within it.
                if (i + 1 < int(std::size(waits))) {
                    QTest::mouseClick(form->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
                    return;
                }
                admin.Pass(milliseconds(1));
                QTRY_VERIFY(button->isEnabled());
                ok = ok && label->text().isEmpty();
                edit->clear();
                QTest::keyClicks(edit, "kestra");
                QTest::keyClick(edit, Qt::Key_Return);
            });
            const bool answer = CheckAdminPassword(admin.context, nullptr);
            QVERIFY2(ok, qPrintable(QStringLiteral("wrong try %1").arg(i + 1)));
            QCOMPARE(answer, i + 1 == int(std::size(waits)));
            expectedLog << WrongLine(i + 1, wait);
            if (i + 1 < int(std::size(waits))) {
                // The prompt opened again within the wait takes no try either.
                auto again = WhenModal<TCheckPasswordForm>([&](TCheckPasswordForm* form) {
                    ok = !form->findChild<QPushButton*>("btnOK")->isEnabled();
                    form->reject();
                });
                QVERIFY(!CheckAdminPassword(admin.context, nullptr));
                QVERIFY(ok);
                admin.Pass(milliseconds(1));
            }
        }
        QCOMPARE(admin.LogLines(), expectedLog);
        // Right at last: the next wrong try waits 1 s again.
        QCOMPARE(admin.tries.WrongInARow(), 0);
        const PromptRun run = RunPrompt(admin.context, "still wrong");
        QVERIFY(!run.Answer);
        QCOMPARE(admin.LogLines().last(), WrongLine(1, 1));
    }

    // After a wrong entry the field's text is selected: typing the right
    // password replaces it instead of adding to it.
    void wrongEntryIsReplacedByTheNextTry() {
        Admin admin;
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
            admin.Pass(milliseconds(1000));
            QTRY_VERIFY(form->findChild<QPushButton*>("btnOK")->isEnabled());
            auto box = AnswerNextMessageBox();
            QTest::keyClicks(form->focusWidget(), "kestra");
            QTest::keyClick(form->focusWidget(), Qt::Key_Return);
            if (form->isVisible())
                form->reject();
        });
        QVERIFY(CheckAdminPassword(admin.context, nullptr));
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
        Admin admin;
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
        QVERIFY(!CheckAdminPassword(admin.context, nullptr));
        QVERIFY(watch->Seen());
    }

    // A keyboard user who tabs to 取消 and presses Enter cancels; one who
    // tabs to 确定 confirms.
    void changeByKeyboardPressesTheFocusedButton() {
        for (const bool cancel : {true, false}) {
            Admin admin;
            std::shared_ptr<SeenBox> box;
            auto watch = WhenModal<TChangePasswordForm>([&](TChangePasswordForm* form) {
                QTest::keyClicks(form->findChild<QLineEdit*>("edtPswd"), "Keyboard 1");
                QTest::keyClick(form->focusWidget(), Qt::Key_Tab);
                QTest::keyClicks(form->focusWidget(), "Keyboard 1");
                if (!cancel)
                    box = AnswerNextMessageBox();
                TabToAndEnter(form, cancel ? "btnCancel" : "btnOK");
            });
            ChangeAdminPassword(admin.context, nullptr);
            QVERIFY(watch->Seen());
            if (cancel) {
                QCOMPARE(admin.sys.Password, DefaultAdminPassword());
                QVERIFY(!std::filesystem::exists(admin.ini));
            } else {
                QVERIFY(box && box->Seen);
                QCOMPARE(box->Text, QStringLiteral("管理员密码更改成功！"));
                QVERIFY(AdminPasswordMatches("Keyboard 1", admin.sys.Password));
            }
        }
    }

    // What a person sees: caption, size, hidden typing and the tab order.
    void promptLooksAsDesigned() {
        Admin admin;
        TCheckPasswordForm form(admin.context, nullptr);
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
        Admin admin;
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
        ChangeAdminPassword(admin.context, nullptr);
        QVERIFY(box->Seen);
        QCOMPARE(box->Text, QStringLiteral("您两次输入的密码不一致，请重新输入！"));
        QCOMPARE(box->Title, QStringLiteral("提示"));
        QCOMPARE(box->Icon, QMessageBox::Critical);
        QVERIFY(stayed);
        QCOMPARE(kept1, QStringLiteral("abc"));
        QCOMPARE(kept2, QStringLiteral("abd"));
        QCOMPARE(admin.sys.Password, DefaultAdminPassword());
        QVERIFY(!std::filesystem::exists(admin.ini));
        QCOMPARE(admin.LogLines(), QStringList());
    }

    // Shorter than eight characters, counted as characters and not bytes
    // (seven Chinese ones are 21 bytes), and after trimming: refused with a
    // box that says so, the dialog stays open, nothing changes or is saved.
    void changeRefusesShortPasswords_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blanks only") << "    " << false;
        QTest::newRow("seven characters") << "1234567" << false;
        QTest::newRow("seven with blanks around") << "  1234567   " << false;
        QTest::newRow("seven Chinese characters") << "前台夜班的密码" << false;
        QTest::newRow("eight characters") << "12345678" << true;
        QTest::newRow("eight Chinese characters") << "前台夜班专用密码" << true;
    }

    void changeRefusesShortPasswords() {
        QFETCH(QString, entry);
        QFETCH(bool, accepted);
        Admin admin;
        bool stayed = false;
        const auto box = ChangeTo(admin.context, entry, entry, &stayed);
        QVERIFY(box->Seen);
        QCOMPARE(stayed, !accepted);
        if (accepted) {
            QCOMPARE(box->Text, QStringLiteral("管理员密码更改成功！"));
            QVERIFY(AdminPasswordMatches(entry.trimmed().toStdString(), admin.sys.Password));
            return;
        }
        QCOMPARE(box->Text, QStringLiteral("新密码太短：至少需要8个字符，请重新输入！"));
        QCOMPARE(box->Title, QStringLiteral("提示"));
        QCOMPARE(box->Icon, QMessageBox::Critical);
        QCOMPARE(admin.sys.Password, DefaultAdminPassword());
        QVERIFY(!std::filesystem::exists(admin.ini));
        QCOMPARE(admin.LogLines(), QStringList());
        QVERIFY(RunPrompt(admin.context, "kestra").Answer);
        QVERIFY(!RunPrompt(admin.context, entry).Answer);
    }

    // The first change on a fresh installation: the hash form in the file,
    // every system key written, and the next prompt takes the new password.
    void changeSavesHashAndNextPromptUsesIt() {
        Admin admin;
        const std::string& ini = admin.ini;
        TSysOption& sys = admin.sys;
        // Blanks around, differing between the two fields: still equal.
        const auto box = ChangeTo(admin.context, " Night Shift  ", "Night Shift ");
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

        // Who changed it is logged, never the password or its hash.
        QCOMPARE(admin.LogLines(),
                 QStringList{QStringLiteral("管理员密码已更改，操作员=") + SystemUserName()});
        const std::string logText = ReadFile(admin.log.FileName);
        QVERIFY(logText.find("Night Shift") == std::string::npos);
        QVERIFY(logText.find(sys.Password) == std::string::npos);

        // The running program and a restarted one both take the new password.
        QVERIFY(RunPrompt(admin.context, "Night Shift").Answer);
        Admin restarted;
        AdminPasswordContext later{reloaded, restarted.log, restarted.tries};
        QVERIFY(RunPrompt(later, "  Night Shift ").Answer);
        QVERIFY(!RunPrompt(later, "kestra").Answer);
        restarted.Pass(milliseconds(1000));
        QVERIFY(!RunPrompt(later, "night shift").Answer);
    }

    // Each change salts afresh: the same password twice gives two stored forms.
    void changeUsesFreshSalt() {
        Admin admin;
        std::string stored[2];
        for (auto& s : stored) {
            const auto box = ChangeTo(admin.context, "the same one", "the same one");
            QVERIFY(box->Seen);
            s = admin.sys.Password;
        }
        QVERIFY(IsAdminPasswordHash(stored[0]));
        QVERIFY(stored[0] != stored[1]);
        QVERIFY(AdminPasswordMatches("the same one", stored[1]));
    }

    // The factory password is in force as long as the stored value is it,
    // as text or as a hash; the query the status page asks.
    void factoryPasswordInForce_data() {
        QTest::addColumn<QString>("iniText");
        QTest::addColumn<bool>("factory");
        QTest::newRow("no Option.ini") << QString() << true;
        QTest::newRow("no Password key") << "[SysOption]\r\nDoorlockPortNo=8886\r\n" << true;
        QTest::newRow("written as text")
            << QString::fromStdString("[SysOption]\r\nPassword=" + DefaultAdminPassword() + "\r\n")
            << true;
        QTest::newRow("written as its hash")
            << QString::fromStdString(
                   "[SysOption]\r\nPassword=" + HashAdminPassword(DefaultAdminPassword()) + "\r\n")
            << true;
        QTest::newRow("another text") << "[SysOption]\r\nPassword=Front Desk\r\n" << false;
        QTest::newRow("another hash")
            << QString::fromStdString("[SysOption]\r\nPassword=" + HashAdminPassword("Front Desk") +
                                      "\r\n")
            << false;
    }

    void factoryPasswordInForce() {
        QFETCH(QString, iniText);
        QFETCH(bool, factory);
        Admin admin(iniText);
        QCOMPARE(IsFactoryAdminPassword(admin.sys.Password), factory);
    }

    // Option.ini cannot be replaced (a directory stands in its place, which
    // stops root too): the error box under the application's title, the
    // dialog stays open, the new password holds for this run only.
    void changeThatCannotBeSavedKeepsDialogOpen() {
        Admin admin;
        const std::string& ini = admin.ini;
        std::filesystem::create_directory(ini);
        bool stayed = false;
        const auto box = ChangeTo(admin.context, "new pass 1", "new pass 1", &stayed);
        QVERIFY(box->Seen);
        QCOMPARE(box->Text, QString::fromStdString("Unable to write to " + ini));
        QCOMPARE(box->Title, QStringLiteral("Tavrin门锁接口"));
        QCOMPARE(box->Icon, QMessageBox::Critical);
        QVERIFY(stayed);
        QCOMPARE(
            admin.LogLines(),
            QStringList{QStringLiteral("管理员密码已更改，但没有写入设置文件，重新启动后仍是原来的"
                                       "密码，操作员=") +
                        SystemUserName() + QString::fromStdString("：Unable to write to " + ini)});
        QVERIFY(RunPrompt(admin.context, "new pass 1").Answer);
    }

    void changeLooksAsDesigned() {
        Admin admin;
        TChangePasswordForm form(admin.context, nullptr);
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
