/*
 * Qt Test suite for the main window TMainForm, run against a KeyvaneRuntime built in a temporary
 * installation with the simulated encoder, a fixed clock and a live TCP server. Each test builds
 * an Installation, constructs the form, and drives the form's dialogs through WhenModal and
 * AnswerPrompt watches. The watches are set up before the action that opens a dialog, because the
 * dialog's modal loop runs inside that action. PMS requests go over loopback with ReplyTo, and the
 * memo, status bar labels and day log are then compared with exact Chinese or English texts. The
 * encoder library is loaded once in initTestCase and shared by every Installation through a
 * file-scope pointer.
 */
#include "window/MainForm.h"
#include "common/AppPaths.h"
#include "device/Keyvane.h"
#include "encoder/EncoderLibrary.h"
#include "encoder/simulator/SimulatorState.h"
#include "gui/GuiTestSupport.h"
#include "log/LogFile.h"
#include "runtime/KeyvaneRuntime.h"
#include "support/FixedClock.h"
#include "support/FreePort.h"
#include "support/LoopbackClient.h"
#include "window/AboutForm.h"
#include "window/ChangePasswordForm.h"
#include "window/CheckPasswordForm.h"
#include "window/DoorlockTestForm.h"
#include "window/FormKit.h"
#include "window/OptionForm.h"
#include "window/TerminationSignals.h"
#include "xml/DoorlockServer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTextBlock>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace keyvane;
using namespace keyvane::test;

namespace {

// Expected caption of the window and of the application.
const QString Title = QStringLiteral("Tavrin门锁接口");
// The memo's first line once the server listens.
const QString StartLine = QStringLiteral("门锁接口监听服务器已经启动...");
// The line the window writes as it is destroyed.
const QString StopLine = QStringLiteral("接口监听服务器已经停止。");

// Every runtime is built on this library, so it is loaded before the first test and reset only
// after the last.
std::unique_ptr<EncoderLibrary> encoderLibrary;

// A descriptor closed when it goes.
class Socket {
  public:
    // SOCK_CLOEXEC keeps the descriptor out of child processes. If socket fails, fd_ is -1 and the
    // destructor skips close.
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Not copyable, so exactly one owner closes the descriptor.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Holds a port on all local IPv4 addresses, as another program would.
class PortHolder {
  public:
    // sin_port stays zero from value-initialisation, so bind lets the kernel pick a free port.
    // getsockname then reads back which one.
    PortHolder() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Binding every IPv4 address and listening means the server's own bind to this port fails,
        // which bindErrorBox relies on.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(socket_.fd(), 1);
        socklen_t len = sizeof addr;
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    int Port() const { return port_; }

  private:
    Socket socket_;
    int port_ = 0;
};

// A full issue request; an OutDate far ahead keeps the stay valid against the fixed clock.
const std::string IssueRequest =
    "<DoorRequest type=\"IssueCard\"><RequestID>1</RequestID><RegisterId>R1</RegisterId>"
    "<Building>00</Building><Floor>02</Floor><Room>0208</Room><Guest>Guest</Guest>"
    "<InDate>2024-05-01</InDate><InTime>14:00:00</InTime><OutDate>2099-05-03</OutDate>"
    "<OutTime>12:00:00</OutTime><Copy>False</Copy></DoorRequest>";

// True only for the success reply carrying a card number that does not start with '0'. The tail
// "</CardNo></DoorResponse>" is 24 characters, so size > head + 24 demands at least one digit. For
// example, head + "1234" + tail is 4 longer than head + 24 and starts with '1'.
bool IsIssueSuccess(const std::string& reply) {
    const std::string head = "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                             "<ResultMessage>发卡成功</ResultMessage><CardNo>";
    return reply.starts_with(head) && reply.ends_with("</CardNo></DoorResponse>") &&
           reply.size() > head.size() + 24 && reply[head.size()] != '0';
}

// The moment every window here starts at, by the runtime's clock.
const TDateTime StartedAt = At(2026, 12, 17, 13, 40, 0);

// keyvane installed in a temporary directory, its server on a free port
// (or on `port`), the simulated encoder's state there too; `more` goes at
// the end of Option.ini.
struct Installation {
    // Members are destroyed in reverse order, so the runtime goes before the clock and the
    // directory.
    TempDir dir;
    // The clock never moves, so every "since" text in the status bar shows the StartedAt minute.
    FixedClock clock{StartedAt};
    std::unique_ptr<KeyvaneRuntime> runtime;

    // The default argument calls FreePort anew for each Installation.
    explicit Installation(int port = FreePort(), const std::string& more = "",
                          bool attached = true) {
        // ENCODER_SIM_STATE is process-wide and set before the runtime exists, so the latest
        // Installation's state file is the one named.
        qputenv("ENCODER_SIM_STATE", QByteArray::fromStdString(dir.File("encoder.state")));
        // Writes the encoder state file before the runtime is built.
        Attach(attached);
        // `more` follows the [SysOption] line directly, so it can add keys there or open further
        // sections.
        WriteFile(dir.File("Option.ini"),
                  "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n" + more);
        runtime = std::make_unique<KeyvaneRuntime>(dir.Path(), *encoderLibrary, clock);
        InstallOptionDialog(runtime->Device(), runtime->DoorlockOption(), runtime->LogFile());
    }
    // The day's log, each line without its time stamp.
    QStringList LogLines() const {
        QStringList lines;
        // Lines end in CRLF; the empty piece after the last one is dropped. mid(20) drops the
        // 20-character stamp "YYYY-MM-DD hh:mm:ss ".
        for (const QString& line : QString::fromStdString(ReadFile(runtime->LogFile().FileName))
                                       .split(QStringLiteral("\r\n")))
            if (!line.isEmpty())
                lines << line.mid(20);
        return lines;
    }
    // The port the running server reports, which the PMS requests below connect to.
    int Port() const { return runtime->Server().Port(); }
    // Plugs the simulated encoder in or pulls it out.
    void Attach(bool attached) const {
        // Loads the state file, flips the flag and saves it back.
        sim::StateFile file(dir.File("encoder.state"));
        file.Get().Attached = attached;
        file.Save();
    }
};

// A read request with no fields.
const std::string ReadRequest = "<DoorRequest type=\"ReadCard\"/>";

// A memo line as the window stamps it.
bool IsStampedLine(const QString& line, const QString& text) {
    // Static, so the pattern is compiled once. It matches the 20-character stamp, date, time and
    // trailing space.
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));
    // The text must equal the rest of the line exactly, not just end with it.
    return stamp.match(line).hasMatch() && line.mid(20) == text;
}

// Answers the next password prompt with `entry`, or cancels it when null;
// after a wrong try, once its wait is over.
std::shared_ptr<ModalWatch> AnswerPrompt(const char* entry) {
    // The watch belongs to the caller, so a prompt is answered only while the returned pointer is
    // held.
    return WhenModal<TCheckPasswordForm>([entry](TCheckPasswordForm* prompt) {
        if (!entry) {
            // A null entry clicks Cancel and types nothing.
            QTest::mouseClick(prompt->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
            return;
        }
        auto* ok = prompt->findChild<QPushButton*>("btnOK");
        // After a wrong password the OK button is disabled for a while. QTRY waits up to 5 s for
        // it; on timeout the test fails and the lambda returns.
        QTRY_VERIFY_WITH_TIMEOUT(ok->isEnabled(), 5000);
        QTest::keyClicks(prompt->findChild<QLineEdit*>("edtPswd"), entry);
        QTest::mouseClick(ok, Qt::LeftButton);
    });
}

bool IsRed(const QLabel* label) {
    // Exact colour comparison, so any other shade counts as not red.
    return label->palette().color(QPalette::WindowText) == QColor(192, 0, 0);
}

// Watches for a dialog by class and closes it at once.
std::shared_ptr<ModalWatch> CloseWhenShown(const char* className) {
    // Closing the dialog acts as a cancel, so the action under test goes no further.
    return WhenModal(className, nullptr, [](QWidget* w) { w->close(); });
}

// Each entry is "objectName=text", with "-" for a separator, so menus compare as one string list.
QStringList MenuEntries(QMenu* menu) {
    QStringList entries;
    for (QAction* a : menu->actions())
        entries << (a->isSeparator() ? QStringLiteral("-")
                                     : a->objectName() + QLatin1Char('=') + a->text());
    return entries;
}

// The memo's text at each change, so that the stop line written as the
// window goes can still be seen.
struct MemoTap {
    QString Text;
    // The tap must outlive the memo or be destroyed after it: the handler captures `this`, and the
    // connection ends only when `memo` goes.
    explicit MemoTap(TMainForm& form) {
        auto* memo = form.findChild<QPlainTextEdit*>("InfoMemo");
        // Starts from the text already shown, since lines written before the connection give no
        // signal.
        Text = memo->toPlainText();
        QObject::connect(memo, &QPlainTextEdit::textChanged, memo,
                         [this, memo] { Text = memo->toPlainText(); });
    }
};

} // namespace

class MainFormTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        // Loads the encoder libraries from the test program's own directory.
        encoderLibrary = EncoderLibrary::Load(ProgramDirectory());
        // A non-empty simulator name shows the simulated encoder is the one loaded.
        QVERIFY(!encoderLibrary->SimulatorName().empty());
    }

    // Releases the library after every runtime built on it is gone.
    void cleanupTestCase() { encoderLibrary.reset(); }

    void captionsMenusAndToolBar() {
        Installation inst;
        // Constructing the form starts the server, as the Active check below shows.
        TMainForm form(*inst.runtime, DoorlockInterfaceKind);
        QCOMPARE(form.windowTitle(), Title);
        QCOMPARE(ApplicationTitle(), Title);
        QVERIFY(!form.windowIcon().isNull());
        QCOMPARE(form.size(), QSize(873, 500));
        QCOMPARE(form.findChild<QPlainTextEdit*>("InfoMemo")->toPlainText(), StartLine);
        QVERIFY(inst.runtime->Server().Active());
        QVERIFY(form.findChild<QStatusBar*>("StatusBar")->currentMessage().isEmpty());
        // Qt's own texts, like the window's, are Chinese.
        QMessageBox plain(QMessageBox::NoIcon, QString(), QString(), QMessageBox::Ok);
        QCOMPARE(plain.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));

        // The operator cannot edit the server's lines away.
        form.show();
        // The window must be active for the key events below to reach the memo.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        auto* memo = form.findChild<QPlainTextEdit*>("InfoMemo");
        memo->setFocus();
        // Select all, delete and type a letter; an unchanged text shows the memo is read-only.
        QTest::keyClick(memo, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(memo, Qt::Key_Delete);
        QTest::keyClicks(memo, "x");
        QCOMPARE(memo->toPlainText(), StartLine);
        form.hide();

        QStringList menus;
        for (QAction* a : form.menuBar()->actions())
            menus << a->menu()->objectName() + QLatin1Char('=') + a->text();
        QCOMPARE(menus,
                 QStringList({"FileMenu=文件(&F)", "ToolMenu=工具(&T)", "HelpMenu=帮助(&H)"}));
        QCOMPARE(MenuEntries(form.findChild<QMenu*>("FileMenu")),
                 QStringList({"ExitMenuItem=退出(&X)"}));
        QCOMPARE(MenuEntries(form.findChild<QMenu*>("ToolMenu")),
                 QStringList({"OptionMenuItem=选项(&O)...", "T1=测试(&T)", "-",
                              "ChangePasswordMenuItem=更改管理员密码(&C)"}));
        QCOMPARE(MenuEntries(form.findChild<QMenu*>("HelpMenu")),
                 QStringList({"AboutMenuItem=关于(&A)..."}));

        QStringList buttons;
        auto* bar = form.findChild<QToolBar*>("ToolBar");
        for (QAction* a : bar->actions())
            buttons << (a->isSeparator()
                            ? QStringLiteral("-")
                            : bar->widgetForAction(a)->objectName() + '=' + a->objectName());
        QCOMPARE(buttons, QStringList({"OptionButton=OptionAction",
                                       "ChangePasswordButton=ChangePasswordAction", "-",
                                       "HelpButton=AboutAction", "-", "ExitButton=ExitAction"}));

        // No action has a shortcut; four carry an image, the test action none.
        for (const char* name :
             {"ExitAction", "OptionAction", "TestAction", "ChangePasswordAction", "AboutAction"}) {
            auto* action = form.findChild<QAction*>(name);
            QVERIFY2(action, name);
            QVERIFY2(action->shortcuts().isEmpty(), name);
            // Only TestAction has no icon.
            QCOMPARE(action->icon().isNull(), QByteArray(name) == "TestAction");
        }
        // Covers every menu under the form, including ones not on the menu bar.
        for (QMenu* menu : form.findChildren<QMenu*>())
            for (QAction* item : menu->actions())
                QVERIFY(item->shortcuts().isEmpty());
    }

    // Every way of closing asks for the password; only the right one closes,
    // and the stop line is written as the window goes.
    void closingAsksPassword_data() {
        QTest::addColumn<QString>("how");
        // "close" closes the window directly; the other rows name the object to trigger or click.
        QTest::newRow("close box") << "close";
        QTest::newRow("exit menu item") << "ExitMenuItem";
        QTest::newRow("exit tool button") << "ExitButton";
    }

    void closingAsksPassword() {
        QFETCH(QString, how);
        Installation inst;
        auto form = std::make_unique<TMainForm>(*inst.runtime, DoorlockInterfaceKind);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        bool closed = false;
        // Closed is connected before any attempt, so any close, even a wrong one, would be seen.
        connect(form.get(), &TMainForm::Closed, this, [&] { closed = true; });
        auto attempt = [&] {
            if (how == "close")
                form->close();
            else if (how == "ExitButton")
                QTest::mouseClick(form->findChild<QToolButton*>("ExitButton"), Qt::LeftButton);
            else
                form->findChild<QAction*>(how)->trigger();
        };

        {
            // The block releases the watch, so it cannot answer the next prompt.
            auto prompt = AnswerPrompt(nullptr);
            attempt();
            // The prompt ran and was answered inside attempt(), so Seen is already settled.
            QVERIFY(prompt->Seen());
        }
        QVERIFY(!closed);
        QVERIFY(form->isVisible());
        {
            // A wrong password is refused in the prompt, which then stays
            // until cancelled.
            std::shared_ptr<SeenBox> box;
            // Inside the prompt's own modal loop: the box watch is set before OK so the refusal
            // box is caught. The box is answered during the OK click, and then Cancel ends the
            // prompt.
            auto wrong = WhenModal<TCheckPasswordForm>([&box](TCheckPasswordForm* p) {
                box = AnswerNextMessageBox();
                QTest::keyClicks(p->findChild<QLineEdit*>("edtPswd"), "Kestra");
                QTest::mouseClick(p->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
                QTest::mouseClick(p->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
            });
            attempt();
            QVERIFY(wrong->Seen());
            QVERIFY(box->Seen);
        }
        QVERIFY(!closed);
        QVERIFY(inst.runtime->Server().Active());
        // After refused closes the server still issues cards.
        QVERIFY(IsIssueSuccess(ReplyTo(inst.Port(), IssueRequest)));

        {
            auto prompt = AnswerPrompt(" kestra");
            attempt();
            QVERIFY(prompt->Seen());
        }
        QVERIFY(closed);
        QVERIFY(!form->isVisible());
        // The tap is made while the hidden form still exists, since the stop line is written only
        // when the form is destroyed by reset().
        MemoTap memo(*form);
        form.reset();
        // Exactly two lines: nothing was written for the refused closes or the issued card.
        QCOMPARE(memo.Text, StartLine + '\n' + StopLine);
        QVERIFY(!inst.runtime->Server().Active());
    }

    // Options, Change password and Test (which cuts keys) open their
    // dialogs only after the right password; About opens without one.
    void actionsAndPassword_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<bool>("guarded");
        // Rows give the dialog's class as its meta-object name with namespace, which inherits()
        // matches.
        QTest::newRow("options") << "OptionAction"
                                 << "keyvane::TOptionForm" << true;
        QTest::newRow("change password") << "ChangePasswordAction"
                                         << "keyvane::TChangePasswordForm" << true;
        QTest::newRow("test") << "TestAction"
                              << "keyvane::TDoorlockTestForm" << true;
        QTest::newRow("about") << "AboutAction"
                               << "keyvane::TAboutForm" << false;
    }

    void actionsAndPassword() {
        QFETCH(QString, action);
        QFETCH(QString, dialog);
        QFETCH(bool, guarded);
        Installation inst;
        TMainForm form(*inst.runtime, DoorlockInterfaceKind);
        form.show();
        // Kept as a local because WhenModal stores only the pointer to this name.
        const QByteArray dialogClass = dialog.toLatin1();
        auto* act = form.findChild<QAction*>(action);

        if (guarded) {
            // Cancelling the prompt must keep the dialog from opening. Both watches are released
            // at the block's end.
            auto prompt = AnswerPrompt(nullptr);
            auto opened = CloseWhenShown(dialogClass.constData());
            act->trigger();
            QVERIFY(prompt->Seen());
            QVERIFY(!opened->Seen());
        }
        auto prompt = AnswerPrompt("kestra");
        auto opened = CloseWhenShown(dialogClass.constData());
        act->trigger();
        // For About no prompt appears, so its Seen is false, matching guarded.
        QCOMPARE(prompt->Seen(), guarded);
        QVERIFY(opened->Seen());
    }

    // Another program holds the port, or the port setting is no port: the
    // operator is told in Chinese that the server does not run, in a box
    // under the application's title and in the memo, which never says that
    // it started; the window then works without a server.
    void bindErrorBox_data() {
        QTest::addColumn<bool>("held");
        QTest::newRow("port in use") << true;
        QTest::newRow("port setting out of range") << false;
    }

    void bindErrorBox() {
        QFETCH(bool, held);
        // Made in every row but used only when the port is held.
        PortHolder holder;
        // 70000 is above 65535, so the setting reads as no port.
        Installation inst(held ? holder.Port() : 70000);
        // The box is shown while the form is being constructed, so the watch must exist first.
        auto box = AnswerNextMessageBox();
        TMainForm form(*inst.runtime, DoorlockInterfaceKind);
        QVERIFY(box->Seen);
        const QString notRunning = QStringLiteral("门锁接口监听服务器没有启动：");
        const QString memo =
            held ? notRunning + QStringLiteral("端口 %1 已被其他程序占用。").arg(holder.Port())
                 : notRunning +
                       QString::fromStdString("The port setting DoorlockPortNo=70000 in " +
                                              inst.dir.File("Option.ini") +
                                              " is invalid: a port is a number from 1 to 65535.");
        // Only the port-in-use box adds a hint line after the memo's text.
        QCOMPARE(box->Text,
                 held ? memo + QStringLiteral(
                                   "\n请先退出占用该端口的程序（例如另一个正在运行的门锁接口），"
                                   "再重新启动本程序。")
                      : memo);
        QCOMPARE(box->Title, Title);
        QCOMPARE(box->Icon, QMessageBox::Critical);
        QCOMPARE(form.findChild<QPlainTextEdit*>("InfoMemo")->toPlainText(), memo);
        QVERIFY(!inst.runtime->Server().Active());
        form.show();
        // Without a server the window still opens About.
        auto about = CloseWhenShown("keyvane::TAboutForm");
        form.findChild<QAction*>("AboutAction")->trigger();
        QVERIFY(about->Seen());
    }

    // When an action's dialogs have gone, the keyboard is the main window's
    // again.
    void focusComesBackAfterADialog_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("dialog");
        // Only the change-password rows use it; the others just close their dialog.
        QTest::addColumn<bool>("changed"); // the new password confirmed, else cancelled
        QTest::newRow("change password, cancelled") << "ChangePasswordAction"
                                                    << "keyvane::TChangePasswordForm" << false;
        QTest::newRow("change password, changed") << "ChangePasswordAction"
                                                  << "keyvane::TChangePasswordForm" << true;
        QTest::newRow("options") << "OptionAction"
                                 << "keyvane::TOptionForm" << false;
        QTest::newRow("test") << "TestAction"
                              << "keyvane::TDoorlockTestForm" << false;
        QTest::newRow("about") << "AboutAction"
                               << "keyvane::TAboutForm" << false;
        // Here the dialog watched is the prompt itself, closed without an answer.
        QTest::newRow("closing, password prompt cancelled")
            << "ExitAction"
            << "keyvane::TCheckPasswordForm" << false;
    }

    void focusComesBackAfterADialog() {
        QFETCH(QString, action);
        QFETCH(QString, dialog);
        QFETCH(bool, changed);
        Installation inst;
        TMainForm form(*inst.runtime, DoorlockInterfaceKind);
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        // Guarded actions need the prompt answered before their dialog shows.
        const bool guarded =
            action == "OptionAction" || action == "ChangePasswordAction" || action == "TestAction";
        auto prompt = guarded ? AnswerPrompt("kestra") : nullptr;
        const QByteArray dialogClass = dialog.toLatin1();
        // When changed, the new password is typed twice and Return confirms. The confirmation box
        // appears during that key click, while `box` still holds its watch.
        auto shown = WhenModal(dialogClass.constData(), nullptr, [changed](QWidget* d) {
            if (!changed) {
                d->close();
                return;
            }
            auto box = AnswerNextMessageBox();
            QTest::keyClicks(d->findChild<QLineEdit*>("edtPswd"), "kestra night");
            QTest::keyClicks(d->findChild<QLineEdit*>("edtConfirmPswd"), "kestra night");
            QTest::keyClick(d->findChild<QLineEdit*>("edtConfirmPswd"), Qt::Key_Return);
        });
        form.findChild<QAction*>(action)->trigger();
        QVERIFY(!prompt || prompt->Seen());
        QVERIFY(shown->Seen());
        // QTRY because activation comes back through the event loop after the dialog closes.
        QTRY_COMPARE(QApplication::activeWindow(), &form);
        QVERIFY(QApplication::focusWidget());
        // Focus must be on a widget inside the main window, not merely on some window.
        QCOMPARE(QApplication::focusWidget()->window(), &form);
    }

    // The PMS is served while any dialog is open (modal for the user only).
    void requestServedWhileDialogOpen_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("dialog");
        // For ChangePasswordAction the prompt itself is the open dialog.
        QTest::newRow("password prompt") << "ChangePasswordAction"
                                         << "keyvane::TCheckPasswordForm";
        QTest::newRow("options") << "OptionAction"
                                 << "keyvane::TOptionForm";
        QTest::newRow("test") << "TestAction"
                              << "keyvane::TDoorlockTestForm";
        QTest::newRow("about") << "AboutAction"
                               << "keyvane::TAboutForm";
    }

    void requestServedWhileDialogOpen() {
        QFETCH(QString, action);
        QFETCH(QString, dialog);
        Installation inst;
        TMainForm form(*inst.runtime, DoorlockInterfaceKind);
        form.show();
        // The prompt is answered only where it is not the dialog under test.
        const bool viaPrompt = action == "OptionAction" || action == "TestAction";
        auto prompt = viaPrompt ? AnswerPrompt("kestra") : nullptr;
        std::string reply;
        const QByteArray dialogClass = dialog.toLatin1();
        // The request is sent and answered while the dialog's modal loop runs, then the dialog is
        // closed.
        auto open = WhenModal(dialogClass.constData(), nullptr, [&](QWidget* shown) {
            reply = ReplyTo(inst.Port(), IssueRequest);
            shown->close();
        });
        form.findChild<QAction*>(action)->trigger();
        QVERIFY(open->Seen());
        QVERIFY2(IsIssueSuccess(reply), reply.c_str());
    }

    // The session or the machine ends: the window closes without the
    // password, with open dialogs, in the usual shutdown order.
    void signalClosesWithoutPassword_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }

    void signalClosesWithoutPassword() {
        QFETCH(int, signal);
        Installation inst;
        // Kept to show a signal stop writes nothing to the settings.
        const std::string iniBefore = ReadFile(inst.dir.File("Option.ini"));
        // Installed before the loop, so the raised signal goes to it.
        TerminationSignals termination;
        std::unique_ptr<MemoTap> memo;
        std::shared_ptr<ModalWatch> prompt;
        // Runs once RunDoorlockInterface has entered its event loop and shown the form, which it
        // finds among the visible top-level widgets.
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* form = qobject_cast<TMainForm*>(w); form && form->isVisible()) {
                    memo = std::make_unique<MemoTap>(*form);
                    // The signal arrives while the password prompt is open.
                    prompt = WhenModal<TCheckPasswordForm>(
                        [signal](TCheckPasswordForm*) { std::raise(signal); });
                    form->findChild<QAction*>("ChangePasswordAction")->trigger();
                }
        });
        // Returns only after the termination signal has closed the window.
        RunDoorlockInterface(*inst.runtime, &termination);
        QVERIFY(termination.Arrived());
        QVERIFY(prompt && prompt->Seen());
        QVERIFY(memo);
        // The stop line is written, so shutdown went through the window's usual destruction.
        QCOMPARE(memo->Text, StartLine + '\n' + StopLine);
        QVERIFY(!inst.runtime->Server().Active());
        QCOMPARE(ReadFile(inst.dir.File("Option.ini")), iniBefore);
        // No window, prompt included, is left showing.
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY2(!w->isVisible(), qPrintable(w->objectName()));
    }

    // The FIAS link's lines come from its own thread; the memo shows them
    // on the window's, with the time, and the status bar the link's state.
    void fiasLinkLinesInTheMemo() {
        const int linkPort = FreePort();
        // The link listens on its own port and accepts the PMS from loopback only.
        Installation inst(FreePort(), "[FiasOption]\r\nListenPort=" + std::to_string(linkPort) +
                                          "\r\nPmsAllowed=127.0.0.1\r\n");
        // A newline before the stamp means the link line is not the first memo line.
        const QRegularExpression stamped(
            QStringLiteral("\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d FIAS链路"));
        // Outlives the form's block, to see what the form writes as it goes.
        std::unique_ptr<MemoTap> memo;
        {
            TMainForm form(*inst.runtime, DoorlockInterfaceKind);
            memo = std::make_unique<MemoTap>(form);
            auto* state = form.findChild<QLabel*>("FiasStateLabel");
            QVERIFY(state);
            QVERIFY(form.statusBar()->isAncestorOf(state));
            // QTRY because the link reports from its own thread. The time is StartedAt's minute
            // since the clock is fixed.
            QTRY_COMPARE(state->text(),
                         QStringLiteral("FIAS链路：等待PMS（自2026-12-17 13:40起）"));
            QVERIFY(memo->Text.startsWith(StartLine + '\n'));
            QVERIFY(memo->Text.contains(stamped));
            QVERIFY(memo->Text.endsWith(
                QStringLiteral(" FIAS链路：在端口%1等待PMS连接").arg(linkPort)));

            // A raw socket plays the PMS, so the test controls exactly what is sent and when the
            // link drops.
            Socket pms;
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(linkPort));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QCOMPARE(::connect(pms.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            const std::string handshake = "\x02LS|DA261215|TI102030|\x03\x02LA|\x03";
            // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE.
            QCOMPARE(::send(pms.fd(), handshake.data(), handshake.size(), MSG_NOSIGNAL),
                     static_cast<ssize_t>(handshake.size()));
            QTRY_VERIFY_WITH_TIMEOUT(memo->Text.endsWith(QStringLiteral(" FIAS链路已连通")), 20000);
            QTRY_COMPARE(state->text(), QStringLiteral("FIAS链路：已连接"));
            QVERIFY(!IsRed(state));
            QVERIFY(memo->Text.contains(QStringLiteral(" FIAS链路：PMS从127.0.0.1:")));
            ::shutdown(pms.fd(), SHUT_RDWR);
            QTRY_VERIFY_WITH_TIMEOUT(memo->Text.contains(QStringLiteral(" FIAS链路断开：")), 20000);
            // Waiting again, and the since-time is unchanged because the clock never moves.
            QTRY_COMPARE(state->text(),
                         QStringLiteral("FIAS链路：等待PMS（自2026-12-17 13:40起）"));
        }
        // The window's going stops the link before the server, on its thread.
        QVERIFY(memo->Text.endsWith(QStringLiteral(" FIAS链路已停止\n") + StopLine));
    }

    // The PMS is away: each failed attempt to connect counts in the status
    // bar's red link part, with since when, while the memo's line (shown
    // once in ten minutes) gives the reason in Chinese; the log keeps the
    // C library's English.
    void pmsAwayInTheStatusBar() {
        // Nothing listens there, so each connect is refused.
        const int pmsPort = FreePort(); // nothing listens there
        Installation inst(
            FreePort(), "[FiasOption]\r\nPmsAddress=127.0.0.1:" + std::to_string(pmsPort) + "\r\n");
        std::unique_ptr<MemoTap> memo;
        TMainForm form(*inst.runtime, DoorlockInterfaceKind);
        memo = std::make_unique<MemoTap>(form);
        auto* state = form.findChild<QLabel*>("FiasStateLabel");
        QVERIFY(state);
        const QString down = QStringLiteral("FIAS链路：未连接（自2026-12-17 13:40起，已失败%1次）");
        // The count rises from 1 to 2, showing each retry counts.
        QTRY_COMPARE_WITH_TIMEOUT(state->text(), down.arg(1), 10000);
        QVERIFY(IsRed(state));
        QTRY_COMPARE_WITH_TIMEOUT(state->text(), down.arg(2), 10000);
        const QString address = QStringLiteral("127.0.0.1:%1").arg(pmsPort);
        // The memo gives the refusal reason in Chinese and the retry delay.
        QVERIFY2(memo->Text.contains(QStringLiteral(" FIAS链路：无法连接PMS ") + address +
                                     QStringLiteral("（连接被拒绝），1 s后重试")),
                 qPrintable(memo->Text));
        // The C library's English text must not reach the memo.
        QVERIFY(!memo->Text.contains(QStringLiteral("Connection refused")));
        // The log keeps the English wording instead.
        QVERIFY(inst.LogLines().contains("FIAS link: cannot connect to the PMS at " + address +
                                         " (Connection refused); retrying in 1 s"));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Saved only after the window is exposed, so the picture is as painted on screen.
        QVERIFY(KeepScreenshot(form, QStringLiteral("main-window-pms-away")));
    }

    // While the factory password is in force, each start says so in the
    // log and the status bar says so until the password is changed.
    void factoryPasswordSaidUntilChanged_data() {
        QTest::addColumn<QString>("password"); // the Password line, empty for none
        QTest::addColumn<bool>("factory");
        QTest::newRow("no Password key") << "" << true;
        QTest::newRow("another password") << "Password=Front Desk" << false;
    }

    void factoryPasswordSaidUntilChanged() {
        QFETCH(QString, password);
        QFETCH(bool, factory);
        // The Password line is appended straight after DoorlockPortNo, so it lands in [SysOption].
        Installation inst(FreePort(),
                          password.isEmpty() ? std::string() : password.toStdString() + "\r\n");
        TMainForm form(*inst.runtime, DoorlockInterfaceKind);
        auto* label = form.findChild<QLabel*>("FactoryPasswordLabel");
        QVERIFY(label);
        // isVisibleTo works before the form is shown.
        QCOMPARE(label->isVisibleTo(&form), factory);
        const QString line = QStringLiteral(
            "管理员密码仍是出厂密码：知道它的人都能关闭本程序、修改门锁参数和手工写卡，"
            "请在“工具 → 更改管理员密码”中更改");
        // Exactly one log line for the one start, none with another password.
        QCOMPARE(inst.LogLines().count(line), factory ? 1 : 0);
        if (!factory)
            return;
        QCOMPARE(label->text(), QStringLiteral("管理员密码仍是出厂密码，请更改"));
        QVERIFY(IsRed(label));
        form.show();
        QVERIFY(label->isVisible());

        auto prompt = AnswerPrompt("kestra");
        // The confirmation box appears during the Return key click, while `box` inside this lambda
        // still holds its watch.
        auto change = WhenModal<TChangePasswordForm>([](TChangePasswordForm* d) {
            auto box = AnswerNextMessageBox();
            QTest::keyClicks(d->findChild<QLineEdit*>("edtPswd"), "Front Desk 2");
            QTest::keyClicks(d->findChild<QLineEdit*>("edtConfirmPswd"), "Front Desk 2");
            QTest::keyClick(d->findChild<QLineEdit*>("edtConfirmPswd"), Qt::Key_Return);
        });
        form.findChild<QAction*>("ChangePasswordAction")->trigger();
        QVERIFY(prompt->Seen() && change->Seen());
        // The label hides as soon as the change is confirmed, without restarting.
        QVERIFY(!label->isVisible());
        // The log names the operator as the system user the tests run as.
        QVERIFY(inst.LogLines().contains(QStringLiteral("管理员密码已更改，操作员=") +
                                         SystemUserName()));
    }

    // The test dialog keeps the status bar true: 关闭串口 shows the encoder
    // closed until its next call, and a beep changes nothing there.
    void testDialogKeepsTheStatusBarTrue() {
        Installation inst;
        TMainForm form(*inst.runtime, DoorlockInterfaceKind);
        auto* encoderLabel = form.findChild<QLabel*>("EncoderStateLabel");
        QStringList seen;
        auto prompt = AnswerPrompt("kestra");
        auto dialog = WhenModal<TDoorlockTestForm>([&](TDoorlockTestForm* d) {
            // Clicks a button and records the encoder label after the device's report has been
            // handled.
            const auto click = [&](const char* button) {
                QTest::mouseClick(d->findChild<QPushButton*>(button), Qt::LeftButton);
                QCoreApplication::processEvents(); // the device's report
                seen << encoderLabel->text();
            };
            click("ClosePortBtn");
            click("beepBtn");
            click("WriteCardBtn");
            // Pulled out between the write and the read, so only the read meets a missing encoder.
            inst.Attach(false);
            click("ReadCardBtn");
            click("beepBtn");
            d->close();
        });
        form.findChild<QAction*>("TestAction")->trigger();
        QVERIFY(prompt->Seen() && dialog->Seen());
        const QString closed =
            QStringLiteral("发卡器：串口已关闭，下次读卡、写卡时重新连接（模拟发卡器）");
        const QString down =
            QStringLiteral("发卡器：未连接（自2026-12-17 13:40起，连续1次没有应答）（模拟发卡器）");
        // Trace: closing the port shows closed, a beep keeps closed, a write reconnects, the read
        // after unplugging is the first miss, and the beep after it leaves the count at 1.
        QCOMPARE(seen, QStringList({closed, closed, QStringLiteral("发卡器：已连接（模拟发卡器）"),
                                    down, down}));
        QVERIFY(IsRed(encoderLabel));
    }

    // Without a link the status bar shows no link state.
    void noLinkNoLinkState() {
        Installation inst;
        TMainForm form(*inst.runtime, DoorlockInterfaceKind);
        // The label is not created at all, not just hidden.
        QVERIFY(!form.findChild<QLabel*>("FiasStateLabel"));
    }

    // The status bar says whether the encoder answers (in red, since when
    // and how often, while it does not), whether it is the simulated one,
    // and the port served. An encoder that does not answer at start gets a
    // memo line that says what to check.
    void encoderStateAndPortInTheStatusBar_data() {
        QTest::addColumn<bool>("attached");
        QTest::addColumn<bool>("portHeld");
        QTest::addColumn<QString>("encoder");
        QTest::newRow("encoder attached") << true << false << "发卡器：已连接（模拟发卡器）";
        QTest::newRow("encoder unplugged")
            << false << false
            << "发卡器：未连接（自2026-12-17 13:40起，连续1次没有应答）（模拟发卡器）";
        QTest::newRow("port in use") << true << true << "发卡器：已连接（模拟发卡器）";
    }

    void encoderStateAndPortInTheStatusBar() {
        QFETCH(bool, attached);
        QFETCH(bool, portHeld);
        QFETCH(QString, encoder);
        PortHolder holder;
        // The third argument sets whether the simulated encoder is plugged in before start.
        Installation inst(portHeld ? holder.Port() : FreePort(), "", attached);
        // Only a held port makes the form show a box.
        auto box = AnswerNextMessageBox();
        TMainForm form(*inst.runtime, DoorlockInterfaceKind);
        QCOMPARE(box->Seen, portHeld);
        auto* bar = form.findChild<QStatusBar*>("StatusBar");
        auto* encoderLabel = bar->findChild<QLabel*>("EncoderStateLabel");
        auto* portLabel = bar->findChild<QLabel*>("ServerPortLabel");
        QVERIFY(encoderLabel && portLabel);
        QCOMPARE(encoderLabel->text(), encoder);
        QCOMPARE(portLabel->text(),
                 portHeld ? QStringLiteral("监听端口：%1（服务器没有启动）").arg(holder.Port())
                          : QStringLiteral("监听端口：%1").arg(inst.Port()));
        // Only the encoder label turns red, and only when unplugged.
        QCOMPARE(IsRed(encoderLabel), !attached);
        QVERIFY(!IsRed(portLabel));
        const QStringList memo =
            form.findChild<QPlainTextEdit*>("InfoMemo")->toPlainText().split('\n');
        // With the port held, the first memo line is the bind error instead of the start line.
        if (!portHeld)
            QCOMPARE(memo.first(), StartLine);
        // One line when the encoder answers. An unplugged encoder adds one stamped line saying
        // what to check.
        QCOMPARE(memo.size(), attached ? 1 : 2);
        if (!attached)
            QVERIFY(IsStampedLine(memo.last(),
                                  QStringLiteral("发卡器没有应答：请检查发卡器的USB线是否插好、"
                                                 "电源是否打开；接好后不必重启程序，下次读卡、"
                                                 "写卡时会自动连接。")));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(encoderLabel->isVisible() && portLabel->isVisible());
        // Saved for the plain unplugged case only.
        if (!attached && !portHeld)
            QVERIFY(KeepScreenshot(form, QStringLiteral("main-window-encoder-unplugged")));
    }

    // A request that fails because the encoder does not answer gets a
    // stamped memo line and turns the status bar to 未连接; the encoder's
    // return says so too.
    void encoderFailureInTheMemo() {
        Installation inst;
        // It outlives the window, which writes its stop line as it goes.
        std::unique_ptr<MemoTap> tap;
        TMainForm form(*inst.runtime, DoorlockInterfaceKind);
        tap = std::make_unique<MemoTap>(form);
        // Read through the tap, which survives the form's destruction.
        const MemoTap& memo = *tap;
        auto* encoderLabel = form.findChild<QLabel*>("EncoderStateLabel");
        QCOMPARE(encoderLabel->text(), QStringLiteral("发卡器：已连接（模拟发卡器）"));
        // A card that is not there is the card's failure, not the encoder's.
        {
            // The file is saved and released at the block's end, before the request is sent.
            sim::StateFile file(inst.dir.File("encoder.state"));
            file.Get().Card = sim::CardKind::None;
            file.Save();
        }
        // A missing card gives a 500 reply but, as the count below shows, no memo line and no
        // state change.
        QVERIFY(ReplyTo(inst.Port(), ReadRequest).find("<ResultCode>500</ResultCode>") !=
                std::string::npos);

        inst.Attach(false);
        const struct {
            // A reference to the file-scope request, which outlives the loop.
            const std::string& Request;
            QString Line;
        } failures[] = {
            {ReadRequest, QStringLiteral("读卡失败：发卡器没有应答，请检查发卡器是否连接。")},
            {IssueRequest, QStringLiteral("发卡失败：发卡器没有应答，请检查发卡器是否连接。")},
        };
        for (const auto& f : failures) {
            const std::string reply = ReplyTo(inst.Port(), f.Request);
            QVERIFY2(reply.find("<ResultCode>500</ResultCode>") != std::string::npos,
                     reply.c_str());
            QTRY_VERIFY(IsStampedLine(memo.Text.split('\n').last(), f.Line));
            QCOMPARE(encoderLabel->text(),
                     QStringLiteral("发卡器：未连接（自2026-12-17 13:40起，连续%1次没有应答）"
                                    "（模拟发卡器）")
                         .arg(&f - failures + 1));
            QVERIFY(IsRed(encoderLabel));
        }

        inst.Attach(true);
        // The encoder answers again, but there is still no card, so the reply is still 500.
        QVERIFY(ReplyTo(inst.Port(), ReadRequest).find("<ResultCode>500</ResultCode>") !=
                std::string::npos); // still no card
        QTRY_VERIFY(
            IsStampedLine(memo.Text.split('\n').last(), QStringLiteral("发卡器已恢复应答。")));
        QCOMPARE(encoderLabel->text(), QStringLiteral("发卡器：已连接（模拟发卡器）"));
        QVERIFY(!IsRed(encoderLabel));
        // The start line, the two failures, the return: nothing for the
        // read that found no card.
        QCOMPARE(memo.Text.count('\n'), 3);
    }

    // The memo keeps its last lines only, the newest among them.
    void memoKeepsItsLastLines() {
        Installation inst;
        TMainForm form(*inst.runtime, DoorlockInterfaceKind);
        auto* memo = form.findChild<QPlainTextEdit*>("InfoMemo");
        constexpr int Reports = 6000;
        // Each report adds a stamped memo line through the device status.
        for (int i = 0; i < Reports; ++i)
            inst.runtime->Device().Status().NotAnswered("读卡" + std::to_string(i));
        const QString tail = QStringLiteral("失败：发卡器没有应答，请检查发卡器是否连接。");
        // QTRY because the reports reach the memo through the event loop. The newest must be the
        // last block.
        QTRY_VERIFY(memo->document()->lastBlock().text().endsWith(
            QStringLiteral("读卡%1").arg(Reports - 1) + tail));
        const int kept = memo->document()->blockCount();
        // At least 1000 lines are kept, and some of the 6000 were dropped.
        QVERIFY(kept >= 1000 && kept < Reports);
        // The start line and the oldest reports are gone, the rest in order.
        QVERIFY(memo->document()->firstBlock().text().endsWith(
            QStringLiteral("读卡%1").arg(Reports - kept) + tail));
    }

    void aboutDialog() {
        TAboutForm form;
        QCOMPARE(form.windowTitle(), QStringLiteral("关于 Tavrin门锁接口"));
        QCOMPARE(form.size(), QSize(413, 262));
        // Equal minimum and maximum sizes mean the dialog cannot be resized.
        QCOMPARE(form.minimumSize(), form.maximumSize());
        QCOMPARE(form.findChild<QLabel*>("lblAppTitle")->text(), Title);
        QCOMPARE(form.findChild<QLabel*>("lblVersion")->text(), QStringLiteral("版本 1.0.0.0"));
        QVERIFY(!form.findChild<QLabel*>("lblCopyright")->text().isEmpty());
        QVERIFY(!form.findChild<QLabel*>("lblCompany")->text().isEmpty());
        auto* image = form.findChild<QLabel*>("Image1");
        QCOMPARE(image->geometry(), QRect(12, 12, 132, 238));
        QCOMPARE(image->pixmap().size(), QSize(132, 238));
        // The text box is disabled, so it cannot take focus or input.
        QVERIFY(!form.findChild<QWidget*>("mmo")->isEnabled());
        auto* ok = form.findChild<QPushButton*>("btnOK");
        QCOMPARE(ok->text(), QStringLiteral("确定(&O)"));
        QCOMPARE(ok->geometry(), QRect(330, 230, 73, 23));
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        // OK has the focus on show, so Return accepts the dialog.
        QCOMPARE(form.focusWidget(), ok);
        QTest::keyClick(ok, Qt::Key_Return);
        QVERIFY(!form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Accepted));
    }
};

// A full QApplication, unlike the program test's guiless main, since the tests build widgets.
QTEST_MAIN(MainFormTest)
#include "MainFormTest.moc"
