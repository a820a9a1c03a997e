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

    // Without the encoder libraries: a message naming the missing file, on
    // stderr and in a box; the program ends with a failure status.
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
