/*
 * Qt Test cases drive the door-lock option dialog TOptionForm, built over a TOption loaded from an
 * Option.ini in a temporary directory and over a TLogFile, and check what each path leaves in the
 * form, in memory, in the ini file and in the log. Most cases arm WhenModal with a callback that
 * fills fields and presses buttons once the dialog runs modally, arm AnswerNextMessageBox before
 * any press that raises a box, and then call exec and compare its result. Lines and LogLines read
 * the written files back as comparable lists, and Saved builds the log line a save is expected to
 * produce. Load must run before the form is built, and the watcher must be armed before exec.
 */
#include "window/OptionForm.h"
#include "gui/GuiTestSupport.h"
#include "log/LogFile.h"
#include "settings/Option.h"
#include "window/FormKit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <filesystem>

using namespace keyvane;
using namespace keyvane::test;

namespace {

// Splits on '\n' and chops a trailing '\r', so CRLF and LF files compare alike; for example
// "a\r\nb\r\n" gives ["a","b"].
QStringList Lines(const std::string& path) {
    QStringList lines = QString::fromStdString(ReadFile(path)).split('\n');
    for (QString& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    // Only empty lines at the end are dropped, so a final line break adds no element but blank
    // lines inside the file still count.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Clears the edit first so the typed text replaces the old value, and types through key events so
// the edit receives input as it would from a user.
void SetField(QWidget* form, const char* name, const QString& text) {
    auto* edit = form->findChild<QLineEdit*>(name);
    edit->clear();
    QTest::keyClicks(edit, text);
}

void Click(QWidget* form, const char* name) {
    QTest::mouseClick(form->findChild<QPushButton*>(name), Qt::LeftButton);
}

// The log's lines, each without its time stamp.
QStringList LogLines(const TLogFile& log) {
    // Splits only on "\r\n", so a bare CR or LF inside a message would stay within its line; empty
    // pieces, such as the one after the last break, are skipped.
    QStringList lines;
    for (const QString& line :
         QString::fromStdString(ReadFile(log.FileName)).split(QStringLiteral("\r\n")))
        if (!line.isEmpty())
            lines << line.mid(20);
    return lines;
}

// An empty change list gives the no-change wording; otherwise the changes follow the operator part
// after a full-width colon. The operator comes from SystemUserName, so the expected line matches
// under any account.
QString Saved(const QString& changes) {
    const QString who = QStringLiteral("操作员=") + SystemUserName();
    return changes.isEmpty()
               ? QStringLiteral("门锁参数已保存，没有改动，") + who
               : QStringLiteral("门锁参数已修改，") + who + QStringLiteral("：") + changes;
}

} // namespace

class OptionFormTest : public QObject {
    Q_OBJECT

  private slots:
    // Error boxes later compare their title against this application title, while the save notice
    // carries its own title.
    void initTestCase() { SetApplicationTitle(QStringLiteral("Tavrin门锁接口")); }

    // No Option.ini: empty port, zeros, box clear; the first save writes
    // exactly the door-lock keys, CurrentCardNo at its default.
    void freshInstallationFirstSave() {
        // No ini is written, so Load finds no file and the form shows defaults.
        TempDir dir;
        const std::string ini = dir.File("Option.ini");
        TOption option(ini);
        TLogFile log(dir.File("test.LOG"));
        option.Load();
        TOptionForm form(option, log);
        auto* port = form.findChild<QComboBox*>("PortNameCmb");
        // The port in force is not among the list items, so nothing is selected and the text is
        // empty.
        QCOMPARE(port->currentIndex(), -1);
        QCOMPARE(port->currentText(), QString());
        QCOMPARE(port->count(), 1);
        QCOMPARE(port->itemText(0), QStringLiteral("USB"));
        QCOMPARE(form.findChild<QLineEdit*>("BianhaoEdit")->text(), QStringLiteral("0"));
        QCOMPARE(form.findChild<QLineEdit*>("HotelIDEdit")->text(), QStringLiteral("0"));
        QVERIFY(!form.findChild<QCheckBox*>("LLockCheckBox")->isChecked());

        std::shared_ptr<SeenBox> box;
        // The callback runs once the dialog is modal; the box answerer is armed before OK so the
        // notice cannot block the test.
        auto watch = WhenModal<TOptionForm>([&](TOptionForm* shown) {
            box = AnswerNextMessageBox();
            Click(shown, "OKBtn");
        });
        QCOMPARE(form.exec(), int(QDialog::Accepted));
        QVERIFY(box->Seen);
        // The values apply at the next card: no restart is asked for.
        QCOMPARE(box->Text, QStringLiteral("门锁参数已保存，从下一张卡起生效"));
        QCOMPARE(box->Title, QStringLiteral("提示"));
        QCOMPARE(box->Icon, QMessageBox::Information);
        QCOMPARE(box->Buttons, 1);
        // The port is written empty because the combo text was empty; CurrentCardNo is written
        // although the form has no field for it.
        QCOMPARE(Lines(ini), QStringList({"[DoorlockOption]", "PortName=", "HotelID=0", "Bianhao=0",
                                          "LLock=0", "CurrentCardNo=1"}));
        // The port in force was the default COM1, which the list does not hold.
        QCOMPARE(LogLines(log), QStringList{Saved(QStringLiteral("PortName=COM1→"))});
    }

    // A save that fails changes nothing in memory either: the device would
    // write the next card with what is there.
    void conversionErrorKeepsDialogOpen_data() {
        // Each row gives the typed customer number, the typed hotel number and the exact error
        // text, which quotes the raw input including blanks.
        QTest::addColumn<QString>("bianhao");
        QTest::addColumn<QString>("hotel");
        QTest::addColumn<QString>("error");
        const QString bianhaoError = QStringLiteral("客人编号 '%1' 无效：必须是0到65535之间的整数");
        const QString hotelError = QStringLiteral("酒店标识 '%1' 无效：必须是0到65535之间的整数");
        // The hotel value 5 is valid in these rows, so the error names the customer field.
        QTest::newRow("blank after the digits") << "12 "
                                                << "5" << bianhaoError.arg("12 ");
        QTest::newRow("empty") << ""
                               << "5" << bianhaoError.arg("");
        QTest::newRow("letters") << "abc"
                                 << "5" << bianhaoError.arg("abc");
        // One past the largest signed 32-bit integer.
        QTest::newRow("too large") << "2147483648"
                                   << "5" << bianhaoError.arg("2147483648");
        // A leading "$" marks hexadecimal; nine hex digits exceed 32 bits.
        QTest::newRow("nine hex digits") << "$123456789"
                                         << "5" << bianhaoError.arg("$123456789");
        // Numbers that a card would hold cut to 16 bits.
        QTest::newRow("customer beyond 16 bits") << "70000"
                                                 << "5" << bianhaoError.arg("70000");
        // $10000 is 65536, one past the 16-bit range.
        QTest::newRow("customer, hex beyond 16 bits") << "$10000"
                                                      << "5" << bianhaoError.arg("$10000");
        // The customer number converts; the hotel fails.
        QTest::newRow("hotel, prefix only") << " 7"
                                            << "0x" << hotelError.arg("0x");
        // $1A converts to 26, so only the hotel value with the inner blank fails.
        QTest::newRow("hotel, inner blank") << "$1A"
                                            << "1 2" << hotelError.arg("1 2");
        QTest::newRow("hotel negative") << "7"
                                        << "-5" << hotelError.arg("-5");
        QTest::newRow("hotel beyond 16 bits") << "7"
                                              << "99999999" << hotelError.arg("99999999");
    }

    void conversionErrorKeepsDialogOpen() {
        QFETCH(QString, bianhao);
        QFETCH(QString, hotel);
        QFETCH(QString, error);
        TempDir dir;
        const std::string ini = dir.File("Option.ini");
        WriteFile(ini, "[DoorlockOption]\r\nBianhao=3\r\nHotelID=4\r\n");
        const std::string before = ReadFile(ini);
        TOption option(ini);
        TLogFile log(dir.File("test.LOG"));
        option.Load();

        std::shared_ptr<SeenBox> box;
        bool stayed = false;
        // Every field, the port and lock box included, is changed so that a partial apply would
        // show in any of them; visibility is read right after OK, then Cancel ends exec.
        auto watch = WhenModal<TOptionForm>([&](TOptionForm* form) {
            // Typing into the combo goes to its editable line edit.
            QTest::keyClicks(form->findChild<QComboBox*>("PortNameCmb"), "USB");
            SetField(form, "BianhaoEdit", bianhao);
            SetField(form, "HotelIDEdit", hotel);
            form->findChild<QCheckBox*>("LLockCheckBox")->setChecked(true);
            box = AnswerNextMessageBox();
            Click(form, "OKBtn");
            stayed = form->isVisible();
            Click(form, "CancelBtn");
        });
        // The watcher is armed before the form is built; exec returns Rejected because Cancel
        // closes it.
        TOptionForm form(option, log);
        QCOMPARE(form.exec(), int(QDialog::Rejected));
        QVERIFY(box->Seen);
        QCOMPARE(box->Text, error);
        QCOMPARE(box->Title, QStringLiteral("Tavrin门锁接口"));
        QCOMPARE(box->Icon, QMessageBox::Critical);
        QVERIFY(stayed);
        // The file holds no PortName, so COM1 is the default that Load leaves in place.
        QCOMPARE(option.PortName, std::string("COM1"));
        QCOMPARE(option.Bianhao.load(), 3);
        QCOMPARE(option.HotelID.load(), 4);
        QVERIFY(!option.LLock.load());
        // The file must match its earlier bytes, so no partial write happened.
        QCOMPARE(ReadFile(ini), before);

        // Opened again, the dialog shows the settings as they are.
        TOptionForm again(option, log);
        // COM1 is not a list item, so the reopened combo shows empty text, as in the fresh case.
        QCOMPARE(again.findChild<QComboBox*>("PortNameCmb")->currentText(), QString());
        QCOMPARE(again.findChild<QLineEdit*>("BianhaoEdit")->text(), QStringLiteral("3"));
    }

    // Stored "usb" selects "USB"; hexadecimal and signed entries convert;
    // the other keys of the file, CurrentCardNo among them, stay.
    void saveWritesTypedValues() {
        TempDir dir;
        const std::string ini = dir.File("Option.ini");
        // The section is spelled in capitals yet PortName=usb is loaded, so the section name is
        // matched without regard to case; the other section must survive the save.
        WriteFile(ini, "[SysOption]\r\nDoorlockPortNo=9001\r\n"
                       "[DOORLOCKOPTION]\r\nPortName=usb\r\nCurrentCardNo=-5\r\n");
        TOption option(ini);
        TLogFile log(dir.File("test.LOG"));
        option.Load();
        auto watch = WhenModal<TOptionForm>([&](TOptionForm* form) {
            auto* port = form->findChild<QComboBox*>("PortNameCmb");
            QCOMPARE(port->currentIndex(), 0);
            QCOMPARE(port->currentText(), QStringLiteral("USB"));
            // The largest number a card holds is taken.
            SetField(form, "BianhaoEdit", "$FFFF");
            // Leading blank, plus sign and capital 0X prefix are all accepted: 0x1f is 31.
            SetField(form, "HotelIDEdit", " +0X1f");
            auto* check = form->findChild<QCheckBox*>("LLockCheckBox");
            // A real mouse click at x=6, mid-height, toggles the box through user input rather
            // than setChecked.
            QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(6, check->height() / 2));
            // The answerer is kept alive until the click has raised the notice.
            auto box = AnswerNextMessageBox();
            Click(form, "OKBtn");
        });
        TOptionForm form(option, log);
        QCOMPARE(form.exec(), int(QDialog::Accepted));
        QCOMPARE(option.Bianhao.load(), 65535);
        QCOMPARE(option.HotelID.load(), 31);
        QVERIFY(option.LLock.load());
        // The section keeps its spelling, existing keys keep their place and values, and the
        // missing keys are appended in the order HotelID, Bianhao, LLock.
        QCOMPARE(Lines(ini), QStringList({"[SysOption]", "DoorlockPortNo=9001", "[DOORLOCKOPTION]",
                                          "PortName=USB", "CurrentCardNo=-5", "HotelID=31",
                                          "Bianhao=65535", "LLock=1"}));
        // Changes are joined by a full-width comma in the order PortName, Bianhao, HotelID, LLock;
        // Bianhao and HotelID were absent from the file, so their old values are 0.
        QCOMPARE(LogLines(log),
                 QStringList{Saved(QStringLiteral(
                     "PortName=usb→USB，Bianhao=0→65535，HotelID=0→31，LLock=0→1"))});
    }

    // Each save says in the log what it changed, key=old→new, and who saved
    // it; a typed line break cannot start a line of its own.
    void saveIsLogged_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("hotel");
        QTest::addColumn<QString>("line");
        // The same values as in the file give the no-change wording.
        QTest::newRow("nothing changed") << "USB"
                                         << "4" << Saved(QString());
        QTest::newRow("hotel changed") << "USB"
                                       << "$1A" << Saved(QStringLiteral("HotelID=4→26"));
        // CR and LF in the port are logged as #13#10, so the text after them stays on the save
        // line instead of forming a line that looks like a log entry.
        QTest::newRow("port with a line break")
            << "USB\r\n2026-12-17 13:40:00 门锁参数已保存"
            << "4"
            << Saved(QStringLiteral("PortName=USB→USB#13#102026-12-17 13:40:00 门锁参数已保存"));
    }

    void saveIsLogged() {
        QFETCH(QString, port);
        QFETCH(QString, hotel);
        QFETCH(QString, line);
        TempDir dir;
        const std::string ini = dir.File("Option.ini");
        WriteFile(ini, "[DoorlockOption]\r\nPortName=USB\r\nHotelID=4\r\nBianhao=3\r\n");
        TOption option(ini);
        option.Load();
        TLogFile log(dir.File("test.LOG"));
        auto watch = WhenModal<TOptionForm>([&](TOptionForm* form) {
            // setEditText places control characters in the text, which typed key clicks would not
            // do.
            form->findChild<QComboBox*>("PortNameCmb")->setEditText(port);
            SetField(form, "HotelIDEdit", hotel);
            auto box = AnswerNextMessageBox();
            Click(form, "OKBtn");
        });
        TOptionForm form(option, log);
        QCOMPARE(form.exec(), int(QDialog::Accepted));
        // Exactly one line proves the embedded break did not split the entry.
        QCOMPARE(LogLines(log), QStringList{line});
    }

    void cancelChangesNothing_data() {
        // Chooses between the window's close request and the Cancel button; both must reject.
        QTest::addColumn<bool>("closeBox");
        QTest::newRow("cancel button") << false;
        QTest::newRow("close box") << true;
    }

    void cancelChangesNothing() {
        QFETCH(bool, closeBox);
        TempDir dir;
        const std::string ini = dir.File("Option.ini");
        WriteFile(ini, "[DoorlockOption]\r\nPortName=COM1\r\nHotelID=4\r\nBianhao=3\r\n");
        const std::string before = ReadFile(ini);
        TOption option(ini);
        TLogFile log(dir.File("test.LOG"));
        option.Load();
        bool escapeIgnored = false;
        auto watch = WhenModal<TOptionForm>([&](TOptionForm* form) {
            QTest::keyClicks(form->findChild<QComboBox*>("PortNameCmb"), "USB");
            SetField(form, "HotelIDEdit", "99");
            // Neither Enter nor Escape belongs to a button here.
            QTest::keyClick(form->findChild<QLineEdit*>("HotelIDEdit"), Qt::Key_Return);
            QTest::keyClick(form->findChild<QLineEdit*>("HotelIDEdit"), Qt::Key_Escape);
            // Escape normally rejects a QDialog; the form still being visible shows it was
            // ignored.
            escapeIgnored = form->isVisible();
            if (closeBox)
                form->close();
            else
                Click(form, "CancelBtn");
        });
        TOptionForm form(option, log);
        QCOMPARE(form.exec(), int(QDialog::Rejected));
        QVERIFY(escapeIgnored);
        QCOMPARE(option.PortName, std::string("COM1"));
        QCOMPARE(option.HotelID.load(), 4);
        QCOMPARE(ReadFile(ini), before);
        // A cancelled dialog writes nothing to the log.
        QCOMPARE(LogLines(log), QStringList());
    }

    // Enter on a focused button presses that button, as for a mouse click.
    void enterPressesTheFocusedButton_data() {
        QTest::addColumn<QString>("button");
        QTest::newRow("cancel") << "CancelBtn";
        QTest::newRow("confirm") << "OKBtn";
    }

    void enterPressesTheFocusedButton() {
        QFETCH(QString, button);
        const bool confirm = button == "OKBtn";
        TempDir dir;
        const std::string ini = dir.File("Option.ini");
        WriteFile(ini, "[DoorlockOption]\r\nHotelID=4\r\n");
        TOption option(ini);
        TLogFile log(dir.File("test.LOG"));
        option.Load();
        std::shared_ptr<SeenBox> box;
        auto watch = WhenModal<TOptionForm>([&](TOptionForm* form) {
            SetField(form, "HotelIDEdit", "99");
            auto* target = form->findChild<QPushButton*>(button);
            // The key is sent to the focused button itself, the path a keyboard user takes.
            target->setFocus();
            if (confirm)
                box = AnswerNextMessageBox();
            QTest::keyClick(target, Qt::Key_Return);
        });
        TOptionForm form(option, log);
        QCOMPARE(form.exec(), int(confirm ? QDialog::Accepted : QDialog::Rejected));
        // Confirms the callback ran, so the result below did not come from some other path.
        QVERIFY(watch->Seen());
        QCOMPARE(option.HotelID.load(), confirm ? 99 : 4);
        // A substring search is enough: 99 reaches the file only through a save.
        QCOMPARE(ReadFile(ini).find("HotelID=99") != std::string::npos, confirm);
        if (confirm)
            QVERIFY(box && box->Seen);
    }

    // A directory where Option.ini must be replaced stops the save (root too);
    // the settings in memory stay as they were.
    void unwritableSettingsKeepDialogOpen() {
        TempDir dir;
        const std::string ini = dir.File("Option.ini");
        // A directory at the ini path makes the replacing write fail, whatever the process's
        // rights.
        std::filesystem::create_directory(ini);
        TOption option(ini);
        TLogFile log(dir.File("test.LOG"));
        // Load leaves the defaults, so HotelID starts at 0.
        option.Load();
        std::shared_ptr<SeenBox> box;
        bool stayed = false;
        auto watch = WhenModal<TOptionForm>([&](TOptionForm* form) {
            SetField(form, "HotelIDEdit", "12");
            box = AnswerNextMessageBox();
            Click(form, "OKBtn");
            stayed = form->isVisible();
            Click(form, "CancelBtn");
        });
        TOptionForm form(option, log);
        // The result is not checked; the point is the box and what stayed unchanged.
        form.exec();
        QVERIFY(box->Seen);
        // The error text names the path that could not be written.
        QCOMPARE(box->Text, QString::fromStdString("Unable to write to " + ini));
        QCOMPARE(box->Title, QStringLiteral("Tavrin门锁接口"));
        QVERIFY(stayed);
        QCOMPARE(option.HotelID.load(), 0); // not applied in memory either
        QCOMPARE(LogLines(log), QStringList());
    }

    void looksAsDesigned() {
        TempDir dir;
        TOption option(dir.File("Option.ini"));
        option.Load();
        TLogFile log(dir.File("test.LOG"));
        TOptionForm form(option, log);
        form.show();
        // Waiting for activation lets focus and geometry settle before they are read.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(form.windowTitle(), QStringLiteral("修改门锁参数"));
        // Width and height must match exactly; the frame may still be resized.
        QCOMPARE(form.size(), QSize(355, 259));
        QVERIFY(form.minimumSize() != form.maximumSize()); // an ordinary, resizable frame
        QCOMPARE(form.findChild<QLabel*>("Label1")->text(), QStringLiteral("设置端口  "));
        QCOMPARE(form.findChild<QLabel*>("Label2")->text(), QStringLiteral("客人编号"));
        QCOMPARE(form.findChild<QLabel*>("Label3")->text(), QStringLiteral("酒店标识"));
        QCOMPARE(form.findChild<QCheckBox*>("LLockCheckBox")->text(), QStringLiteral("允许开反锁"));
        QCOMPARE(form.findChild<QPushButton*>("OKBtn")->text(), QStringLiteral("修改"));
        QCOMPARE(form.findChild<QPushButton*>("CancelBtn")->text(), QStringLiteral("取消"));
        // Top to bottom.
        int lastTop = -1;
        // Each widget must sit strictly lower than the one before it.
        for (const char* name :
             {"PortNameCmb", "BianhaoEdit", "HotelIDEdit", "LLockCheckBox", "OKBtn"}) {
            const int top = form.findChild<QWidget*>(name)->y();
            QVERIFY2(top > lastTop, name);
            lastTop = top;
        }
        QStringList order;
        // Six Tab presses cycle once through the six focusable widgets, recording each as it gains
        // focus.
        for (int i = 0; i < 6; ++i) {
            QWidget* focus = form.focusWidget();
            // The combo box's own line edit stands for it.
            if (focus->parentWidget() && qobject_cast<QComboBox*>(focus->parentWidget()))
                focus = focus->parentWidget();
            order << focus->objectName();
            // Tab goes to the widget that really holds focus, such as the combo's inner edit, not
            // the parent substituted for the record.
            QTest::keyClick(form.focusWidget(), Qt::Key_Tab);
        }
        // Tab order differs from visual order: the buttons follow the port, and the customer
        // number comes last.
        QCOMPARE(order, QStringList({"PortNameCmb", "OKBtn", "CancelBtn", "HotelIDEdit",
                                     "LLockCheckBox", "BianhaoEdit"}));
    }
};

// The class is declared in this .cpp with Q_OBJECT, so its moc output must be included here for
// the slots to register.
QTEST_MAIN(OptionFormTest)
#include "OptionFormTest.moc"
