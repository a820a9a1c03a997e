#include "common/AppPaths.h"
#include "gui/GuiTestSupport.h"
#include "support/EncoderHold.h"
#include "support/FreePort.h"
#include "support/LogFiles.h"
#include "support/LoopbackClient.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <csignal>

#include <filesystem>
#include <thread>

using namespace keyvane;
using namespace keyvane::test;

// The keyvane program itself, copied with the simulated encoder into a
// directory of its own (it keeps its files beside itself), run on the
// offscreen platform and reached over TCP.

namespace {

namespace fs = std::filesystem;

const std::string Erase = "<DoorRequest type=\"EraseCard\"/>";

struct Program {
    TempDir dir;
    QProcess process;

    explicit Program(bool withEncoder) {
        const std::string bin = ProgramDirectory();
        fs::copy_file(bin + "keyvane", dir.File("keyvane"));
        if (withEncoder)
            for (const char* lib : {"libPRORFL32.so", "libd12c.so"})
                fs::copy_file(bin + lib, dir.File(lib));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("ENCODER_SIM_STATE", QString::fromStdString(dir.File("encoder.state")));
        process.setProcessEnvironment(env);
        // Started from elsewhere: the program must find its files by its own path.
        process.setWorkingDirectory(QDir::tempPath());
    }
    ~Program() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    void Start() { process.start(QString::fromStdString(dir.File("keyvane")), {}); }
    // Starts it on a free port and returns the reply to the first erase
    // that reaches the server, or empty when none did.
    std::string StartServing() {
        port = FreePort();
        WriteFile(dir.File("Option.ini"),
                  "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n");
        Start();
        if (!process.waitForStarted(30000))
            return {};
        std::string reply;
        const QDeadlineTimer deadline(60000);
        while (reply.empty() && !deadline.hasExpired() && process.state() == QProcess::Running) {
            reply = ReplyTo(port, Erase);
            if (reply.empty())
                QTest::qWait(100);
        }
        return reply;
    }

    int port = 0;
    void Signal(int sig) const { ::kill(static_cast<pid_t>(process.processId()), sig); }
};

} // namespace

class KeyvaneProgramTest : public QObject {
    Q_OBJECT

  private slots:
    // Starts, serves the PMS, and on SIGTERM goes down in order: no
    // password asked, exit status 0, the day's log written.
    void servesAndStopsOnSignal_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    void servesAndStopsOnSignal() {
        QFETCH(int, signal);
        Program program(true);
        const std::string reply = program.StartServing();
        QCOMPARE(QString::fromStdString(reply),
                 QStringLiteral("<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                                "<ResultMessage>注销卡成功 </ResultMessage><CardNo>0</CardNo>"
                                "</DoorResponse>"));

        program.Signal(signal);
        QVERIFY(program.process.waitForFinished(60000));
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), 0);
        QVERIFY(ReplyTo(program.port, Erase).empty());

        QVERIFY(DayLogText(program.dir.Path()).find("完成一次操作") != std::string::npos);
    }

    // An issue stuck in a hung encoder never keeps the program from ending:
    // after the stop's wait it goes with a failure status; a second signal
    // ends it at once.
    void closingNeverHangsOnAHungEncoder_data() {
        QTest::addColumn<bool>("secondSignal");
        QTest::newRow("the stop's wait runs out") << false;
        QTest::newRow("a second signal") << true;
    }

    void closingNeverHangsOnAHungEncoder() {
        QFETCH(bool, secondSignal);
        Program program(true);
        QVERIFY(!program.StartServing().empty());
        const int port = program.port;

        const EncoderHold hung(program.dir.File("encoder.state"));
        const std::string issue =
            "<DoorRequest type=\"IssueCard\"><a/><b>R1</b><c>00</c><d>02</d><e>0208</e><f>G</f>"
            "<g>2024-05-01</g><h>14:00:00</h><i>2030-05-03</i><j>12:00:00</j><k>False</k>"
            "</DoorRequest>";
        std::thread pms([&] { ReplyTo(port, issue); });
        const auto logText = [&] { return DayLogText(program.dir.Path()); };
        // The erase that found the server up, then the issue.
        const QDeadlineTimer underWay(30000);
        while (CountOf(logText(), "执行操作->") < 2 && !underWay.hasExpired())
            QTest::qWait(20);

        program.Signal(SIGTERM);
        if (secondSignal) {
            // Once the server no longer accepts, the stop is under way.
            const QDeadlineTimer stopping(30000);
            while (Accepts(port) && !stopping.hasExpired())
                QTest::qWait(10);
            program.Signal(SIGTERM);
        }
        QVERIFY(program.process.waitForFinished(60000));
        pms.join();
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), 1);
        const QByteArray err = program.process.readAllStandardError();
        QCOMPARE(err.contains("Terminate Thread Timeout"), !secondSignal);
    }

    // A stop while start-up waits on a hung encoder (its Open): the program
    // ends in order, without a window, once the encoder answers within the
    // stop's wait; else after the wait, with a failure status and a line.
    void stopWhileTheEncoderHangsAtStartUp_data() {
        QTest::addColumn<bool>("answers");
        QTest::newRow("the encoder answers soon after") << true;
        QTest::newRow("the encoder never answers") << false;
    }

    void stopWhileTheEncoderHangsAtStartUp() {
        QFETCH(bool, answers);
        Program program(true);
        // A first run makes the encoder's state, for the hold to take.
        QVERIFY(!program.StartServing().empty());
        program.Signal(SIGTERM);
        QVERIFY(program.process.waitForFinished(60000));
        const auto starts = [&] {
            return CountOf(DayLogText(program.dir.Path()), "发卡器为模拟器");
        };
        QCOMPARE(starts(), std::size_t{1});

        EncoderHold hung(program.dir.File("encoder.state"));
        program.Start();
        const QDeadlineTimer opening(30000);
        while (starts() < 2 && !opening.hasExpired())
            QTest::qWait(10);
        QCOMPARE(starts(), std::size_t{2});
        program.Signal(SIGTERM);
        if (answers) {
            QTest::qWait(500);
            hung.Release();
        }
        QVERIFY(program.process.waitForFinished(60000));
        hung.Release();
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), answers ? 0 : 1);
        // Besides the toolkit's own notes, the line, or nothing of ours.
        const QByteArray err = program.process.readAllStandardError();
        QCOMPARE(err.contains("keyvane: Stopped during start-up: the card encoder had not "
                              "answered 5 seconds after the stop\n"),
                 !answers);
        QCOMPARE(err.count("keyvane: "), answers ? 0 : 1);
    }

    // Without the encoder libraries: a message naming the missing file, on
    // stderr and in a box; the program ends with a failure status.
    // A [FiasOption] value that does not read stops the start with a box
    // (and a line on standard error) that says in Chinese which value, in
    // which file, and what it should be.
    void fiasSettingThatDoesNotRead_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("rule");
        QTest::newRow("port not a number")
            << "ListenPort=abc"
            << "应是 1 到 65535 的端口号，且不能与 PmsAddress 同时设置";
        QTest::newRow("time of day") << "DepartureTime=25:00"
                                     << "应写成“时:分”，从 00:00 到 23:59";
        QTest::newRow("address without port")
            << "PmsAddress=pms.example"
            << "应写成“主机:端口”，端口是 1 到 65535 的数字，IPv6 地址写在方括号里，如 [::1]:5010";
    }

    void fiasSettingThatDoesNotRead() {
        QFETCH(QString, line);
        QFETCH(QString, rule);
        Program program(true);
        WriteFile(program.dir.File("Option.ini"),
                  "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreePort()) +
                      "\r\n[FiasOption]\r\n" + line.toStdString() + "\r\n");
        program.Start();
        QVERIFY(program.process.waitForStarted(30000));
        const QString expected =
            QStringLiteral("keyvane: 门锁接口没有启动：FIAS 接口的设置有误。\n\n设置文件：") +
            QString::fromStdString(program.dir.File("Option.ini")) +
            QStringLiteral("\n[FiasOption] 中的 ") + line + QStringLiteral(" 不能使用：") + rule +
            QStringLiteral("。\n\n请改正或删除这一行，再重新启动本程序。\n");
        QString err;
        const QDeadlineTimer deadline(60000);
        while (!err.contains(expected) && !deadline.hasExpired() &&
               program.process.state() == QProcess::Running) {
            program.process.waitForReadyRead(200);
            err += QString::fromUtf8(program.process.readAllStandardError());
        }
        QVERIFY2(err.contains(expected), qPrintable(err));
        QVERIFY2(!err.contains(QStringLiteral("is invalid")), qPrintable(err));
        // The box waits for someone; the end of the session closes it.
        QCOMPARE(program.process.state(), QProcess::Running);
        program.Signal(SIGTERM);
        QVERIFY(program.process.waitForFinished(60000));
        QVERIFY(program.process.exitCode() != 0);
    }

    void missingEncoderLibrary() {
        Program program(false);
        program.Start();
        QVERIFY(program.process.waitForStarted(30000));
        QByteArray err;
        const QDeadlineTimer deadline(60000);
        while (!err.contains("libPRORFL32.so") && !err.contains("libd12c.so") &&
               !deadline.hasExpired() && program.process.state() == QProcess::Running) {
            program.process.waitForReadyRead(200);
            err += program.process.readAllStandardError();
        }
        QVERIFY2(err.contains("libPRORFL32.so") || err.contains("libd12c.so"), err.constData());
        // The box waits for someone; the end of the session closes it.
        QCOMPARE(program.process.state(), QProcess::Running);
        program.Signal(SIGTERM);
        QVERIFY(program.process.waitForFinished(60000));
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QVERIFY(program.process.exitCode() != 0);
        QVERIFY(!fs::exists(program.dir.File("Option.ini")));
    }
};

QTEST_GUILESS_MAIN(KeyvaneProgramTest)
#include "KeyvaneProgramTest.moc"
