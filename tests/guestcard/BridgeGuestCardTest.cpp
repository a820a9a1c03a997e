// guestcard's window working the encoder through the maker's Windows
// libraries under Wine (our simulator built as them).

#include "encoder/EncoderLibrary.h"
#include "encoder/simulator/SimulatorState.h"
#include "guestcard/GuestCardWindow.h"
#include "support/FixedClock.h"
#include "support/TempDir.h"
#include "support/WineBridge.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

using namespace keyvane;

namespace {

// Clicks a button and answers each message box it shows with OK; the boxes' texts.
QStringList ClickAndAnswer(QWidget* form, const char* button) {
    QStringList texts;
    QTimer timer;
    // The timer keeps firing inside the message box's own modal loop, so it can record and close
    // each box while mouseClick is still blocked in the button's handler. A tick with no visible
    // box does nothing.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        texts << box->windowTitle() + "|" + box->text();
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    timer.start(5);
    // Returns only after the handler and any box it opened have finished.
    QTest::mouseClick(form->findChild<QAbstractButton*>(button), Qt::LeftButton);
    // Lets events the handler posted run while the timer, a local, still exists.
    QCoreApplication::processEvents();
    return texts;
}

QString Text(QWidget* form, const char* edit) {
    return form->findChild<QLineEdit*>(edit)->text();
}

} // namespace

class BridgeGuestCardTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs only where Wine can execute this build's Windows architecture; elsewhere the test is
    // skipped, not failed.
    void connectsIssuesAndReadsThroughWine() {
        const std::string arch = test::RunnableWindowsArch();
        if (arch.empty())
            QSKIP("no Wine that runs here for a Windows set of this build");
        test::TempDir dir;
        // The program directory receives the simulator built as the Windows libraries, so the
        // encoder calls cross into Wine.
        test::MakeProgramDirectory(dir.Path(), {}, test::WindowsSimulatorDir(arch));
        const std::string statePath = dir.File("encoder.state");
        // The simulator keeps its state in this file. The test seeds the hotel identifier there
        // before the library loads and reads the card from it afterwards.
        qputenv("ENCODER_SIM_STATE", QByteArray::fromStdString(statePath));
        {
            // The braces limit the StateFile to the seeding step.
            sim::StateFile file(statePath);
            file.Get() = sim::State{};
            file.Get().HotelId = 0x0102;
            file.Save();
        }
        EncoderLoadOptions options;
        options.WinePrefix = test::SharedWinePrefix();
        const auto encoder = EncoderLibrary::Load(dir.Path(), options);
        // A fixed clock makes the dates the window puts on the card the same in every run.
        test::FixedClock clock{test::At(2024, 3, 5, 14, 7, 9)};
        TForm1 form(*encoder, clock);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));

        // Connect, then read the encoder, each without a box. 0x0102 is 258 in decimal, shown in
        // both Edit7 and Edit3.
        QVERIFY(ClickAndAnswer(&form, "Button2").isEmpty());
        QCOMPARE(Text(&form, "Edit1"), QStringLiteral("连接USB发卡器成功"));
        QVERIFY(ClickAndAnswer(&form, "Button3").isEmpty());
        QCOMPARE(Text(&form, "Edit7"), QStringLiteral("258")); // positions 7-10: 0102
        QCOMPARE(Text(&form, "Edit3"), QStringLiteral("258"));

        // The issue's single box quotes the first eight characters of the card text. Edit6 shows
        // the text after the 18 characters of serial, header and customer number.
        const QStringList issued = ClickAndAnswer(&form, "BitBtn1");
        sim::State s;
        {
            sim::StateFile file(statePath);
            s = file.Get();
        }
        QCOMPARE(s.Card, sim::CardKind::Text);
        QCOMPARE(issued, QStringList{QStringLiteral("发卡成功|卡片流水号：") +
                                     QString::fromStdString(s.CardText.substr(0, 8))});
        QCOMPARE(Text(&form, "Edit6"), QString::fromStdString(s.CardText.substr(18)));

        // Reading the card back gives one box that names the same serial, and a success status.
        const QStringList read = ClickAndAnswer(&form, "BitBtn2");
        QCOMPARE(read.size(), 1);
        QVERIFY(read[0].startsWith(QStringLiteral("读卡成功|卡片流水号：") +
                                   QString::fromStdString(s.CardText.substr(0, 8))));
        QCOMPARE(Text(&form, "Edit5"), QStringLiteral("发卡器读卡成功！"));
        QCOMPARE(s.Overlaps, 0);
    }
};

QTEST_MAIN(BridgeGuestCardTest)
#include "BridgeGuestCardTest.moc"
