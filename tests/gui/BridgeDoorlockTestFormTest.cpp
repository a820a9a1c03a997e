// The test dialog working the encoder through the maker's Windows libraries
// under Wine (our simulator built as them): open, beep, write and read.

#include "common/DateTime.h"
#include "device/CardOperations.h"
#include "device/Keyvane.h"
#include "encoder/EncoderLibrary.h"
#include "encoder/simulator/SimulatorState.h"
#include "gui/GuiTestSupport.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"
#include "settings/Option.h"
#include "settings/SysOption.h"
#include "support/FixedClock.h"
#include "support/WineBridge.h"
#include "window/DoorlockTestForm.h"
#include "xml/HandlerContext.h"

#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace keyvane;
using namespace keyvane::test;

// Runs the test dialog against the encoder's Windows libraries loaded through Wine. The
// simulator's state file is the record of what the encoder saw. The test is skipped when no Wine
// that runs here fits this build.
class BridgeDoorlockTestFormTest : public QObject {
    Q_OBJECT

  private slots:
    void worksTheEncoderThroughWine() {
        const std::string arch = RunnableWindowsArch();
        if (arch.empty())
            QSKIP("no Wine that runs here for a Windows set of this build");
        TempDir dir;
        // Puts the Windows build of the simulator into a temporary program directory for this run.
        MakeProgramDirectory(dir.Path(), {}, WindowsSimulatorDir(arch));
        const std::string statePath = dir.File("encoder.state");
        // Points the simulator at a state file inside that directory.
        qputenv("ENCODER_SIM_STATE", QByteArray::fromStdString(statePath));
        {
            sim::StateFile file(statePath);
            // Starts from a default encoder state, saved before the library is loaded.
            file.Get() = sim::State{};
            file.Save();
        }
        EncoderLoadOptions options;
        options.WinePrefix = SharedWinePrefix();
        const auto encoder = EncoderLibrary::Load(dir.Path(), options);
        // A non-empty ThroughWine shows that the library was loaded through Wine, so the clicks
        // below do cross the bridge.
        QVERIFY(!encoder->ThroughWine().empty());

        TOption option{dir.File("Option.ini")};
        TSysOption sys{dir.File("Option.ini")};
        option.Load();
        sys.Load();
        // A fixed clock makes the dialog's default times and the log timestamps the same on every
        // run.
        FixedClock clock{StrToDateTime("2024-03-05 14:07:09")};
        TLogFile log{dir.File("test.LOG"), clock};
        TDoorlockRecordManager records{log, dir.File("Client.db")};
        OperationGate gate;
        TKeyvane device{*encoder, option, log, clock};
        HandlerContext context{sys, &device, records, log, clock, gate};

        QString cardNo;
        TDoorlockTestForm form(context);
        // The clicks run in order (open, beep, write, read) while the dialog is modal. The card
        // number is copied out before the close.
        auto watch = WhenModal<TDoorlockTestForm>([&](TDoorlockTestForm* shown) {
            QTest::mouseClick(shown->findChild<QPushButton*>("OpenPortBtn"), Qt::LeftButton);
            QTest::mouseClick(shown->findChild<QPushButton*>("beepBtn"), Qt::LeftButton);
            QTest::mouseClick(shown->findChild<QPushButton*>("WriteCardBtn"), Qt::LeftButton);
            QTest::mouseClick(shown->findChild<QPushButton*>("ReadCardBtn"), Qt::LeftButton);
            cardNo = shown->findChild<QLineEdit*>("CardNoTxt")->text();
            shown->close();
        });
        form.exec();
        // Seen proves the callback ran; otherwise the checks below would only see the fresh state.
        QVERIFY(watch->Seen());

        // The state file is reopened after the dialog, so it shows what the encoder recorded
        // during the clicks.
        sim::StateFile file(statePath);
        const sim::State& s = file.Get();
        QCOMPARE(s.Card, sim::CardKind::Text);
        // The shown number must equal the four hex characters at offset 3 of the written card
        // text; for example "012C" there needs 300 in the field.
        QCOMPARE(cardNo, QString::number(std::stoi(s.CardText.substr(3, 4), nullptr, 16)));
        QVERIFY(cardNo != QStringLiteral("0"));
        // Open, the beep button, the write's and the read's beeps.
        QCOMPARE(s.Beeps, 4);
        // The simulator counted no overlapping calls.
        QCOMPARE(s.Overlaps, 0);
        const QString logText = QString::fromStdString(ReadFile(dir.File("test.LOG")));
        // The log must hold both the open-success line and the issue line ending with the shown
        // card number.
        QVERIFY(logText.contains(QStringLiteral("发卡器打开成功")));
        QVERIFY(logText.contains(QStringLiteral("发卡成功,卡号为:") + cardNo));
    }
};

QTEST_MAIN(BridgeDoorlockTestFormTest)
#include "BridgeDoorlockTestFormTest.moc"
