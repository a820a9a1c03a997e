/*
 * Drives the guest-card window TForm1 through its buttons and edits against the encoder simulator,
 * whose state file each test seeds and reads back to see what reached the encoder and the card.
 * init resets that state and builds a fresh window on a FixedClock, so each test starts from a
 * default simulator and a known moment; cleanup destroys the window. Clicks go through BoxCatcher,
 * which records and closes every modal message box, so a test sees what the operator was told and
 * what the status edit Edit5 said meanwhile. An issue needs a connect (Button2) and then an
 * encoder read (Button3) first. The last test runs the built program alone, without its libraries.
 */
#include "common/AppPaths.h"
#include "common/DateTime.h"
#include "encoder/EncoderLibrary.h"
#include "encoder/simulator/SimulatorState.h"
#include "guestcard/GuestCardWindow.h"
#include "support/FixedClock.h"
#include "support/TempDir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDateEdit>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace keyvane;

namespace {

// The title expected on the window's plain message boxes.
const QString ProgramName = QStringLiteral("guestcard_tests");

// One modal box as the operator saw it.
struct Box {
    QString Title;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    // True only when OK is the box's one and only button.
    bool HasOkOnly = false;
    QString OkText;
    QString Edit5WhileShown; // the status box while the box was up
    // Whether Qt's override cursor was the wait cursor at the moment the box was seen.
    bool WaitCursorWhileShown = false;
};

// Watches for modal message boxes while it lives, notes each one and closes
// it with its OK button, as the operator would.
class BoxCatcher {
  public:
    // Polling starts at construction, so boxes are caught only while the catcher lives. With no
    // edit given, Edit5WhileShown stays empty.
    explicit BoxCatcher(QLineEdit* edit5 = nullptr) : edit5_(edit5) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start(5);
    }

    const std::vector<Box>& Boxes() const { return boxes_; }

  private:
    // Runs inside the box's modal loop, so the window's state is read while the box is still up.
    // The box is then closed with OK, or rejected when it has none.
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        Box seen;
        seen.Title = box->windowTitle();
        seen.Text = box->text();
        seen.Icon = box->icon();
        seen.HasOkOnly = box->buttons().size() == 1 && box->button(QMessageBox::Ok);
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            seen.OkText = ok->text();
        if (edit5_)
            seen.Edit5WhileShown = edit5_->text();
        const QCursor* cursor = QGuiApplication::overrideCursor();
        seen.WaitCursorWhileShown = cursor && cursor->shape() == Qt::WaitCursor;
        boxes_.push_back(seen);
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            QTest::mouseClick(ok, Qt::LeftButton);
        else
            box->reject();
    }

    // A member, so polling stops when the catcher goes out of scope.
    QTimer timer_;
    QLineEdit* edit5_;
    std::vector<Box> boxes_;
};

// Reads the state at the path the simulator uses and returns a copy of it.
sim::State ReadSim() {
    sim::StateFile file(sim::StatePath());
    return file.Get();
}

// Read, change and save in one step, so the edit is on file before the next click reaches the
// encoder.
void ChangeSim(const std::function<void(sim::State&)>& change) {
    sim::StateFile file(sim::StatePath());
    change(file.Get());
    file.Save();
}

// A card text laid on the encoder: serial, header, customer number, card data.
std::string CardText(const std::string& serial, const std::string& header,
                     const std::string& customer, const std::string& data) {
    // Eight characters of serial, six of header and four of customer number, so the card data
    // begins at position 18, as the readCard rows show.
    return serial + header + customer + data;
}

} // namespace

class GuestCardTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startUpValues_data();
    void startUpValues();
    void controlsAreReadOnlyWhereTheyShowOnly();
    void encoderInformationNeedsAConnectAttempt();
    void connectAndReadTheEncoder();
    void enterPressesTheFocusedButton();
    void detachedEncoder_data();
    void detachedEncoder();
    void issueRefusesWhatCannotGoOnTheCard_data();
    void issueRefusesWhatCannotGoOnTheCard();
    void issueWritesTheWindowsValues_data();
    void issueWritesTheWindowsValues();
    void guestGenerationChangesNothingOnTheCard();
    void statusAfterAGoodIssueGivesWayToTheNextOutcome_data();
    void statusAfterAGoodIssueGivesWayToTheNextOutcome();
    void issueThatDoesNotVerify_data();
    void issueThatDoesNotVerify();
    void encoderCallsShowTheWaitCursor_data();
    void encoderCallsShowTheWaitCursor();
    void readCard_data();
    void readCard();
    void readAfterTheEncoderIsUnpluggedShowsNoOldCard_data();
    void readAfterTheEncoderIsUnpluggedShowsNoOldCard();
    void restoreDefaults();
    void exitClosesTheWindow();
    void startWithoutTheEncoderLibraries_data();
    void startWithoutTheEncoderLibraries();

  private:
    // A missing control ends the whole run with qFatal, since every later step would dereference
    // null.
    template <typename T> T* Find(const char* name) {
        T* control = form_->findChild<T*>(QLatin1String(name));
        if (!control)
            qFatal("no control %s", name);
        return control;
    }
    QLineEdit* Edit(const char* name) { return Find<QLineEdit>(name); }
    std::vector<Box> Click(const char* button);
    void Type(const char* edit, const QString& text);
    void SetTime(QTimeEdit* picker, const QString& hhmm);
    void SetDate(QDateEdit* picker, const QString& yyyymmdd);
    void ConnectAndReadEncoder();
    void KeepScreenshot(const QString& name);

    // Lives as long as the test object and holds the simulator state file named in initTestCase.
    test::TempDir dir_;
    // Loaded once for all tests; only the window is rebuilt for each one.
    std::unique_ptr<EncoderLibrary> encoder_;
    test::FixedClock clock_{test::At(2024, 3, 5, 14, 7, 9)};
    std::unique_ptr<TForm1> form_;
};

void GuestCardTest::initTestCase() {
    // Our own encoder, never the one of the person running the tests.
    qputenv("ENCODER_SIM_STATE", QByteArray::fromStdString(dir_.File("encoder.state")));
    // Clears any latency left in the environment, so encoder calls are fast unless a test slows
    // them.
    qunsetenv("ENCODER_SIM_LATENCY_MS");
    encoder_ = EncoderLibrary::Load(ProgramDirectory());
    // A non-empty simulator name shows that the library loaded is the simulator.
    QVERIFY(!encoder_->SimulatorName().empty());
}

void GuestCardTest::init() {
    // Every test starts from a default-constructed simulator state, whatever the previous one left
    // behind.
    ChangeSim([](sim::State& s) { s = sim::State{}; });
    // Some tests move the clock, so it is set back before the window reads it.
    clock_.Set(test::At(2024, 3, 5, 14, 7, 9));
    form_ = std::make_unique<TForm1>(*encoder_, clock_);
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
}

void GuestCardTest::cleanup() {
    // Destroys the window before init builds the next one.
    form_.reset();
}

std::vector<Box> GuestCardTest::Click(const char* button) {
    // The catcher covers this click only; boxes shown later go unrecorded.
    BoxCatcher catcher(Edit("Edit5"));
    QTest::mouseClick(Find<QAbstractButton>(button), Qt::LeftButton);
    QCoreApplication::processEvents();
    return catcher.Boxes();
}

// Ctrl+A and Delete empty the edit first, so the text replaces the old value, and an empty QString
// leaves the edit empty.
void GuestCardTest::Type(const char* edit, const QString& text) {
    QLineEdit* control = Edit(edit);
    QTest::keyClick(control, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(control, Qt::Key_Delete);
    QTest::keyClicks(control, text);
}

// Each section is selected before its digits are typed: "0905" gives hour 09 and minute 05. Enter
// commits the value.
void GuestCardTest::SetTime(QTimeEdit* picker, const QString& hhmm) {
    picker->setSelectedSection(QDateTimeEdit::HourSection);
    QTest::keyClicks(picker, hhmm.left(2));
    picker->setSelectedSection(QDateTimeEdit::MinuteSection);
    QTest::keyClicks(picker, hhmm.mid(2, 2));
    QTest::keyClick(picker, Qt::Key_Enter);
}

// The digits split 4, 2 and 2 into the year, month and day sections.
void GuestCardTest::SetDate(QDateEdit* picker, const QString& yyyymmdd) {
    picker->setSelectedSection(QDateTimeEdit::YearSection);
    QTest::keyClicks(picker, yyyymmdd.left(4));
    picker->setSelectedSection(QDateTimeEdit::MonthSection);
    QTest::keyClicks(picker, yyyymmdd.mid(4, 2));
    picker->setSelectedSection(QDateTimeEdit::DaySection);
    QTest::keyClicks(picker, yyyymmdd.mid(6, 2));
    QTest::keyClick(picker, Qt::Key_Enter);
}

// The window as the operator sees it, kept with the run's artefacts.
void GuestCardTest::KeepScreenshot(const QString& name) {
    // KEYVANE_ARTEFACT_DIR is a string literal pasted into this one at compile time.
    const QString dir = QStringLiteral(KEYVANE_ARTEFACT_DIR "/guestcard");
    QVERIFY(QDir().mkpath(dir));
    const QImage shot = form_->grab().toImage();
    // The grab must cover the whole window at the screen's pixel ratio, so the picture shows
    // everything the operator saw.
    QCOMPARE(shot.size(), form_->size() * form_->devicePixelRatio());
    QVERIFY(shot.save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
}

// The two steps an issue needs: connect, then read the encoder's identity. Neither may show a box.
void GuestCardTest::ConnectAndReadEncoder() {
    QVERIFY(Click("Button2").empty());
    QVERIFY(Click("Button3").empty());
}

void GuestCardTest::startUpValues_data() {
    QTest::addColumn<TDateTime>("now");
    QTest::addColumn<QDate>("tomorrow");
    // The rows check that the default check-out date rolls over a month end in a leap year and
    // over a year end.
    QTest::newRow("ordinary day") << test::At(2024, 3, 5, 14, 7, 9) << QDate(2024, 3, 6);
    QTest::newRow("leap day next") << test::At(2024, 2, 28, 23, 59, 59) << QDate(2024, 2, 29);
    QTest::newRow("new year's eve") << test::At(2024, 12, 31, 0, 0, 1) << QDate(2025, 1, 1);
}

void GuestCardTest::startUpValues() {
    QFETCH(TDateTime, now);
    QFETCH(QDate, tomorrow);
    // A window shown at this moment.
    form_.reset();
    clock_.Set(now);
    form_ = std::make_unique<TForm1>(*encoder_, clock_);
    form_->show();

    QCOMPARE(form_->objectName(), QStringLiteral("Form1"));
    QCOMPARE(form_->windowTitle(), QStringLiteral("发客人卡"));
    QCOMPARE(Edit("Edit4")->text(), QStringLiteral("01002003"));
    QCOMPARE(Edit("Edit2")->text(), QStringLiteral("0"));
    QCOMPARE(Edit("Edit10")->text(), QStringLiteral("0"));
    QVERIFY(Find<QRadioButton>("RadioButton1")->isChecked());
    QCOMPARE(Find<QRadioButton>("RadioButton1")->text(), QStringLiteral("可以开反锁"));
    QVERIFY(!Find<QRadioButton>("RadioButton2")->isChecked());
    QCOMPARE(Find<QDateEdit>("DateTimePicker3")->date(), tomorrow);
    QCOMPARE(Find<QTimeEdit>("DateTimePicker4")->time(), QTime(14, 0));
    // The check-in pickers show the clock's moment to the second. Check-out defaults to the next
    // day at 14:00.
    const DateTimeParts p = DecodeDateTime(now);
    QCOMPARE(Find<QDateEdit>("DateTimePicker1")->date(), QDate(p.Year, p.Month, p.Day));
    QCOMPARE(Find<QTimeEdit>("DateTimePicker2")->time(), QTime(p.Hour, p.Minute, p.Second));
    for (const char* empty : {"Edit1", "Edit3", "Edit5", "Edit6", "Edit7"})
        QVERIFY2(Edit(empty)->text().isEmpty(), empty);
}

void GuestCardTest::controlsAreReadOnlyWhereTheyShowOnly() {
    // Display-only edits are disabled, not just read-only, so typing into them changes nothing;
    // the three input edits stay enabled.
    for (const char* shown : {"Edit1", "Edit5", "Edit7", "Edit6", "Edit3"})
        QVERIFY2(!Edit(shown)->isEnabled(), shown);
    for (const char* typed : {"Edit2", "Edit10", "Edit4"})
        QVERIFY2(Edit(typed)->isEnabled(), typed);
    // Typing into a box that only shows text changes nothing.
    QTest::keyClicks(Edit("Edit3"), QStringLiteral("42"));
    QVERIFY(Edit("Edit3")->text().isEmpty());
}

void GuestCardTest::encoderInformationNeedsAConnectAttempt() {
    // Button3 before any connect attempt gives one plain box with only OK, and Edit7 is left
    // empty.
    std::vector<Box> boxes = Click("Button3");
    QCOMPARE(boxes.size(), std::size_t(1));
    QCOMPARE(boxes[0].Text, QStringLiteral("请先按连接按钮，初始化USB连接!"));
    QCOMPARE(boxes[0].Title, ProgramName);
    QCOMPARE(boxes[0].Icon, QMessageBox::NoIcon);
    QVERIFY(boxes[0].HasOkOnly);
    // Qt's own button speaks the window's language.
    QCOMPARE(boxes[0].OkText, QStringLiteral("确定"));
    QVERIFY(Edit("Edit7")->text().isEmpty());

    // A failed connect is an attempt all the same; afterwards the read proceeds.
    ChangeSim([](sim::State& s) { s.Attached = false; });
    QVERIFY(Click("Button2").empty());
    QCOMPARE(Edit("Edit1")->text(), QStringLiteral("连接USB发卡器失败"));
    // 0x00AB is 171 in decimal, the value expected in Edit7.
    ChangeSim([](sim::State& s) {
        s.Attached = true;
        s.HotelId = 0x00AB;
    });
    QVERIFY(Click("Button3").empty());
    QCOMPARE(Edit("Edit7")->text(), QStringLiteral("171"));
    QCOMPARE(Edit("Edit5")->text(), QStringLiteral("发卡器连接成功！"));
}

void GuestCardTest::connectAndReadTheEncoder() {
    // The tool reads its customer number from positions 7-10 of the identity.
    ChangeSim([](sim::State& s) {
        s.HotelId = 0x1234;
        s.CustomerNo = 7;
    });
    // The connect beeps once. Edit7 stays empty until the encoder is read.
    QVERIFY(Click("Button2").empty());
    QCOMPARE(Edit("Edit1")->text(), QStringLiteral("连接USB发卡器成功"));
    QCOMPARE(Edit("Edit5")->text(), QStringLiteral("请往下读取发卡器"));
    QCOMPARE(ReadSim().Beeps, std::int64_t(1));
    QVERIFY(Edit("Edit7")->text().isEmpty());

    QVERIFY(Click("Button3").empty());
    // 0x1234 is 4660 in decimal. Edit3 receives the same number as Edit7.
    QCOMPARE(Edit("Edit7")->text(), QStringLiteral("4660"));
    QCOMPARE(Edit("Edit3")->text(), Edit("Edit7")->text());
    QCOMPARE(Edit("Edit5")->text(), QStringLiteral("发卡器连接成功！"));

    QVERIFY(Click("Button1").empty());
    // Button1 only beeps, which raises the count to 2.
    QCOMPARE(ReadSim().Beeps, std::int64_t(2));
}

// A keyboard user: Enter on the focused button does what a click does.
void GuestCardTest::enterPressesTheFocusedButton() {
    auto* connect = Find<QAbstractButton>("Button2");
    connect->setFocus();
    QTest::keyClick(connect, Qt::Key_Return);
    QCOMPARE(Edit("Edit1")->text(), QStringLiteral("连接USB发卡器成功"));
    QCOMPARE(ReadSim().Beeps, std::int64_t(1));
    auto* beep = Find<QAbstractButton>("Button1");
    beep->setFocus();
    // Return on the connect button and Enter here cover both keys.
    QTest::keyClick(beep, Qt::Key_Enter);
    QCOMPARE(ReadSim().Beeps, std::int64_t(2));
}

void GuestCardTest::detachedEncoder_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("read the encoder information") << QStringLiteral("Button3");
    QTest::newRow("beep") << QStringLiteral("Button1");
}

void GuestCardTest::detachedEncoder() {
    QFETCH(QString, button);
    // One good connect first, so the window has connected once before the encoder goes.
    QVERIFY(Click("Button2").empty()); // connected once, then unplugged
    QCOMPARE(ReadSim().Beeps, std::int64_t(1));
    ChangeSim([](sim::State& s) { s.Attached = false; });

    // The failed attempt shows no box; it reports failure in Edit1 and Edit5.
    QVERIFY(Click("Button2").empty());
    QCOMPARE(Edit("Edit1")->text(), QStringLiteral("连接USB发卡器失败"));
    QCOMPARE(Edit("Edit5")->text(), QStringLiteral("发卡器未连接"));

    // The button then shows one plain box, leaves Edit7 and Edit5 as they were, and adds no beep,
    // so Beeps stays at the first connect's 1.
    const std::vector<Box> boxes = Click(button.toLatin1().constData());
    QCOMPARE(boxes.size(), std::size_t(1));
    QCOMPARE(boxes[0].Text, QStringLiteral("连接USB发卡器失败,请重新检查连接！"));
    QCOMPARE(boxes[0].Title, ProgramName);
    QCOMPARE(boxes[0].Icon, QMessageBox::NoIcon);
    QVERIFY(Edit("Edit7")->text().isEmpty());
    QCOMPARE(Edit("Edit5")->text(), QStringLiteral("发卡器未连接"));
    ChangeSim([](sim::State& s) { s.Attached = true; });
    QCOMPARE(ReadSim().Beeps, std::int64_t(1));
}

// Each value that would make a card other than the one asked for, or an
// error the operator cannot act on, is refused with a message naming its
// field; nothing but IniUsb reaches the encoder.
void GuestCardTest::issueRefusesWhatCannotGoOnTheCard_data() {
    // False leaves out the connect and encoder read, so no customer number is known.
    QTest::addColumn<bool>("readEncoder");
    QTest::addColumn<QString>("hotel");
    QTest::addColumn<QString>("room");
    QTest::addColumn<QString>("date"); // yyyymmdd typed into the check-out date, empty: tomorrow
    QTest::addColumn<QString>("time"); // hhmm, empty: 14:00
    QTest::addColumn<QString>("message");
    // The message quotes the typed text, an empty one included.
    const auto hotelRefused = [](const QString& typed) {
        return QStringLiteral("酒店标识 '%1' 无效：必须是0到65535之间的整数").arg(typed);
    };
    const QString checkOutOutOfRange =
        QStringLiteral("退房时间必须在2000年到2099年之间，请重新选择退房时间！");
    const QString checkOutPast = QStringLiteral("退房时间已经过去，请重新选择退房时间！");
    QTest::newRow("encoder information not read")
        << false << "0"
        << "01002003" << QString() << QString()
        << QStringLiteral("客人编号为空：请先按“1:连接”连接发卡器，"
                          "再按“2:读取发卡器信息”读出客人编号！");
    // The card holds the hotel in 16 bits: 99999 would open hotel 34463's
    // doors, -1 hotel 65535's.
    for (const QString& typed :
         {QStringLiteral("abc"), QStringLiteral("12a"), QString(), QStringLiteral("99999"),
          QStringLiteral("-1"), QStringLiteral("65536")})
        QTest::newRow(qPrintable(QStringLiteral("hotel identifier '%1'").arg(typed)))
            << true << typed << "01002003" << QString() << QString() << hotelRefused(typed);
    // Nine characters, one more than the room field allows.
    QTest::newRow("room code of nine")
        << true << "0"
        << "010020039" << QString() << QString()
        << QStringLiteral("房间号不能超过8个字符，请重新填写房间号！");
    // The card holds the year in two digits (yymmddhhmm), so only check-outs from 2000 to 2099
    // fit; both years just outside are refused.
    QTest::newRow("check-out in 1999") << true << "0"
                                       << "01002003"
                                       << "19991231"
                                       << "1200" << checkOutOutOfRange;
    QTest::newRow("check-out in 2100") << true << "0"
                                       << "01002003"
                                       << "21000101"
                                       << "0000" << checkOutOutOfRange;
    // A check-out earlier than the clock is refused as past.
    QTest::newRow("check-out yesterday") << true << "0"
                                         << "01002003"
                                         << "20240304"
                                         << "1400" << checkOutPast;
    // The clock says 14:07:09: a card until 14:07 has run out already.
    QTest::newRow("check-out this minute") << true << "0"
                                           << "01002003"
                                           << "20240305"
                                           << "1407" << checkOutPast;
}

void GuestCardTest::issueRefusesWhatCannotGoOnTheCard() {
    QFETCH(bool, readEncoder);
    QFETCH(QString, hotel);
    QFETCH(QString, room);
    QFETCH(QString, date);
    QFETCH(QString, time);
    QFETCH(QString, message);
    if (readEncoder)
        ConnectAndReadEncoder();
    // An empty hotel value clears Edit2, which is then refused like any text that is not a number.
    Type("Edit2", hotel);
    Type("Edit4", room);
    if (!date.isEmpty())
        SetDate(Find<QDateEdit>("DateTimePicker3"), date);
    if (!time.isEmpty())
        SetTime(Find<QTimeEdit>("DateTimePicker4"), time);
    // Taken after the setup clicks, so the call count that follows covers the issue click alone.
    const sim::State before = ReadSim();

    const std::vector<Box> boxes = Click("BitBtn1");
    QCOMPARE(boxes.size(), std::size_t(1));
    QCOMPARE(boxes[0].Text, message);
    QCOMPARE(boxes[0].Title, ProgramName);
    QCOMPARE(boxes[0].Icon, QMessageBox::NoIcon);
    // The status box says it too, from the moment the message shows.
    QCOMPARE(boxes[0].Edit5WhileShown, QStringLiteral("未发卡：") + message);
    QCOMPARE(Edit("Edit5")->text(), QStringLiteral("未发卡：") + message);

    // Only IniUsb reached the encoder; the card is as it was.
    const sim::State after = ReadSim();
    QCOMPARE(after.Calls, before.Calls + 1);
    QVERIFY(after.Card == sim::CardKind::Blank);
    QVERIFY(Edit("Edit6")->text().isEmpty());
}

// checkOut is the ten digits yymmddhhmm expected on the card. The rows cover the defaults, a typed
// time with the deadbolt option off, the minute after the issue, the highest hotel identifier, and
// the latest check-out two year digits can hold.
void GuestCardTest::issueWritesTheWindowsValues_data() {
    QTest::addColumn<QString>("hotel");
    QTest::addColumn<QString>("room");
    QTest::addColumn<QString>("typedDate");
    QTest::addColumn<QString>("typedTime");
    QTest::addColumn<bool>("deadbolt");
    QTest::addColumn<QByteArray>("checkOut");
    QTest::newRow("as started") << QStringLiteral("0") << QStringLiteral("01002003") << QString()
                                << QString() << true << QByteArray("2403061400");
    QTest::newRow("check-out at 9:05, no deadbolt")
        << QStringLiteral("4660") << QStringLiteral("02010015") << QString()
        << QStringLiteral("0905") << false << QByteArray("2403060905");
    // The issue happens at 16:30:45.
    QTest::newRow("check-out the next minute")
        << QStringLiteral("16382") << QStringLiteral("01") << QStringLiteral("20240305")
        << QStringLiteral("1631") << true << QByteArray("2403051631");
    QTest::newRow("the highest hotel identifier")
        << QStringLiteral("65535") << QStringLiteral("01002003") << QString() << QString() << true
        << QByteArray("2403061400");
    QTest::newRow("the last check-out a card holds")
        << QStringLiteral("1") << QStringLiteral("01002003") << QStringLiteral("20991231")
        << QStringLiteral("2359") << true << QByteArray("9912312359");
}

void GuestCardTest::issueWritesTheWindowsValues() {
    QFETCH(QString, hotel);
    QFETCH(QString, room);
    QFETCH(QString, typedDate);
    QFETCH(QString, typedTime);
    QFETCH(bool, deadbolt);
    QFETCH(QByteArray, checkOut);
    // The encoder's identity, 0x0102, is written on the card alongside the typed hotel.
    ChangeSim([](sim::State& s) { s.HotelId = 0x0102; });
    ConnectAndReadEncoder();
    Type("Edit2", hotel);
    Type("Edit4", room);
    if (!typedDate.isEmpty())
        SetDate(Find<QDateEdit>("DateTimePicker3"), typedDate);
    if (!typedTime.isEmpty())
        SetTime(Find<QTimeEdit>("DateTimePicker4"), typedTime);
    if (!deadbolt) {
        QTest::mouseClick(Find<QRadioButton>("RadioButton2"), Qt::LeftButton);
        QVERIFY(!Find<QRadioButton>("RadioButton1")->isChecked());
    }
    // The clock moves only after the pickers are set, so the default check-out still comes from
    // init's moment, while the card gets this moment as its issue time.
    clock_.Set(test::At(2024, 3, 5, 16, 30, 45)); // the moment of the issue
    // The blank card read first: its status must not outlive the issue.
    QVERIFY(Click("BitBtn2").empty());
    QCOMPARE(Edit("Edit5")->text(), QStringLiteral("卡片为空！"));

    const std::vector<Box> boxes = Click("BitBtn1");

    const sim::State card = ReadSim();
    QVERIFY(card.Card == sim::CardKind::Text);
    const QByteArray onCard = QByteArray::fromStdString(card.CardText);
    // Positions 26 to 35 of the card text hold the check-out.
    QCOMPARE(onCard.mid(26, 10), checkOut);
    const std::string expected = sim::GuestCardText(hotel.toInt(), 0x0102, "240305163045", deadbolt,
                                                    checkOut.toStdString(), room.toStdString(), 2);
    QCOMPARE(onCard, QByteArray::fromStdString(expected));

    QCOMPARE(boxes.size(), std::size_t(1));
    QCOMPARE(boxes[0].Title, QStringLiteral("发卡成功"));
    QCOMPARE(boxes[0].Icon, QMessageBox::Information);
    QVERIFY(boxes[0].HasOkOnly);
    // The box quotes the card's serial, its first eight characters.
    QCOMPARE(boxes[0].Text,
             QStringLiteral("卡片流水号：") + QString::fromLatin1(expected.substr(0, 8)));
    // Edit6 shows the 38 characters that follow the serial, header and customer number.
    QCOMPARE(Edit("Edit6")->text().size(), 38);
    QCOMPARE(Edit("Edit6")->text(), QString::fromLatin1(expected.substr(18, 38)));
    QCOMPARE(boxes[0].Edit5WhileShown, QStringLiteral("发卡成功！"));
    QCOMPARE(Edit("Edit5")->text(), QStringLiteral("发卡成功！"));
    QCOMPARE(ReadSim().Beeps, std::int64_t(1)); // the connect's beep only
}

void GuestCardTest::guestGenerationChangesNothingOnTheCard() {
    ConnectAndReadEncoder();
    QCOMPARE(Click("BitBtn1").size(), std::size_t(1));
    const std::string first = ReadSim().CardText;
    // A blank card again, so the second issue writes anew.
    ChangeSim([](sim::State& s) { s.Card = sim::CardKind::Blank; });
    Type("Edit10", QStringLiteral("200"));
    QCOMPARE(Click("BitBtn1").size(), std::size_t(1));
    // The clock does not move between the two issues, so identical texts show that the value in
    // Edit10 never reaches the card.
    QCOMPARE(QByteArray::fromStdString(ReadSim().CardText), QByteArray::fromStdString(first));
}

// After a verified card the status box says 发卡成功！; the next issue's
// refusal or failure takes its place, so that nobody hands out a card
// that was never written.
void GuestCardTest::statusAfterAGoodIssueGivesWayToTheNextOutcome_data() {
    QTest::addColumn<QString>("hotel");
    QTest::addColumn<bool>("removeCard");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("edit5");
    QTest::addColumn<QString>("screenshot"); // empty: none kept
    QTest::newRow("another hotel's identifier")
        << QStringLiteral("99999") << false
        << QStringLiteral("酒店标识 '99999' 无效：必须是0到65535之间的整数")
        << QStringLiteral("未发卡：酒店标识 '99999' 无效：必须是0到65535之间的整数")
        << QStringLiteral("after-a-refused-issue");
    // A good card is on file, and this second issue fails because the card is gone.
    QTest::newRow("no card on the encoder")
        << QStringLiteral("0") << true
        << QStringLiteral("发卡器上没有卡：请把卡片放在发卡器上再发卡！")
        << QStringLiteral("发卡失败：发卡器上没有卡") << QString();
}

void GuestCardTest::statusAfterAGoodIssueGivesWayToTheNextOutcome() {
    QFETCH(QString, hotel);
    QFETCH(bool, removeCard);
    QFETCH(QString, message);
    QFETCH(QString, edit5);
    QFETCH(QString, screenshot);
    ConnectAndReadEncoder();
    const std::vector<Box> issued = Click("BitBtn1");
    QCOMPARE(issued.size(), std::size_t(1));
    QCOMPARE(issued[0].Title, QStringLiteral("发卡成功"));
    QCOMPARE(Edit("Edit5")->text(), QStringLiteral("发卡成功！"));
    // Only the row that keeps screenshots also keeps one of the successful state.
    if (!screenshot.isEmpty())
        KeepScreenshot(QStringLiteral("after-a-good-issue"));
    const sim::State good = ReadSim();

    Type("Edit2", hotel);
    if (removeCard)
        ChangeSim([](sim::State& s) { s.Card = sim::CardKind::None; });
    const std::vector<Box> boxes = Click("BitBtn1");
    QCOMPARE(boxes.size(), std::size_t(1));
    QCOMPARE(boxes[0].Text, message);
    QCOMPARE(boxes[0].Edit5WhileShown, edit5);
    QCOMPARE(Edit("Edit5")->text(), edit5);
    // A refused issue leaves the card as the first issue wrote it; with the card removed there is
    // nothing to compare.
    if (!removeCard)
        QCOMPARE(QByteArray::fromStdString(ReadSim().CardText),
                 QByteArray::fromStdString(good.CardText));
    if (!screenshot.isEmpty())
        KeepScreenshot(screenshot);
}

// The message says which failure it is, so that no good card is thrown
// away for an encoder that is missing or empty, and so does the status box.
void GuestCardTest::issueThatDoesNotVerify_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("edit5");
    QTest::newRow("no card on the encoder")
        << QStringLiteral("remove")
        << QStringLiteral("发卡器上没有卡：请把卡片放在发卡器上再发卡！")
        << QStringLiteral("发卡失败：发卡器上没有卡");
    // The simulator fails the next write, once on a blank card and once on a card already holding
    // an old guest card.
    QTest::newRow("blank card, write fails")
        << QStringLiteral("blank") << QStringLiteral("不是有效卡！")
        << QStringLiteral("发卡失败：不是有效卡");
    QTest::newRow("old guest card, write fails")
        << QStringLiteral("guest") << QStringLiteral("发卡失败！") << QStringLiteral("发卡失败！");
    QTest::newRow("encoder unplugged")
        << QStringLiteral("detach")
        << QStringLiteral("发卡器没有应答，卡片没有写成：请检查发卡器的连接后再发卡！")
        << QStringLiteral("发卡失败：发卡器没有应答");
}

void GuestCardTest::issueThatDoesNotVerify() {
    QFETCH(QString, setup);
    QFETCH(QString, message);
    QFETCH(QString, edit5);
    ConnectAndReadEncoder();
    // An older card for other values, so a partial overwrite would show in the card text.
    const std::string old =
        sim::GuestCardText(1, 1, "240101120000", true, "2401021200", "01001001", 2);
    ChangeSim([&](sim::State& s) {
        if (setup == "remove")
            s.Card = sim::CardKind::None;
        if (setup == "blank")
            s.FailNextWrite = true;
        if (setup == "guest") {
            s.Card = sim::CardKind::Text;
            s.CardText = old;
            s.FailNextWrite = true;
        }
        if (setup == "detach")
            s.Attached = false;
    });
    // Taken after the setup, so the comparison below tests the issue alone.
    const sim::State before = ReadSim();

    const std::vector<Box> boxes = Click("BitBtn1");
    QCOMPARE(boxes.size(), std::size_t(1));
    QCOMPARE(boxes[0].Text, message);
    QCOMPARE(boxes[0].Title, ProgramName);
    QCOMPARE(boxes[0].Icon, QMessageBox::NoIcon);
    QCOMPARE(boxes[0].Edit5WhileShown, edit5);
    QCOMPARE(Edit("Edit5")->text(), edit5);
    QVERIFY(Edit("Edit6")->text().isEmpty());
    const sim::State after = ReadSim();
    // The card, blank, old or missing, is exactly as before, and Edit6 shows no card data.
    QVERIFY(after.Card == before.Card);
    QCOMPARE(QByteArray::fromStdString(after.CardText), QByteArray::fromStdString(before.CardText));
}

// Every call to the encoder shows the wait cursor while the window cannot
// answer; none is left once the handler is done.
void GuestCardTest::encoderCallsShowTheWaitCursor_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("connect") << QStringLiteral("Button2");
    QTest::newRow("read the card") << QStringLiteral("BitBtn2");
    QTest::newRow("issue") << QStringLiteral("BitBtn1");
}

void GuestCardTest::encoderCallsShowTheWaitCursor() {
    QFETCH(QString, button);
    // Connected and read first, so the clicked button reaches the encoder and is not refused
    // beforehand.
    ConnectAndReadEncoder();
    // Slow calls, so that a watcher sees them running in the state file.
    qputenv("ENCODER_SIM_LATENCY_MS", "1500");
    std::atomic<bool> done{false};
    std::atomic<int> seenRunning{0};
    std::atomic<int> seenWithoutWait{0};
    // Polls the state file every 20 ms. Busy is non-empty while a library call runs, and only then
    // is the cursor checked.
    std::thread watcher([&] {
        while (!done) {
            if (!ReadSim().Busy.empty()) {
                // The window's thread is inside the library call: its
                // cursor cannot change under this look.
                const QCursor* cursor = QGuiApplication::overrideCursor();
                ++seenRunning;
                if (!cursor || cursor->shape() != Qt::WaitCursor)
                    ++seenWithoutWait;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const std::vector<Box> boxes = Click(button.toLatin1().constData());
    // The watcher is stopped and the latency cleared before any check, so a failing check cannot
    // leave a thread running or later tests slowed down.
    done = true;
    watcher.join();
    qunsetenv("ENCODER_SIM_LATENCY_MS");
    QVERIFY(seenRunning > 0);
    QCOMPARE(seenWithoutWait.load(), 0);
    // No override cursor is left once the handler returns.
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    // An issue's box came up with the arrow, not the wait cursor.
    QCOMPARE(boxes.size(), std::size_t(button == "BitBtn1" ? 1 : 0));
    for (const Box& box : boxes)
        QVERIFY(!box.WaitCursorWhileShown);
}

void GuestCardTest::readCard_data() {
    // Thirty-eight characters of card data, the length Edit6 shows.
    const std::string data38 = "0123456789ABCDEF0123456789ABCDEF012345";
    QTest::addColumn<QString>("card"); // empty: none on the encoder
    QTest::addColumn<QString>("edit6");
    QTest::addColumn<QString>("edit5");
    QTest::addColumn<QString>("box");     // the information text, empty when none
    QTest::addColumn<QString>("message"); // a plain message, empty when none

    QTest::newRow("blank card") << QStringLiteral("blank") << QStringLiteral("卡片为空！")
                                << QStringLiteral("卡片为空！") << QString() << QString();
    // No card on the encoder reads like a card whose header is 552100: both give the read failure
    // with no box at all.
    QTest::newRow("no card: header 552100")
        << QStringLiteral("none") << QStringLiteral("读卡失败！")
        << QStringLiteral("发卡器读卡失败！") << QString() << QString();
    QTest::newRow("header 552100 on a card")
        << QString::fromStdString(CardText("0A1B2C3D", "552100", "0001", data38))
        << QStringLiteral("读卡失败！") << QStringLiteral("发卡器读卡失败！") << QString()
        << QString();
    // The customer number is read as hex: 0001 gives 1, and FFFF in the next row gives 65535. Any
    // header other than 552100 is shown as read.
    QTest::newRow("guest card")
        << QString::fromStdString(CardText("0A1B2C3D", "552101", "0001", data38))
        << QString::fromStdString(data38) << QStringLiteral("发卡器读卡成功！")
        << QStringLiteral("卡片流水号：0A1B2C3D\r数据头: 552101\r客人编号：1\r卡片数据：") +
               QString::fromStdString(data38)
        << QString();
    QTest::newRow("other header, customer FFFF")
        << QString::fromStdString(CardText("00000001", "123456", "FFFF", data38))
        << QString::fromStdString(data38) << QStringLiteral("发卡器读卡成功！")
        << QStringLiteral("卡片流水号：00000001\r数据头: 123456\r客人编号：65535\r卡片数据：") +
               QString::fromStdString(data38)
        << QString();
    // A customer number that is not hex fails the read with a plain message asking for this
    // hotel's guest card.
    QTest::newRow("customer number not hexadecimal")
        << QString::fromStdString(CardText("0A1B2C3D", "552101", "00G1", data38))
        << QStringLiteral("读卡失败！") << QStringLiteral("发卡器读卡失败！") << QString()
        << QStringLiteral("卡片数据无法识别，请把本酒店的客人卡放在发卡器上再读卡！");
}

void GuestCardTest::readCard() {
    QFETCH(QString, card);
    QFETCH(QString, edit6);
    QFETCH(QString, edit5);
    QFETCH(QString, box);
    QFETCH(QString, message);
    // "none" takes the card away, "blank" keeps the default blank card, and any other row text is
    // put on the card as is.
    ChangeSim([&](sim::State& s) {
        if (card == "none") {
            s.Card = sim::CardKind::None;
        } else if (card != "blank") {
            s.Card = sim::CardKind::Text;
            s.CardText = card.toStdString();
        }
    });

    const std::vector<Box> boxes = Click("BitBtn2");
    QCOMPARE(Edit("Edit6")->text(), edit6);
    QCOMPARE(Edit("Edit5")->text(), edit5);
    // Three outcomes: a plain failure message, no box at all, or the information box with the
    // card's fields.
    if (!message.isEmpty()) {
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].Icon, QMessageBox::NoIcon);
        QCOMPARE(boxes[0].Title, ProgramName);
        QCOMPARE(boxes[0].Text, message);
    } else if (box.isEmpty()) {
        QCOMPARE(boxes.size(), std::size_t(0));
    } else {
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].Title, QStringLiteral("读卡成功"));
        QCOMPARE(boxes[0].Icon, QMessageBox::Information);
        QCOMPARE(boxes[0].Text, box);
        QVERIFY(boxes[0].HasOkOnly);
        // The status changes only once the box is closed.
        QVERIFY(boxes[0].Edit5WhileShown.isEmpty());
    }
    // Reading a card never beeps.
    QCOMPARE(ReadSim().Beeps, std::int64_t(0));
}

void GuestCardTest::readAfterTheEncoderIsUnpluggedShowsNoOldCard_data() {
    QTest::addColumn<bool>("issued");
    QTest::newRow("after an issue") << true;
    QTest::newRow("after a read") << false;
}

void GuestCardTest::readAfterTheEncoderIsUnpluggedShowsNoOldCard() {
    QFETCH(bool, issued);
    ConnectAndReadEncoder();
    const std::string card =
        sim::GuestCardText(1, 1, "240101120000", true, "2401021200", "01001001", 2);
    if (issued) {
        QCOMPARE(Click("BitBtn1").size(), std::size_t(1));
    } else {
        ChangeSim([&](sim::State& s) {
            s.Card = sim::CardKind::Text;
            s.CardText = card;
        });
        const std::vector<Box> first = Click("BitBtn2");
        QCOMPARE(first.size(), std::size_t(1));
        QCOMPARE(first[0].Title, QStringLiteral("读卡成功"));
    }
    // Card data is on display before the unplug, so the check below shows it is replaced rather
    // than left standing.
    QCOMPARE(Edit("Edit6")->text().size(), 38);
    ChangeSim([](sim::State& s) { s.Attached = false; });

    const std::vector<Box> boxes = Click("BitBtn2");
    // Nothing came from the encoder: the operator is told what to do, and
    // no read success is claimed.
    QCOMPARE(boxes.size(), std::size_t(1));
    QCOMPARE(boxes[0].Icon, QMessageBox::NoIcon);
    QCOMPARE(boxes[0].Title, ProgramName);
    QCOMPARE(boxes[0].Text, QStringLiteral("发卡器没有返回卡片数据，请检查发卡器的连接，"
                                           "把卡片放在发卡器上再读卡！"));
    // The stale data gives way to the failure text, and the status reports the failed read.
    QCOMPARE(Edit("Edit6")->text(), QStringLiteral("读卡失败！"));
    QCOMPARE(Edit("Edit5")->text(), QStringLiteral("发卡器读卡失败！"));
}

void GuestCardTest::restoreDefaults() {
    ChangeSim([](sim::State& s) { s.HotelId = 99; });
    ConnectAndReadEncoder();
    Type("Edit2", QStringLiteral("5"));
    Type("Edit4", QStringLiteral("11111111"));
    Type("Edit10", QStringLiteral("7"));
    QTest::mouseClick(Find<QRadioButton>("RadioButton2"), Qt::LeftButton);
    SetTime(Find<QTimeEdit>("DateTimePicker4"), QStringLiteral("0800"));
    QCOMPARE(Find<QTimeEdit>("DateTimePicker4")->time(), QTime(8, 0));
    ChangeSim([](sim::State& s) { s.HotelId = 3; }); // Edit7 keeps the last read
    // A new moment, so the restored dates come from it and not from init's.
    clock_.Set(test::At(2024, 3, 31, 9, 0, 0));

    QVERIFY(Click("Button5").empty());
    // Edit3 gets 99, the identity last read into Edit7, not the simulator's current 3.
    QCOMPARE(Edit("Edit3")->text(), QStringLiteral("99"));
    QCOMPARE(Edit("Edit2")->text(), QStringLiteral("0"));
    QCOMPARE(Edit("Edit4")->text(), QStringLiteral("01002003"));
    QCOMPARE(Edit("Edit10")->text(), QStringLiteral("0"));
    QVERIFY(Find<QRadioButton>("RadioButton1")->isChecked());
    QVERIFY(!Find<QRadioButton>("RadioButton2")->isChecked());
    // Check-out goes back to the next day at 14:00 and check-in to the clock's moment, whatever
    // the pickers held.
    QCOMPARE(Find<QDateEdit>("DateTimePicker3")->date(), QDate(2024, 4, 1));
    QCOMPARE(Find<QTimeEdit>("DateTimePicker4")->time(), QTime(14, 0));
    QCOMPARE(Find<QDateEdit>("DateTimePicker1")->date(), QDate(2024, 3, 31));
    QCOMPARE(Find<QTimeEdit>("DateTimePicker2")->time(), QTime(9, 0));
}

void GuestCardTest::exitClosesTheWindow() {
    QVERIFY(form_->isVisible());
    // Button4 shows no box and closes the window.
    QVERIFY(Click("Button4").empty());
    QVERIFY(!form_->isVisible());
}

void GuestCardTest::startWithoutTheEncoderLibraries_data() {
    QTest::addColumn<QStringList>("files"); // name in the program directory = file of the build
    QTest::addColumn<QString>("named");
    QTest::newRow("no library") << QStringList() << QStringLiteral("libd12c.so");
    // In the last row the second library is a copy of the first, so it loads but lacks the
    // function IniUsbDevice that the error must name.
    QTest::newRow("no libPRORFL32.so")
        << QStringList{QStringLiteral("libd12c.so=libd12c.so")} << QStringLiteral("libPRORFL32.so");
    QTest::newRow("a function missing") << QStringList{QStringLiteral("libd12c.so=libd12c.so"),
                                                       QStringLiteral("libPRORFL32.so=libd12c.so")}
                                        << QStringLiteral("IniUsbDevice");
}

void GuestCardTest::startWithoutTheEncoderLibraries() {
    QFETCH(QStringList, files);
    QFETCH(QString, named);
    // A fresh directory holding only the program and the row's files, so the build directory's
    // libraries are not beside it.
    const test::TempDir programDir;
    const auto inProgramDir = [&](const QString& name) {
        return QString::fromStdString(programDir.File(name.toStdString()));
    };
    const QString build = QString::fromStdString(ProgramDirectory());
    QVERIFY(QFile::copy(build + QStringLiteral("guestcard"), inProgramDir("guestcard")));
    for (const QString& file : files) {
        const QStringList pair = file.split(QLatin1Char('='));
        QVERIFY(QFile::copy(build + pair[1], inProgramDir(pair[0])));
    }

    QProcess program;
    // Without a display and on the offscreen platform, the child cannot open a window on the
    // screen of whoever runs the tests.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    program.start(inProgramDir("guestcard"), {});
    QVERIFY(program.waitForStarted());
    // A program still running after 30 seconds has started despite the missing pieces, so it is
    // killed and the test fails.
    if (!program.waitForFinished(30000)) {
        program.kill();
        program.waitForFinished();
        QFAIL("guestcard started without its encoder libraries");
    }
    // The expected end is a normal exit with a nonzero code and standard error naming the missing
    // library or function.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY(program.exitCode() != 0);
    const QString err = QString::fromUtf8(program.readAllStandardError());
    QVERIFY2(err.contains(named), qPrintable(err));
}

int main(int argc, char** argv) {
    // The window needs no screen to be tested.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The application object exists before qExec runs any slot that builds a window.
    QApplication app(argc, argv);
    GuestCardTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "GuestCardTest.moc"
