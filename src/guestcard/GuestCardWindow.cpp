/*
 * Builds the hand-issue window's controls in code and sends every button click through Guarded,
 * which shows a busy cursor and turns an escaping exception into an error box. State kept between
 * clicks flows through a few members: identity_ holds the encoder's identity text, customerNo_ is
 * read from it, readHotelId_ is reset to zero on first show, and issueHotelId_ holds the last
 * issued hotel. Connecting (Button2) and reading the encoder (Button3) fill in the customer
 * number, and only Button3 copies it into Edit3, which an issue requires. Issue checks the form in
 * IssueValues, passes the values to WriteGuestCard, and reports each outcome in the status box and
 * a message box.
 */
#include "guestcard/GuestCardWindow.h"

#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/TextConvert.h"
#include "device/CardText.h"
#include "device/GuestCardWrite.h"
#include "encoder/EncoderLibrary.h"
#include "qt/NumberField.h"
#include "qt/OverrideCursor.h"
#include "qt/QtTranslations.h"
#include "settings/DoorlockSection.h"

#include <QCoreApplication>
#include <QDateEdit>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace keyvane {
namespace {

// Each byte becomes exactly one character, so card fields show byte for byte, whatever their
// values, with no UTF-8 decoding.
QString Latin1(std::string_view bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The length check on the room code counts these UTF-8 bytes, so a non-ASCII character counts as
// more than one.
std::string ToBytes(const QString& text) {
    return text.toUtf8().toStdString();
}

// The bytes up to the first zero byte.
template <std::size_t N> std::string BufferText(const std::array<char, N>& buffer) {
    // strnlen stops at the buffer's size, so a buffer with no zero byte gives all N bytes instead
    // of reading past its end.
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

QDate DateOf(TDateTime t) {
    const DateTimeParts p = DecodeDateTime(t);
    return QDate(p.Year, p.Month, p.Day);
}

// QTime is built without milliseconds, so any fraction of a second in the TDateTime is dropped.
QTime TimeOf(TDateTime t) {
    const DateTimeParts p = DecodeDateTime(t);
    return QTime(p.Hour, p.Minute, p.Second);
}

// Without a title of its own the application's boxes carry the program's name.
QString ProgramTitle() {
    // completeBaseName drops only the last suffix, so a path ending in "keyvane.exe" gives
    // "keyvane".
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

// Read-only boxes are disabled (see the edit helper), so the colour is set in the Disabled group
// too; otherwise the style's grey text would show there.
void SetTextColour(QWidget* widget, const QColor& colour, bool bold) {
    QPalette palette = widget->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Text, colour);
    widget->setPalette(palette);
    if (bold) {
        QFont font = widget->font();
        font.setBold(true);
        widget->setFont(font);
    }
}

} // namespace

// Translations are installed only when an application object already exists, and before any
// control is built.
TForm1::TForm1(EncoderLibrary& encoder, const Clock& clock, QWidget* parent)
    : QWidget(parent), encoder_(encoder), clock_(clock) {
    if (QCoreApplication* app = QCoreApplication::instance())
        InstallQtTranslations(*app);
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("发客人卡"));
    setFont(QFont(QStringLiteral("MS Sans Serif"), 9));
    BuildControls();
    resize(710, 627);
}

TForm1::~TForm1() = default;

void TForm1::BuildControls() {
    // Each helper both stores the new widget in the member it is given and returns it. A call can
    // therefore sit inside addWidget and still leave the member set for the handlers. Object names
    // repeat the member names.
    auto label = [this](QLabel*& target, const char* name, const QString& caption) {
        target = new QLabel(caption, this);
        target->setObjectName(QLatin1String(name));
        return target;
    };
    auto edit = [this](QLineEdit*& target, const char* name, bool readOnly) {
        target = new QLineEdit(this);
        target->setObjectName(QLatin1String(name));
        // Read-only boxes only show text: disabled, as the operator may not type there.
        target->setEnabled(!readOnly);
        return target;
    };
    auto button = [this](QPushButton*& target, const char* name, const QString& caption) {
        target = new QPushButton(caption, this);
        target->setObjectName(QLatin1String(name));
        target->setMinimumWidth(target->sizeHint().width() + 16);
        // Enter on the focused button presses it, as Space does.
        target->setAutoDefault(true);
        return target;
    };
    auto dateEdit = [this](QDateEdit*& target, const char* name) {
        target = new QDateEdit(this);
        target->setObjectName(QLatin1String(name));
        target->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        target->setCalendarPopup(true);
        return target;
    };
    auto timeEdit = [this](QTimeEdit*& target, const char* name) {
        target = new QTimeEdit(this);
        target->setObjectName(QLatin1String(name));
        target->setDisplayFormat(QStringLiteral("HH:mm:ss"));
        return target;
    };

    // Top: the encoder.
    GroupBox2 = new QGroupBox(QStringLiteral("新版USB操作   "), this);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    // Column 0 holds the buttons, and the labels and boxes follow to its right; only columns 2 and
    // 4 stretch (set below).
    auto* top = new QGridLayout(GroupBox2);
    top->addWidget(button(Button2, "Button2", QStringLiteral("1:连接")), 0, 0);
    top->addWidget(label(Label1, "Label1", QStringLiteral("初始化USB:  ")), 0, 1);
    top->addWidget(edit(Edit1, "Edit1", true), 0, 2);
    top->addWidget(label(Label7, "Label7", QStringLiteral("发卡器状态:  ")), 0, 3);
    // The status box spans columns 4 and 5 because its refusals can be long.
    top->addWidget(edit(Edit5, "Edit5", true), 0, 4, 1, 2);
    SetTextColour(Edit1, Qt::red, true);
    SetTextColour(Edit5, Qt::red, true);
    Edit1->setMinimumWidth(180); // room for "连接USB发卡器失败" in bold

    top->addWidget(button(Button3, "Button3", QStringLiteral("2:读取发卡器信息        ")), 1, 0);
    top->addWidget(label(Label13, "Label13", QStringLiteral("客人编号：    ")), 1, 1);
    top->addWidget(edit(Edit7, "Edit7", true), 1, 2);
    // Edit7 is disabled like every read-only box, so black here overrides the disabled grey.
    SetTextColour(Edit7, Qt::black, false); // a number to be read, not a greyed-out one
    auto* encoderNotes = new QHBoxLayout;
    encoderNotes->addWidget(label(Label3, "Label3", QStringLiteral("（发卡器）")));
    encoderNotes->addWidget(label(Label31, "Label31", QStringLiteral("（1-65535）")));
    encoderNotes->addStretch();
    top->addLayout(encoderNotes, 1, 3, 1, 3);

    top->addWidget(button(BitBtn2, "BitBtn2", QStringLiteral("3:读取卡信息")), 2, 0);
    top->addWidget(button(Button1, "Button1", QStringLiteral("蜂鸣器  ")), 2, 5);

    top->addWidget(label(Label8, "Label8", QStringLiteral("卡数据[cardHexStr]:")), 3, 0);
    top->addWidget(edit(Edit6, "Edit6", true), 3, 1, 1, 5);
    SetTextColour(Edit6, QColor(0x00, 0xFF, 0x00), false);
    {
        // Lime is the card data's colour; a dark ground keeps it readable.
        QPalette palette = Edit6->palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setColor(group, QPalette::Base, Qt::black);
        Edit6->setPalette(palette);
    }
    // Spare width goes only to the box columns, so buttons and labels keep their natural width.
    top->setColumnStretch(2, 1);
    top->setColumnStretch(4, 1);

    // Middle: the card to issue. The boxes are not validated.
    GroupBox1 = new QGroupBox(
        QStringLiteral(" 发卡填写信息[注：以下框没有做有效性检查，请按提示输入]"), this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    auto* form = new QGridLayout(GroupBox1);
    // Puts one or two widgets in a left-aligned row, with the stretch after them. Each note row is
    // placed across columns 2 and 3.
    auto notes = [](QWidget* a, QWidget* b = nullptr) {
        auto* row = new QHBoxLayout;
        row->addWidget(a);
        if (b)
            row->addWidget(b);
        row->addStretch();
        return row;
    };
    // Each ++row starts the next line of the form. The deadbolt row and the second room note leave
    // column 0 empty.
    int row = 0;
    form->addWidget(label(Label4, "Label4", QStringLiteral("客人编号：    ")), row, 0);
    form->addWidget(edit(Edit3, "Edit3", true), row, 1);
    SetTextColour(Edit3, Qt::black, false);
    form->addLayout(
        notes(label(Label14, "Label14", QStringLiteral(" （默认与发卡器的客人编号相同）"))), row, 2,
        1, 2);
    ++row;
    form->addWidget(label(Label11, "Label11", QStringLiteral("酒店标识[coID]：      ")), row, 0);
    form->addWidget(edit(Edit2, "Edit2", false), row, 1);
    form->addLayout(notes(label(Label12, "Label12", QStringLiteral("（1-16382）"))), row, 2, 1, 2);
    ++row;
    form->addWidget(label(Label18, "Label18", QStringLiteral("客人代：    ")), row, 0);
    form->addWidget(edit(Edit10, "Edit10", false), row, 1);
    form->addLayout(notes(label(Label19, "Label19", QStringLiteral(" （0-255循环）"))), row, 2, 1,
                    2);
    ++row;
    RadioButton1 = new QRadioButton(QStringLiteral("可以开反锁"), this);
    RadioButton1->setObjectName(QStringLiteral("RadioButton1"));
    // The first option starts checked, so an untouched form issues with Deadbolt true.
    RadioButton1->setChecked(true);
    RadioButton2 = new QRadioButton(QStringLiteral("不能开反锁"), this);
    RadioButton2->setObjectName(QStringLiteral("RadioButton2"));
    form->addLayout(notes(RadioButton1, RadioButton2), row, 1, 1, 3);
    ++row;
    form->addWidget(label(Label6, "Label6", QStringLiteral("退房时间：   ")), row, 0);
    form->addWidget(dateEdit(DateTimePicker3, "DateTimePicker3"), row, 1);
    form->addLayout(notes(timeEdit(DateTimePicker4, "DateTimePicker4")), row, 2, 1, 2);
    ++row;
    form->addWidget(label(Label5, "Label5", QStringLiteral("当前时间：   ")), row, 0);
    form->addWidget(dateEdit(DateTimePicker1, "DateTimePicker1"), row, 1);
    form->addLayout(notes(timeEdit(DateTimePicker2, "DateTimePicker2")), row, 2, 1, 2);
    ++row;
    form->addWidget(label(Label9, "Label9", QStringLiteral("房间号：    ")), row, 0);
    form->addWidget(edit(Edit4, "Edit4", false), row, 1);
    form->addLayout(
        notes(label(Label21, "Label21", QStringLiteral("(01002003表示代表1楼，2层，客房编号为3)"))),
        row, 2, 1, 2);
    ++row;
    form->addLayout(
        notes(label(Label20, "Label20", QStringLiteral("(两位楼号，三位层号，三位客房编号)"))), row,
        2, 1, 2);
    ++row;
    // The leading stretch pushes the three action buttons to the right; the row spans all four
    // columns.
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    actions->addWidget(button(Button5, "Button5", QStringLiteral("恢复到默认值")));
    actions->addWidget(button(BitBtn1, "BitBtn1", QStringLiteral("发客人卡(RoomCard)  ")));
    actions->addWidget(button(Button4, "Button4", QStringLiteral("退出")));
    form->addLayout(actions, row, 0, 1, 4);
    form->setColumnStretch(3, 1);

    // Bottom: how to use it.
    GroupBox3 = new QGroupBox(QStringLiteral("使用说明"), this);
    GroupBox3->setObjectName(QStringLiteral("GroupBox3"));
    auto* help = new QVBoxLayout(GroupBox3);
    for (const QString& line :
         {QStringLiteral("1,按说明正确填写相应信息是能否发卡成功的关键步骤； "),
          QStringLiteral(
              "2,卡片流水号即卡号，是卡的唯一标识，当前时间和日期加密后即为卡片流水号。"),
          QStringLiteral("3,客人代，是实现后卡覆盖前卡功能的，一般默认为0即可；")}) {
        // Word wrap keeps the long help lines from widening the window.
        auto* text = new QLabel(line, GroupBox3);
        text->setWordWrap(true);
        help->addWidget(text);
    }

    auto* page = new QVBoxLayout(this);
    page->addWidget(GroupBox2);
    page->addWidget(GroupBox1);
    page->addWidget(GroupBox3);
    page->addStretch();

    // Each click runs its handler through Guarded; the pointer to the member handler is captured
    // by value. The clicked signal's bool argument is not used by the lambda.
    auto on = [this](QAbstractButton* control, void (TForm1::*handler)()) {
        connect(control, &QAbstractButton::clicked, this,
                [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
    };
    on(Button2, &TForm1::Button2Click);
    on(Button3, &TForm1::Button3Click);
    on(Button1, &TForm1::Button1Click);
    on(BitBtn2, &TForm1::BitBtn2Click);
    on(BitBtn1, &TForm1::BitBtn1Click);
    on(Button5, &TForm1::Button5Click);
    on(RadioButton1, &TForm1::RadioButton1Click);
    on(RadioButton2, &TForm1::RadioButton2Click);
    on(Button4, &TForm1::Button4Click);
}

template <typename Handler> void TForm1::Guarded(Handler handler) {
    // Every handler may wait on the encoder (an issue for half a second at
    // least) with the window unable to answer; the boxes take the arrow back.
    const OverrideCursor busy;
    // Only std::exception is caught; the error box opens while the busy cursor is still set, and
    // ShowException sets an arrow for as long as the box is open.
    try {
        handler();
    } catch (const std::exception& error) {
        ShowException(QString::fromUtf8(error.what()));
    }
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // shown_ makes FormShow run only on the first show, so hiding and showing the window again
    // keeps what the operator typed.
    if (!shown_) {
        shown_ = true;
        Guarded([this] { FormShow(); });
    }
}

// exec blocks until the operator closes the box. The arrow cursor covers any busy cursor set by
// Guarded only while the box is open.
void TForm1::ShowMessage(const QString& text) {
    const OverrideCursor arrow(Qt::ArrowCursor);
    QMessageBox box(QMessageBox::NoIcon, ProgramTitle(), text, QMessageBox::Ok, this);
    box.exec();
}

void TForm1::InformationBox(const QString& text, const QString& caption) {
    const OverrideCursor arrow(Qt::ArrowCursor);
    QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok, this);
    box.exec();
}

void TForm1::ShowException(const QString& text) {
    const OverrideCursor arrow(Qt::ArrowCursor);
    QMessageBox box(QMessageBox::Critical, ProgramTitle(), text, QMessageBox::Ok, this);
    box.exec();
}

void TForm1::ShowStatus(const QString& text) {
    Edit5->setText(text);
    // A long refusal shows from its start, what failed first; all of it on hover.
    Edit5->setCursorPosition(0);
    Edit5->setToolTip(text);
}

void TForm1::SetPickers() {
    // One clock read feeds all four pickers, so the current date and time agree. Check-out takes
    // its date from now + 1 and its time fixed at 14:00.
    const TDateTime now = clock_.Now();
    DateTimePicker3->setDate(DateOf(now + 1));
    DateTimePicker4->setTime(QTime(14, 0));
    DateTimePicker1->setDate(DateOf(now));
    DateTimePicker2->setTime(TimeOf(now));
}

void TForm1::FormShow() {
    // The library is initialised first; the defaults below match what Button5 restores, apart from
    // Edit3 and the deadbolt option.
    encoder_.IniUsb();
    readHotelId_ = 0;
    Edit4->setText(QStringLiteral("01002003"));
    Edit2->setText(QStringLiteral("0"));
    Edit10->setText(QStringLiteral("0"));
    SetPickers();
}

void TForm1::Button2Click() {
    // A non-zero result from IniUsbDevice is treated as failure; Edit1 gets a text either way, and
    // Button3 checks only that it is not empty.
    if (encoder_.IniUsbDevice() != 0) {
        Edit1->setText(QStringLiteral("连接USB发卡器失败"));
        ShowStatus(QStringLiteral("发卡器未连接"));
        return;
    }
    Edit1->setText(QStringLiteral("连接USB发卡器成功"));
    ShowStatus(QStringLiteral("请往下读取发卡器"));
    encoder_.ReadBianHaoID(identity_.data());
    // The customer number is the Copy(…, 7, 4) field of the identity text, read by HexFieldToInt.
    // BufferText ends the text at the first zero byte. The buzzer is then sounded with
    // readHotelId_ and this number.
    customerNo_ = HexFieldToInt(Copy(BufferText(identity_), 7, 4));
    encoder_.Buzzer(readHotelId_, customerNo_);
}

void TForm1::Button3Click() {
    if (encoder_.IniUsbDevice() != 0) {
        ShowMessage(QStringLiteral("连接USB发卡器失败,请重新检查连接！"));
        return;
    }
    if (Edit1->text().isEmpty()) {
        ShowMessage(QStringLiteral("请先按连接按钮，初始化USB连接!"));
        return;
    }
    // Unlike Button2, this fills the buffer with spaces first, so a read that writes nothing gives
    // spaces rather than the previous identity. The last byte is not touched, so a terminator kept
    // there still bounds BufferText.
    std::fill_n(identity_.begin(), KV_IDENTITY_SIZE - 1, ' '); // the last byte keeps its value
    encoder_.ReadBianHaoID(identity_.data());
    const std::int32_t customerNo = HexFieldToInt(Copy(BufferText(identity_), 7, 4));
    Edit7->setText(QString::number(customerNo));
    // Edit3 is the box IssueValues parses, so an issue becomes possible only after this copy (or
    // Button5's).
    Edit3->setText(Edit7->text());
    customerNo_ = customerNo;
    ShowStatus(QStringLiteral("发卡器连接成功！"));
}

void TForm1::Button1Click() {
    // The device is reconnected and the identity re-read on each press, so the buzzer always gets
    // the customer number the encoder reports now.
    if (encoder_.IniUsbDevice() != 0) {
        ShowMessage(QStringLiteral("连接USB发卡器失败,请重新检查连接！"));
        return;
    }
    encoder_.ReadBianHaoID(identity_.data());
    customerNo_ = HexFieldToInt(Copy(BufferText(identity_), 7, 4));
    encoder_.Buzzer(readHotelId_, customerNo_);
}

void TForm1::BitBtn2Click() {
    encoder_.IniUsb();
    // A read that leaves the buffer untouched (no card, no encoder) must not
    // bring back the previous card.
    std::array<char, KV_RESULT_SIZE> result{};
    encoder_.GetCardInfo(result.data(), readHotelId_, customerNo_);
    // The checks run in order (blank, no card, empty or unreadable), and only a card that passes
    // all three reaches the CustomerNo dereference in the message below.
    const CardText card(std::string(result.data(), CardText::ReadLength));
    if (card.Blank()) {
        Edit6->setText(QStringLiteral("卡片为空！"));
        ShowStatus(QStringLiteral("卡片为空！"));
        return;
    }
    if (card.NoCard()) {
        Edit6->setText(QStringLiteral("读卡失败！"));
        ShowStatus(QStringLiteral("发卡器读卡失败！"));
        return;
    }
    // Nothing came back, or no card's text: say so, and what to do, rather
    // than a number that does not convert.
    if (card.Empty() || !card.Readable()) {
        Edit6->setText(QStringLiteral("读卡失败！"));
        ShowStatus(QStringLiteral("发卡器读卡失败！"));
        ShowMessage(card.Empty() ? QStringLiteral("发卡器没有返回卡片数据，请检查发卡器的连接，"
                                                  "把卡片放在发卡器上再读卡！")
                                 : QStringLiteral(
                                       "卡片数据无法识别，请把本酒店的客人卡放在发卡器上再读卡！"));
        return;
    }
    // The box lists the serial, header, customer number and data, one per line separated by '\r';
    // Edit6 shows the data alone.
    const QString info = QStringLiteral("卡片流水号：") + Latin1(card.Serial()) +
                         QLatin1Char('\r') + QStringLiteral("数据头: ") + Latin1(card.Header()) +
                         QLatin1Char('\r') + QStringLiteral("客人编号：") +
                         QString::number(*card.CustomerNo()) + QLatin1Char('\r') +
                         QStringLiteral("卡片数据：") + Latin1(card.Data());
    Edit6->setText(Latin1(card.Data()));
    InformationBox(info, QStringLiteral("读卡成功"));
    ShowStatus(QStringLiteral("发卡器读卡成功！"));
}

// Refusals come in a fixed order: hotel identifier, customer number, check-out year, check-out in
// the past, room length. The first one found is returned. input is written only when all checks
// pass, so the caller must test the returned text before using input.
QString TForm1::IssueValues(IssueInput& input) {
    // The card holds the hotel identifier in 16 bits: a bigger one would
    // write another hotel's card (99999 as 34463). Refused as the options
    // dialog refuses it.
    const NumberField hotelId = ReadNumberField(Edit2->text(), QStringLiteral("酒店标识"),
                                                "HotelID", DoorlockSection::MaxHotelID);
    // Without a value, Problem holds the refusal that names the field.
    if (!hotelId.Value)
        return hotelId.Problem;
    // The box only shows what the encoder gave: empty until it was read.
    const std::optional<std::int32_t> customerNo = TryStrToInt(ToBytes(Edit3->text()));
    if (!customerNo)
        return QStringLiteral("客人编号为空：请先按“1:连接”连接发卡器，"
                              "再按“2:读取发卡器信息”读出客人编号！");

    const QDate date = DateTimePicker3->date();
    const QTime time = DateTimePicker4->time();
    DateTimeParts checkOut;
    checkOut.Year = date.year();
    checkOut.Month = date.month();
    checkOut.Day = date.day();
    checkOut.Hour = time.hour();
    checkOut.Minute = time.minute();
    // Seconds are set to zero because the card keeps the check-out only to the minute.
    checkOut.Second = 0;
    // The card keeps a two-digit year: 1999 would be written as 2099.
    if (!CardHoldsCheckOut(checkOut))
        return QStringLiteral("退房时间必须在2000年到2099年之间，请重新选择退房时间！");
    // A check-out equal to the current time counts as already past.
    if (EncodeDateTime(checkOut) <= clock_.Now())
        return QStringLiteral("退房时间已经过去，请重新选择退房时间！");

    // A cut room code would open another room.
    const std::string room = ToBytes(Edit4->text());
    // RoomMax is compared with the byte count, not the character count.
    if (room.size() > CardText::RoomMax)
        return QStringLiteral("房间号不能超过8个字符，请重新填写房间号！");

    input = {*hotelId.Value, *customerNo, checkOut, room};
    return {};
}

// The status box is updated before the exception is rethrown, so Guarded's error box then opens
// over a status that already names this failure.
void TForm1::BitBtn1Click() {
    // Whatever ends this issue, the status box says it, not the card before.
    try {
        Issue();
    } catch (const std::exception& error) {
        ShowStatus(QStringLiteral("发卡失败：") + QString::fromUtf8(error.what()));
        throw;
    }
}

void TForm1::Issue() {
    // The library is initialised before the form is read, so it also happens on a refused issue.
    encoder_.IniUsb();
    IssueInput input;
    if (const QString refusal = IssueValues(input); !refusal.isEmpty()) {
        ShowStatus(QStringLiteral("未发卡：") + refusal);
        ShowMessage(refusal);
        return;
    }
    // Both members are stored before the write, so they keep the form's values even when the write
    // fails.
    issueHotelId_ = input.HotelId;
    customerNo_ = input.CustomerNo;

    // ReadCustomerNo gets customerNo_, which was just set from Edit3, so it equals CustomerNo
    // rather than the last number read from the encoder.
    const WrittenCard card = WriteGuestCard(encoder_, {.HotelId = issueHotelId_,
                                                       .CustomerNo = customerNo_,
                                                       .IssuedAt = clock_.Now(),
                                                       .Deadbolt = RadioButton1->isChecked(),
                                                       .CheckOut = input.CheckOut,
                                                       .Room = input.Room,
                                                       .ReadHotelId = readHotelId_,
                                                       .ReadCustomerNo = customerNo_});
    // Which failure it is, in the status box too: "不是有效卡！" for an
    // empty encoder or a missing one had good cards thrown away.
    switch (card.Outcome) {
    // Each failing outcome sets the status, shows a box and returns; only Verified goes on to read
    // the written card.
    case WriteOutcome::NoAnswer:
        ShowStatus(QStringLiteral("发卡失败：发卡器没有应答"));
        ShowMessage(QStringLiteral("发卡器没有应答，卡片没有写成：请检查发卡器的连接后再发卡！"));
        return;
    case WriteOutcome::NoCard:
        ShowStatus(QStringLiteral("发卡失败：发卡器上没有卡"));
        ShowMessage(QStringLiteral("发卡器上没有卡：请把卡片放在发卡器上再发卡！"));
        return;
    case WriteOutcome::NotAGuestCard:
        ShowStatus(QStringLiteral("发卡失败：不是有效卡"));
        ShowMessage(QStringLiteral("不是有效卡！"));
        return;
    case WriteOutcome::NotTaken:
        ShowStatus(QStringLiteral("发卡失败！"));
        ShowMessage(QStringLiteral("发卡失败！"));
        return;
    case WriteOutcome::Verified:
        break;
    }
    // The data of the written card goes into Edit6, and its serial goes into the success box.
    const CardText full = card.Full();
    Edit6->setText(Latin1(full.Data()));
    ShowStatus(QStringLiteral("发卡成功！"));
    InformationBox(QStringLiteral("卡片流水号：") + Latin1(full.Serial()),
                   QStringLiteral("发卡成功"));
}

// Restores FormShow's defaults, plus Edit3 from the last encoder read (Edit7) and the deadbolt
// option. readHotelId_ is left as it is.
void TForm1::Button5Click() {
    encoder_.IniUsb();
    Edit3->setText(Edit7->text());
    Edit4->setText(QStringLiteral("01002003"));
    Edit2->setText(QStringLiteral("0"));
    RadioButton1->setChecked(true);
    Edit10->setText(QStringLiteral("0"));
    SetPickers();
}

void TForm1::RadioButton1Click() {
    // Unchecking the other button keeps exactly one option checked after a click.
    if (RadioButton1->isChecked())
        RadioButton2->setChecked(false);
}

void TForm1::RadioButton2Click() {
    if (RadioButton2->isChecked())
        RadioButton1->setChecked(false);
}

void TForm1::Button4Click() {
    close();
}

} // namespace keyvane
