/*
 * Tests the door-lock test dialog against the encoder simulator loaded in-process. It checks the
 * layout and tab order, what each button puts in the status line and in CardNoTxt, the SQLite rows
 * a write leaves, the gate that keeps device calls apart from requests, and the log lines. Each
 * test builds an Installation in a fresh temporary directory and points the simulator's state file
 * there. It drives the dialog modally through WithDialog, then reads back the simulator state, the
 * tables and the log. The encoder library is loaded once in initTestCase and shared by every
 * Installation, so it must be loaded before any Installation is built; cleanupTestCase releases
 * it.
 */
#include "window/DoorlockTestForm.h"
#include "common/AppPaths.h"
#include "common/Clock.h"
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
#include "window/FormKit.h"
#include "window/OptionForm.h"
#include "xml/HandlerContext.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWindow>
#include <QtTest>

#include <sqlite3.h>

#include <atomic>
#include <future>
#include <thread>

using namespace keyvane;
using namespace keyvane::test;

namespace {

// Turns a data row's "yyyy-mm-dd hh:nn:ss" text into a TDateTime.
TDateTime At(const char* text) {
    return StrToDateTime(text);
}

// 2024-03-05 14:07:09, the moment every test dialog here is opened.
const TDateTime OpenedAt = At("2024-03-05 14:07:09");

// Set in initTestCase and reset in cleanupTestCase; every Installation dereferences it when it
// builds its device, so none may be built outside that span.
std::unique_ptr<EncoderLibrary> encoderLibrary;

// One installation in a temporary directory: settings, log, record store
// and the simulated encoder, whose state file lives there too.
struct Installation {
    TempDir dir;
    // Initialised from dir, so dir has to stay declared first: members are built in declaration
    // order.
    std::string statePath = dir.File("encoder.state");
    // Option and SysOption read the same Option.ini in the temporary directory.
    TOption option{dir.File("Option.ini")};
    TSysOption sys{dir.File("Option.ini")};
    FixedClock clock{OpenedAt};
    TLogFile log{dir.File("test.LOG"), clock};
    TDoorlockRecordManager records{log, dir.File("Client.db")};
    OperationGate gate;
    // The real device, working the shared simulator library with this installation's options, log
    // and clock.
    TKeyvane device{*encoderLibrary, option, log, clock};
    // Ties settings, device, records, log, clock and gate into the context the dialog is built
    // from; tests that swap the device build their own context from these same members.
    HandlerContext context{sys, &device, records, log, clock, gate};

    Installation() {
        // Each installation sets the variable to its own file, so one test's encoder state never
        // reaches the next; Load runs only after every member exists.
        qputenv("ENCODER_SIM_STATE", QByteArray::fromStdString(statePath));
        option.Load();
        sys.Load();
    }

    sim::State Encoder() const {
        // Opens the file anew on each call and returns a copy, so a call made after a click sees
        // what that click saved.
        sim::StateFile file(statePath);
        return file.Get();
    }
    void SetEncoder(const std::function<void(sim::State&)>& change) const {
        // Loads, lets `change` edit the state in place, then saves before returning, so the next
        // device call sees the change.
        sim::StateFile file(statePath);
        change(file.Get());
        file.Save();
    }

    // Each row of a table, columns as text.
    std::vector<QStringList> Rows(const char* sql) const {
        // Opens read-only and returns no rows if opening or preparing fails, so a missing table
        // reads as an empty result. A NULL column becomes a null QString, which compares equal to
        // QString() in the checks.
        std::vector<QStringList> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(records.DatabasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
                while (sqlite3_step(stmt) == SQLITE_ROW) {
                    QStringList row;
                    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                        const auto* text = sqlite3_column_text(stmt, i);
                        row << (text ? QString::fromUtf8(reinterpret_cast<const char*>(text))
                                     : QString());
                    }
                    rows.push_back(row);
                }
            }
            // Finalizes even when prepare failed; sqlite3_finalize on a null statement does
            // nothing.
            sqlite3_finalize(stmt);
        }
        // Closes even after a failed open, since SQLite may hand back a handle that still needs
        // closing; closing null does nothing.
        sqlite3_close(db);
        return rows;
    }
};

// Seconds of a stored date-time, for comparing with typed texts.
QString Seconds(const QString& stored) {
    // Keeps "yyyy-mm-dd hh:nn:ss", 19 characters, dropping anything stored after the seconds.
    return stored.left(19);
}

// Text of the named QLineEdit on the form.
QString FieldText(QWidget* form, const char* name) {
    return form->findChild<QLineEdit*>(name)->text();
}

void Click(QWidget* form, const char* name) {
    QTest::mouseClick(form->findChild<QPushButton*>(name), Qt::LeftButton);
}

// Opens the dialog modally, runs `act` inside it and closes it.
void WithDialog(const HandlerContext& context, const std::function<void(TDoorlockTestForm*)>& act) {
    // Values the caller wants must be copied out inside `act`, while the dialog is still up and
    // modal; WhenModal runs the callback once the dialog shows.
    TDoorlockTestForm form(context);
    auto watch = WhenModal<TDoorlockTestForm>([&](TDoorlockTestForm* shown) {
        act(shown);
        shown->close();
    });
    form.exec();
    QVERIFY(watch->Seen());
}

// A device that notes each call and whether someone else held the gate then.
class ProbeDoorlock final : public TBaseDoorlock {
  public:
    // Atomic because the request thread in buttonsWaitForTheGate sets it while the GUI thread
    // reads it in Note.
    std::atomic<bool> OtherHoldsGate{false};
    QStringList Calls;
    bool Overlapped = false;

    bool Open() override { return Note("Open"); }
    void Beep() override { Note("Beep"); }
    bool Close() override { return Note("Close"); }
    bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                   std::int64_t&) override {
        return Note("WriteCard");
    }
    bool ReadCard(std::int64_t& CardNo) override {
        // Throws before Note, so a throwing read leaves no entry in Calls.
        if (Throw)
            throw std::runtime_error("发卡器异常");
        // A fixed number handed back on each read that does not throw.
        CardNo = 77;
        return Note("ReadCard");
    }
    bool EraseCard() override { return Note("EraseCard"); }

    // Set by deviceErrorShowsStandardBox to make ReadCard throw.
    bool Throw = false;
    // Whether the window showed the wait cursor during every call.
    bool BusyCursorShown = true;

  private:
    bool Note(const char* name) {
        // Sticky: once any call saw another holder of the gate, Overlapped stays true.
        Overlapped = Overlapped || OtherHoldsGate.load();
        const QCursor* cursor = QApplication::overrideCursor();
        // Turns false for good the first time a call runs without a wait-shaped override cursor.
        BusyCursorShown = BusyCursorShown && cursor && cursor->shape() == Qt::WaitCursor;
        Calls << name;
        return true;
    }
};

QStringList LogLines(const Installation& inst) {
    // Splits the log on CRLF, drops empty pieces such as the one after the last line, and keeps
    // only the text after each line's 20-character timestamp.
    QStringList lines;
    for (const QString& line :
         QString::fromStdString(ReadFile(inst.log.FileName)).split(QStringLiteral("\r\n")))
        if (!line.isEmpty())
            lines << line.mid(20); // after "yyyy-mm-dd hh:nn:ss "
    return lines;
}

} // namespace

class DoorlockTestFormTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        // Message boxes carry this title; deviceErrorShowsStandardBox and writeRefusesBadDateTime
        // check it.
        SetApplicationTitle(QStringLiteral("Tavrin门锁接口"));
        encoderLibrary = EncoderLibrary::Load(ProgramDirectory());
        // A non-empty SimulatorName confirms the simulator library was the one loaded from the
        // program directory.
        QVERIFY(!encoderLibrary->SimulatorName().empty());
    }

    // Releases the library after every test has run and every Installation is gone.
    void cleanupTestCase() { encoderLibrary.reset(); }

    void initialTextsAndLayout() {
        Installation inst;
        TDoorlockTestForm form(inst.context);
        // Check-in shows one hour before the clock's 14:07:09, and check-out shows two days after
        // it at the same time.
        QCOMPARE(FieldText(&form, "CheckInDateTimeTxt"), QStringLiteral("2024-03-05 13:07:09"));
        QCOMPARE(FieldText(&form, "CheckOutDateTimeTxt"), QStringLiteral("2024-03-07 14:07:09"));
        QCOMPARE(FieldText(&form, "RoomBuildingCodeTxt"), QStringLiteral("00"));
        QCOMPARE(FieldText(&form, "RoomFloorCodeTxt"), QStringLiteral("01"));
        QCOMPARE(FieldText(&form, "RoomNoTxt"), QStringLiteral("01"));
        QCOMPARE(FieldText(&form, "CardNoTxt"), QString());
        QCOMPARE(form.findChild<QLabel*>("StatusLabel")->text(), QString());
        QVERIFY(!form.findChild<QCheckBox*>("IsCopyCheckBox")->isChecked());
        QCOMPARE(form.windowTitle(), QStringLiteral("测试"));
        QCOMPARE(form.size(), QSize(599, 394));
        // Equal minimum and maximum sizes mean the dialog cannot be resized.
        QCOMPARE(form.minimumSize(), form.maximumSize());

        const struct {
            const char* name;
            QRect geometry;
            const char* caption;
        } controls[] = {
            {"OpenPortBtn", {144, 24, 75, 25}, "打开串口"},
            {"beepBtn", {280, 24, 75, 25}, "Beep"},
            {"ClosePortBtn", {424, 24, 75, 25}, "关闭串口"},
            {"RoomBuildingCodeTxt", {160, 152, 71, 21}, nullptr},
            {"RoomFloorCodeTxt", {280, 152, 71, 21}, nullptr},
            {"RoomNoTxt", {424, 152, 71, 21}, nullptr},
            {"CheckInDateTimeTxt", {160, 200, 121, 21}, nullptr},
            {"CheckOutDateTimeTxt", {336, 200, 121, 21}, nullptr},
            {"IsCopyCheckBox", {320, 256, 57, 17}, "复制"},
            {"WriteCardBtn", {424, 248, 75, 25}, "写卡"},
            {"CardNoTxt", {160, 304, 121, 21}, nullptr},
            {"ReadCardBtn", {320, 304, 75, 25}, "读卡"},
            {"EraseCardBtn", {424, 304, 75, 25}, "销卡"},
            {"StatusLabel", {104, 344, 395, 21}, nullptr},
        };
        // Checks each control's geometry. The caption is checked only for buttons: line edits and
        // the status label fail qobject_cast to QAbstractButton, so their null caption is never
        // read.
        for (const auto& c : controls) {
            auto* w = form.findChild<QWidget*>(c.name);
            QVERIFY2(w, c.name);
            QCOMPARE(w->geometry(), c.geometry);
            if (auto* button = qobject_cast<QAbstractButton*>(w))
                QCOMPARE(button->text(), QString::fromUtf8(c.caption));
        }
        const struct {
            const char* name;
            QPoint pos;
            const char* caption;
        } labels[] = {{"Label2", {104, 152}, "楼号:"}, {"Label3", {248, 152}, "楼层:"},
                      {"Label4", {392, 152}, "房号:"}, {"Label7", {96, 200}, "起始时间："},
                      {"Label8", {304, 200}, "到"},    {"Label1", {104, 312}, "卡号"}};
        for (const auto& l : labels) {
            auto* label = form.findChild<QLabel*>(l.name);
            QVERIFY2(label, l.name);
            QCOMPARE(label->pos(), l.pos);
            QCOMPARE(label->text(), QString::fromUtf8(l.caption));
        }

        form.show();
        // The window must be active for focusWidget to be set before the tab walk.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QStringList order;
        // Thirteen Tab presses record each control that takes focus once, starting from the one
        // that has focus when the dialog opens.
        for (int i = 0; i < 13; ++i) {
            order << form.focusWidget()->objectName();
            QTest::keyClick(form.focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(order, QStringList({"OpenPortBtn", "ClosePortBtn", "CardNoTxt", "RoomNoTxt",
                                     "RoomFloorCodeTxt", "RoomBuildingCodeTxt", "ReadCardBtn",
                                     "WriteCardBtn", "EraseCardBtn", "CheckInDateTimeTxt",
                                     "CheckOutDateTimeTxt", "beepBtn", "IsCopyCheckBox"}));
    }

    // A read that fails leaves 卡号 empty (a 0 there reads as a card
    // numbered 0) and the status line says why; no box either way.
    void readShowsCardNumberOrWhyNot_data() {
        QTest::addColumn<int>("card"); // 0 none, 1 blank, 2 a guest card written first, 3 unplugged
        QTest::addColumn<QString>("status");
        QTest::newRow("no card on the encoder")
            << 0 << "读卡失败：发卡器上没有卡，或卡片无法识别，详见日志";
        QTest::newRow("blank card") << 1 << "读卡失败：发卡器上没有卡，或卡片无法识别，详见日志";
        QTest::newRow("guest card") << 2 << "读卡成功，卡号：%1";
        QTest::newRow("encoder unplugged") << 3 << "读卡失败：发卡器没有应答，请检查发卡器是否连接";
    }

    // The guest-card row fills its status pattern with the number the write returned.
    void readShowsCardNumberOrWhyNot() {
        QFETCH(int, card);
        QFETCH(QString, status);
        Installation inst;
        std::int64_t written = 0;
        if (card == 2) {
            // The guest-card row writes a real card through the device before the dialog opens, so
            // the read has a card to find.
            QVERIFY(inst.device.WriteCard("", "00", "01", "01", "Test", OpenedAt, OpenedAt,
                                          OpenedAt + 1, OpenedAt + 1, false, written));
            QVERIFY(written != 0);
        } else {
            // Rows 0 and 1 leave the encoder attached with no card or a blank one; row 3 has a
            // blank card but a detached encoder.
            inst.SetEncoder([card](sim::State& s) {
                s.Card = card == 0 ? sim::CardKind::None : sim::CardKind::Blank;
                s.Attached = card != 3;
            });
        }
        QString shown, statusShown;
        std::shared_ptr<SeenBox> box;
        WithDialog(inst.context, [&](TDoorlockTestForm* form) {
            // Stale text first, so a failed read has to clear the field rather than just leave it
            // alone.
            form->findChild<QLineEdit*>("CardNoTxt")->setText("stale");
            // Arms an answer for the next box; box->Seen then tells whether any box appeared.
            box = AnswerNextMessageBox();
            Click(form, "ReadCardBtn");
            shown = FieldText(form, "CardNoTxt");
            statusShown = form->findChild<QLabel*>("StatusLabel")->text();
        });
        QVERIFY(!box->Seen);
        QCOMPARE(shown, card == 2 ? QString::number(written) : QString());
        QCOMPARE(statusShown, card == 2 ? status.arg(written) : status);
    }

    // Every button says in the status line what came of it, pass or fail,
    // without a box.
    // Every button says in the status line what came of it, pass or fail,
    // in green, in red, or plain where the encoder cannot tell (a beep has
    // no answer); an unplugged encoder is one that start-up's open found
    // missing.
    void outcomeInTheStatusLine_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("encoder"); // 0 attached, 1 unplugged, 2 no card, 3 next write fails
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("tone"); // 0 green, 1 red, 2 plain
        QTest::newRow("open") << "OpenPortBtn" << 0 << "打开串口成功：发卡器已连接" << 0;
        QTest::newRow("open, unplugged")
            << "OpenPortBtn" << 1 << "打开串口失败：发卡器没有应答，请检查发卡器是否连接" << 1;
        QTest::newRow("close") << "ClosePortBtn" << 0
                               << "关闭串口成功：下次读卡、写卡时重新连接发卡器" << 0;
        QTest::newRow("beep") << "beepBtn" << 0 << "已发出蜂鸣指令；发卡器不回报结果，请听是否响了"
                              << 2;
        QTest::newRow("beep, unplugged")
            << "beepBtn" << 1 << "蜂鸣多半不会响：发卡器上次没有应答，请检查是否连接" << 1;
        QTest::newRow("write") << "WriteCardBtn" << 0 << "写卡成功，卡号：%1" << 0;
        QTest::newRow("write, unplugged")
            << "WriteCardBtn" << 1 << "写卡失败：发卡器没有应答，请检查发卡器是否连接" << 1;
        QTest::newRow("write, no card")
            << "WriteCardBtn" << 2 << "写卡失败：卡片没有写成，详见日志" << 1;
        QTest::newRow("write, read-back differs")
            << "WriteCardBtn" << 3 << "写卡失败：卡片没有写成，详见日志" << 1;
        QTest::newRow("erase a blank card")
            << "EraseCardBtn" << 0 << "销卡成功：卡片已注销（或本来就是空卡）" << 0;
        QTest::newRow("erase, unplugged")
            << "EraseCardBtn" << 1 << "销卡失败：发卡器没有应答，请检查发卡器是否连接" << 1;
        QTest::newRow("erase, no card")
            << "EraseCardBtn" << 2 << "销卡失败：发卡器上没有卡，或此卡不能注销，详见日志" << 1;
    }

    void outcomeInTheStatusLine() {
        QFETCH(QString, button);
        QFETCH(int, encoder);
        QFETCH(QString, status);
        QFETCH(int, tone);
        Installation inst;
        // Row 1 detaches the encoder, row 2 removes the card, and row 3 makes the simulator fail
        // the next write.
        inst.SetEncoder([encoder](sim::State& s) {
            s.Attached = encoder != 1;
            if (encoder == 2)
                s.Card = sim::CardKind::None;
            s.FailNextWrite = encoder == 3;
        });
        // As start-up does.
        inst.device.Open();
        QString shown, cardNo;
        QColor colour;
        std::shared_ptr<SeenBox> box;
        WithDialog(inst.context, [&](TDoorlockTestForm* form) {
            auto* label = form->findChild<QLabel*>("StatusLabel");
            // Stale text, so each click has to replace the status line.
            label->setText("stale");
            box = AnswerNextMessageBox();
            // Button names in the data rows are plain ASCII, so toLatin1 yields the object name.
            Click(form, button.toLatin1().constData());
            shown = label->text();
            // The tone is judged by the label's WindowText palette colour.
            colour = label->palette().color(QPalette::WindowText);
            cardNo = FieldText(form, "CardNoTxt");
        });
        QVERIFY(!box->Seen);
        if (status.contains("%1")) {
            const std::string card = inst.Encoder().CardText;
            // The card number is the four hex characters at offset 3 of the written card text; for
            // example "012C" fills %1 with 300.
            status = status.arg(std::stoll(card.substr(3, 4), nullptr, 16));
        }
        QCOMPARE(shown, status);
        const QColor green(0, 128, 0), red(192, 0, 0);
        // A plain line only has to be neither green (0,128,0) nor red (192,0,0).
        if (tone == 2)
            QVERIFY(colour != green && colour != red);
        else
            QCOMPARE(colour, tone == 0 ? green : red);
        QCOMPARE(cardNo, QString()); // only a read fills 卡号
    }

    // An erase leaves no number in 卡号: the one read before is not this
    // card's any more, whether the erase passed or not.
    void eraseClearsTheCardNumber_data() {
        QTest::addColumn<bool>("attached");
        QTest::newRow("erased") << true;
        QTest::newRow("encoder unplugged meanwhile") << false;
    }

    void eraseClearsTheCardNumber() {
        QFETCH(bool, attached);
        Installation inst;
        std::int64_t written = 0;
        // The card is written before the dialog opens, so the first read shows its number.
        QVERIFY(inst.device.WriteCard("", "00", "01", "01", "Test", OpenedAt, OpenedAt,
                                      OpenedAt + 1, OpenedAt + 1, false, written));
        QString before, after, status;
        WithDialog(inst.context, [&](TDoorlockTestForm* form) {
            Click(form, "ReadCardBtn");
            before = FieldText(form, "CardNoTxt");
            // The encoder is detached only after the read and before the erase, so the unplugged
            // row fails just the erase.
            inst.SetEncoder([attached](sim::State& s) { s.Attached = attached; });
            Click(form, "EraseCardBtn");
            after = FieldText(form, "CardNoTxt");
            status = form->findChild<QLabel*>("StatusLabel")->text();
        });
        QCOMPARE(before, QString::number(written));
        QCOMPARE(after, QString());
        // The status starts with the erase success text exactly when the encoder stayed attached.
        QCOMPARE(status.startsWith(QStringLiteral("销卡成功")), attached);
    }

    // A dialog border has its close box, and Escape closes the dialog as
    // the close box does; Enter in a field still does nothing.
    void closesOnEscapeAndTheCloseBox_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("escape") << true;
        QTest::newRow("close box") << false;
    }

    void closesOnEscapeAndTheCloseBox() {
        QFETCH(bool, escape);
        Installation inst;
        TDoorlockTestForm form(inst.context);
        // The border flags are read from the constructed form before exec.
        const Qt::WindowFlags flags = form.windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(flags & Qt::WindowSystemMenuHint);
        bool stayedOnEnter = false, stayedOpen = false;
        auto watch = WhenModal<TDoorlockTestForm>([&](TDoorlockTestForm* shown) {
            // Return in a field goes first; the dialog must still be visible after it.
            QTest::keyClick(shown->findChild<QLineEdit*>("RoomNoTxt"), Qt::Key_Return);
            stayedOnEnter = shown->isVisible();
            if (escape) {
                QTest::keyClick(shown->findChild<QLineEdit*>("RoomNoTxt"), Qt::Key_Escape);
            } else {
                // What the window manager sends for the close box.
                QCloseEvent close;
                // The close event goes to the QWindow behind the dialog, not to the widget, as a
                // window manager's close box would.
                QApplication::sendEvent(shown->windowHandle(), &close);
            }
            stayedOpen = shown->isVisible();
            // If the dialog stayed open, done(-1) ends exec, so the test fails on the checks below
            // instead of hanging.
            if (stayedOpen)
                shown->done(-1);
        });
        const int result = form.exec();
        QVERIFY(watch->Seen());
        QVERIFY(stayedOnEnter);
        QVERIFY(!stayedOpen);
        // Escape and the close box must both end exec with Rejected.
        QCOMPARE(result, int(QDialog::Rejected));
        QVERIFY(!form.isVisible());
    }

    // A key cut by hand names in its intent who cut it: the user the
    // program runs as. The window's picture after its calls is kept.
    void intentNamesTheOperator() {
        Installation inst;
        // Record saving is on, so the dialog's calls can store an intent row.
        inst.sys.SaveDoorlockRecord = true;
        WithDialog(inst.context, [&](TDoorlockTestForm* form) {
            for (const char* button :
                 {"OpenPortBtn", "beepBtn", "WriteCardBtn", "ReadCardBtn", "EraseCardBtn"})
                Click(form, button);
            QVERIFY(KeepScreenshot(*form, QStringLiteral("doorlock-test-form-after-calls")));
            Click(form, "ClosePortBtn");
        });
        // The five clicks and the close leave exactly one intent row. Its room is "000101", the
        // default building 00, floor 01 and room 01 run together.
        const auto intents = inst.Rows("select Request, RoomNo, Outcome from T_IssueIntent");
        QCOMPARE(intents.size(), std::size_t{1});
        QCOMPARE(intents[0][0], QStringLiteral("门锁测试窗口 操作员=") + SystemUserName());
        QCOMPARE(intents[0][1], QStringLiteral("000101"));
        // An outcome has to be stored with the intent.
        QVERIFY(!intents[0][2].isEmpty());
    }

    // The write repeats the request handler's issue rule with the dialog's
    // values; the record store shows what it did.
    void writeProcedure_data() {
        QTest::addColumn<bool>("useNativeDb");
        QTest::addColumn<bool>("saveRecord");
        QTest::addColumn<bool>("copy");
        QTest::addColumn<QString>("storedLast"); // T_Room before, empty for none
        QTest::addColumn<bool>("writeFails");
        QTest::addColumn<QString>("cardStart"); // expected LastCheckInTime
        QTest::addColumn<QString>("roomAfter"); // T_Room after, empty for none
        // DelayMinutes is 10 throughout; the typed check-in is 13:07:09 and
        // the clock says 14:07:09.
        QTest::newRow("store off, no record") << false << false << false << "" << false << ""
                                              << "";
        QTest::newRow("store off, record")
            << false << true << false << "" << false << "2024-03-05 13:07:09"
            << "";
        QTest::newRow("store off, copy, record")
            << false << true << true << "" << false << "2024-03-05 13:07:09"
            << "";
        // With the native store on, the card start is the clock's 14:07:09 less DelayMinutes 10,
        // that is 13:57:09, and T_Room gets the same time. With the store off, as in the rows
        // above, the typed 13:07:09 is used and no T_Room row appears.
        QTest::newRow("first card") << true << true << false << "" << false << "2024-03-05 13:57:09"
                                    << "2024-03-05 13:57:09";
        // A failed first card still records its start, but no room row is left.
        QTest::newRow("first card fails")
            << true << true << false << "" << true << "2024-03-05 13:57:09"
            << "";
        // Without a record, a first card still replaces the stored 2024-03-01 stay in T_Room with
        // 13:57:09.
        QTest::newRow("first card over a stored stay")
            << true << false << false << "2024-03-01 12:00:00" << false << ""
            << "2024-03-05 13:57:09";
        // A copy keeps the stored stay's start on the card and leaves T_Room as it was.
        QTest::newRow("copy of a stored stay")
            << true << true << true << "2024-03-01 12:00:00" << false << "2024-03-01 12:00:00"
            << "2024-03-01 12:00:00";
        // A failed copy with nothing stored falls back to 13:57:09 and still leaves a room row.
        QTest::newRow("copy, nothing stored, write fails")
            << true << true << true << "" << true << "2024-03-05 13:57:09"
            << "2024-03-05 13:57:09";
    }

    void writeProcedure() {
        QFETCH(bool, useNativeDb);
        QFETCH(bool, saveRecord);
        QFETCH(bool, copy);
        QFETCH(QString, storedLast);
        QFETCH(bool, writeFails);
        QFETCH(QString, cardStart);
        QFETCH(QString, roomAfter);
        Installation inst;
        inst.sys.UseNativeDoorlockDb = useNativeDb;
        inst.sys.SaveDoorlockRecord = saveRecord;
        inst.sys.DelayMinutes = 10;
        inst.sys.DelayMinutes2 = 600; // never used here
        if (!storedLast.isEmpty())
            inst.records.AddRoom("000101", At(storedLast.toUtf8().constData()));
        inst.SetEncoder([writeFails](sim::State& s) { s.FailNextWrite = writeFails; });

        QString cardNoText;
        WithDialog(inst.context, [&](TDoorlockTestForm* form) {
            form->findChild<QCheckBox*>("IsCopyCheckBox")->setChecked(copy);
            // Marker text, so the check below shows that a write leaves CardNoTxt untouched.
            form->findChild<QLineEdit*>("CardNoTxt")->setText("untouched");
            Click(form, "WriteCardBtn");
            cardNoText = FieldText(form, "CardNoTxt");
        });
        QCOMPARE(cardNoText, QStringLiteral("untouched"));

        const sim::State encoder = inst.Encoder();
        // Stays "0" when the write fails, so the record's CardNo must then read "0".
        std::string cardNo = "0";
        if (!writeFails) {
            QCOMPARE(encoder.Card, sim::CardKind::Text);
            // Room "01" only; check-out as typed, never moved by DelayMinutes2.
            QCOMPARE(QString::fromStdString(encoder.CardText.substr(26, 10)),
                     QStringLiteral("2403071407"));
            // Four hex characters at offset 3, turned into decimal text; for example "012C"
            // becomes "300".
            cardNo = std::to_string(std::stoll(encoder.CardText.substr(3, 4), nullptr, 16));
        } else {
            QVERIFY(encoder.Card != sim::CardKind::Text);
        }

        const auto rooms = inst.Rows("select RoomNo, LastCheckInTime from T_Room");
        if (roomAfter.isEmpty()) {
            QCOMPARE(rooms.size(), std::size_t{0});
        } else {
            QCOMPARE(rooms.size(), std::size_t{1});
            QCOMPARE(rooms[0][0], QStringLiteral("000101"));
            QCOMPARE(Seconds(rooms[0][1]), roomAfter);
        }

        const auto records =
            inst.Rows("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                      "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord");
        // With saving off, no issue record may exist at all, and the rest of the record checks are
        // skipped.
        if (!saveRecord) {
            QCOMPARE(records.size(), std::size_t{0});
            return;
        }
        QCOMPARE(records.size(), std::size_t{1});
        const QStringList& r = records[0];
        // RegisterId is empty or NULL; Rows reads both as an empty QString.
        QCOMPARE(r[0], QString());
        QCOMPARE(r[1], QString::fromStdString(cardNo));
        QCOMPARE(r[2], QStringLiteral("000101"));
        QCOMPARE(r[3], QStringLiteral("1"));
        QCOMPARE(Seconds(r[4]), cardStart);
        // Check-in and check-out are stored as typed; only LastCheckInTime follows the rule traced
        // in the data rows.
        QCOMPARE(Seconds(r[5]), QStringLiteral("2024-03-05 13:07:09"));
        QCOMPARE(Seconds(r[6]), QStringLiteral("2024-03-07 14:07:09"));
        QCOMPARE(r[7], copy ? QStringLiteral("1") : QStringLiteral("0"));
        QCOMPARE(r[8], QStringLiteral("Test"));
        // The operating time is the fixed clock's time when the dialog opened.
        QCOMPARE(Seconds(r[9]), QStringLiteral("2024-03-05 14:07:09"));
    }

    // The box names the field in Chinese and says how to write it.
    void writeRefusesBadDateTime_data() {
        QTest::addColumn<QString>("checkIn");
        QTest::addColumn<QString>("checkOut");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("error");
        // The advice shared by every row, after the field name and the quoted bad text.
        const QString how = QStringLiteral(
            "不是有效的日期时间，请按“年-月-日 时:分:秒”填写，例如 2024-03-05 13:07:09。");
        QTest::newRow("start month 13") << "2024-13-05 13:07:09"
                                        << "2024-03-07 14:07:09"
                                        << "起始时间"
                                        << "起始时间“2024-13-05 13:07:09”" + how;
        QTest::newRow("end empty") << "2024-03-05 13:07:09"
                                   << ""
                                   << "结束时间"
                                   << "结束时间“”" + how;
        QTest::newRow("end day first") << "2024-03-05 13:07:09"
                                       << "07-03-2024 14:07"
                                       << "结束时间"
                                       << "结束时间“07-03-2024 14:07”" + how;
    }

    void writeRefusesBadDateTime() {
        QFETCH(QString, checkIn);
        QFETCH(QString, checkOut);
        QFETCH(QString, field);
        QFETCH(QString, error);
        Installation inst;
        inst.sys.UseNativeDoorlockDb = true;
        inst.sys.SaveDoorlockRecord = true;
        // Calls counted before the dialog; an equal count afterwards shows the encoder was never
        // called.
        const std::int64_t callsBefore = inst.Encoder().Calls;
        std::shared_ptr<SeenBox> box;
        QString status;
        WithDialog(inst.context, [&](TDoorlockTestForm* form) {
            // Copy, the native store and record saving are all on, so the empty tables below show
            // that the refusal comes before any storing.
            form->findChild<QCheckBox*>("IsCopyCheckBox")->setChecked(true);
            form->findChild<QLineEdit*>("CheckInDateTimeTxt")->setText(checkIn);
            form->findChild<QLineEdit*>("CheckOutDateTimeTxt")->setText(checkOut);
            box = AnswerNextMessageBox();
            Click(form, "WriteCardBtn");
            status = form->findChild<QLabel*>("StatusLabel")->text();
        });
        QVERIFY(box->Seen);
        QCOMPARE(box->Text, error);
        // The status line names only the field, while the box also quotes the bad text and gives
        // the advice.
        QCOMPARE(status, "没有写卡：" + field + "不是有效的日期时间");
        QCOMPARE(box->Title, QStringLiteral("Tavrin门锁接口"));
        QCOMPARE(box->Icon, QMessageBox::Critical);
        QCOMPARE(inst.Encoder().Calls, callsBefore);
        QCOMPARE(inst.Rows("select * from T_Room").size(), std::size_t{0});
        QCOMPARE(inst.Rows("select * from T_IssueCardRecord").size(), std::size_t{0});
    }

    // Beep and Open reach the simulated encoder (Open beeps as well).
    void deviceButtonsReachEncoder() {
        Installation inst;
        WithDialog(inst.context, [&](TDoorlockTestForm* form) {
            // Beeps are counted inside the dialog, after it has opened, so only the clicks below
            // add to the count.
            const auto beeps = inst.Encoder().Beeps;
            Click(form, "beepBtn");
            QCOMPARE(inst.Encoder().Beeps, beeps + 1);
            Click(form, "OpenPortBtn");
            QCOMPARE(inst.Encoder().Beeps, beeps + 2);
        });
    }

    // A value saved in the options dialog reaches the very next card,
    // without a restart.
    void savedOptionsReachNextCard() {
        Installation inst;
        // Registers the options dialog that ShowOptionDialog opens modally for this device,
        // options and log.
        InstallOptionDialog(inst.device, inst.option, inst.log);
        auto watch = WhenModal<QDialog>([&](QDialog* form) {
            // The hotel ID is typed with a leading $, and the card checked below carries it as
            // 002B.
            form->findChild<QLineEdit*>("HotelIDEdit")->setText("$2B");
            form->findChild<QLineEdit*>("BianhaoEdit")->setText("300");
            form->findChild<QCheckBox*>("LLockCheckBox")->setChecked(true);
            // Answers the box that OK brings up, so the options dialog can close.
            auto box = AnswerNextMessageBox();
            Click(form, "OKBtn");
        });
        inst.device.ShowOptionDialog();
        QVERIFY(watch->Seen());
        WithDialog(inst.context, [&](TDoorlockTestForm* form) { Click(form, "WriteCardBtn"); });
        const std::string card = inst.Encoder().CardText;
        // The number 300 typed into BianhaoEdit appears on the card as 012C, its four-digit hex
        // form.
        QCOMPARE(QString::fromStdString(card.substr(14, 4)), QStringLiteral("012C")); // customer
        QCOMPARE(QString::fromStdString(card.substr(22, 4)), QStringLiteral("002B")); // hotel
        QCOMPARE(QString::fromStdString(card.substr(36, 2)), QStringLiteral("01"));   // deadbolt
    }

    // Every button's device call waits for a request that holds the gate.
    void buttonsWaitForTheGate_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("call");
        QTest::newRow("open") << "OpenPortBtn"
                              << "Open";
        QTest::newRow("beep") << "beepBtn"
                              << "Beep";
        QTest::newRow("close") << "ClosePortBtn"
                               << "Close";
        QTest::newRow("write") << "WriteCardBtn"
                               << "WriteCard";
        QTest::newRow("read") << "ReadCardBtn"
                              << "ReadCard";
        QTest::newRow("erase") << "EraseCardBtn"
                               << "EraseCard";
    }

    void buttonsWaitForTheGate() {
        QFETCH(QString, button);
        QFETCH(QString, call);
        Installation inst;
        ProbeDoorlock probe;
        // The probe stands in for the device, but the gate is the installation's own, so the
        // request thread below competes for the same gate.
        HandlerContext context{inst.sys, &probe, inst.records, inst.log, inst.clock, inst.gate};
        WithDialog(context, [&](TDoorlockTestForm* form) {
            std::promise<void> holding;
            std::thread request([&] {
                // The request thread holds the gate for 200 ms and raises OtherHoldsGate only
                // while it holds it.
                const auto hold = inst.gate.Hold();
                probe.OtherHoldsGate = true;
                holding.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                probe.OtherHoldsGate = false;
            });
            // The click waits until the gate is surely held, so the device call has to wait for
            // it.
            holding.get_future().wait();
            Click(form, button.toLatin1().constData());
            request.join();
        });
        // Exactly one device call, the one that belongs to the button.
        QCOMPARE(probe.Calls, QStringList{call});
        // No call ran while the request thread held the gate.
        QVERIFY(!probe.Overlapped);
        QVERIFY(probe.BusyCursorShown);
        // The wait cursor is gone once the call has finished.
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    // Enter on a focused button presses that button; in a field it does nothing.
    void enterPressesTheFocusedButton() {
        Installation inst;
        WithDialog(inst.context, [&](TDoorlockTestForm* form) {
            const auto beeps = inst.Encoder().Beeps;
            // Return in a field must neither beep nor close the dialog.
            QTest::keyClick(form->findChild<QLineEdit*>("RoomNoTxt"), Qt::Key_Return);
            QCOMPARE(inst.Encoder().Beeps, beeps);
            QVERIFY(form->isVisible());
            auto* beep = form->findChild<QPushButton*>("beepBtn");
            beep->setFocus();
            QTest::keyClick(beep, Qt::Key_Return);
            QCOMPARE(inst.Encoder().Beeps, beeps + 1);
            auto* read = form->findChild<QPushButton*>("ReadCardBtn");
            read->setFocus();
            // The keypad Enter also presses the focused button; the fresh simulator's card is
            // blank, so the read runs and fails.
            QTest::keyClick(read, Qt::Key_Enter);
            // A blank card: the read ran, and failed.
            QVERIFY(form->findChild<QLabel*>("StatusLabel")->text().startsWith("读卡失败"));
        });
    }

    // A read with the encoder unplugged: a failed read, 卡号 empty and no
    // box; the log says why and claims no success.
    void unpluggedReadFailsAndTheLogSaysWhy() {
        Installation inst;
        // Detached before the dialog opens, so the read reaches an encoder that does not answer.
        inst.SetEncoder([](sim::State& s) { s.Attached = false; });
        std::shared_ptr<SeenBox> box;
        QString shown;
        WithDialog(inst.context, [&](TDoorlockTestForm* form) {
            box = AnswerNextMessageBox();
            Click(form, "ReadCardBtn");
            shown = FieldText(form, "CardNoTxt");
        });
        QVERIFY(!box->Seen);
        QCOMPARE(shown, QString());
        // The log holds exactly these two lines, with no success line.
        QCOMPARE(LogLines(inst),
                 QStringList({"发卡器没有返回卡片数据，请检查发卡器是否连接！", "读卡失败"}));
    }

    // 销卡 leaves a guest card expired; like 打开串口 or Beep it shows
    // nothing, and the log says what it did or why it could not.
    void eraseExpiresTheCardAndTheLogSaysSo_data() {
        QTest::addColumn<bool>("attached");
        QTest::newRow("guest card") << true;
        QTest::newRow("encoder unplugged") << false;
    }

    void eraseExpiresTheCardAndTheLogSaysSo() {
        QFETCH(bool, attached);
        Installation inst;
        std::int64_t written = 0;
        // The room argument here is "01002003", which the erase log line names.
        QVERIFY(inst.device.WriteCard("", "00", "01", "01002003", "Test", OpenedAt, OpenedAt,
                                      OpenedAt + 1, OpenedAt + 1, false, written));
        const std::string issued = inst.Encoder().CardText;
        inst.SetEncoder([attached](sim::State& s) { s.Attached = attached; });
        // Lines are counted before the erase, so only the erase's own lines are taken from the end
        // with mid.
        const int linesBefore = static_cast<int>(LogLines(inst).size());
        std::shared_ptr<SeenBox> box;
        WithDialog(inst.context, [&](TDoorlockTestForm* form) {
            box = AnswerNextMessageBox();
            Click(form, "EraseCardBtn");
        });
        QVERIFY(!box->Seen);
        const QStringList log = LogLines(inst).mid(linesBefore);
        const std::string card = inst.Encoder().CardText;
        if (attached) {
            // The ten characters at offset 26, which the write test reads as the typed check-out,
            // become 0001010000 after the erase.
            QCOMPARE(QString::fromStdString(card.substr(26, 10)), QStringLiteral("0001010000"));
            QCOMPARE(QString::fromStdString(card.substr(38, 16)),
                     QString::fromStdString(issued.substr(38, 16))); // the same room
            QCOMPARE(log.size(), 2);
            // The second log line names the room and, as the new serial, the first eight
            // characters of the rewritten card.
            QCOMPARE(log[1],
                     QStringLiteral("注销卡：房间号=01002003的卡已改写为已过期，新卡片流水号=") +
                         QString::fromStdString(card.substr(0, 8)));
        } else {
            // An unplugged encoder leaves the card byte for byte as it was issued.
            QCOMPARE(QByteArray::fromStdString(card), QByteArray::fromStdString(issued));
            QCOMPARE(log, QStringList{"注销卡：发卡器没有返回卡片数据，请检查发卡器是否连接！"});
        }
    }

    void deviceErrorShowsStandardBox() {
        Installation inst;
        ProbeDoorlock probe;
        // Every read on the probe throws a runtime_error with this message.
        probe.Throw = true;
        HandlerContext context{inst.sys, &probe, inst.records, inst.log, inst.clock, inst.gate};
        std::shared_ptr<SeenBox> box;
        QString shown, status;
        WithDialog(context, [&](TDoorlockTestForm* form) {
            box = AnswerNextMessageBox();
            Click(form, "ReadCardBtn");
            shown = FieldText(form, "CardNoTxt");
            status = form->findChild<QLabel*>("StatusLabel")->text();
        });
        QVERIFY(box->Seen);
        // The box shows the exception's message, under the application title.
        QCOMPARE(box->Text, QStringLiteral("发卡器异常"));
        QCOMPARE(box->Title, QStringLiteral("Tavrin门锁接口"));
        QCOMPARE(shown, QString());
        // The status line puts the read-error prefix before the same message.
        QCOMPARE(status, QStringLiteral("读卡出错：发卡器异常"));
        // The gate is free again for the requests.
        std::thread other([&] {
            // The gate is tried from another thread, so the check shows it was released after the
            // throw.
            QVERIFY(inst.gate.try_lock());
            inst.gate.unlock();
        });
        other.join();
    }
};

QTEST_MAIN(DoorlockTestFormTest)
#include "DoorlockTestFormTest.moc"
