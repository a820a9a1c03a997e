/*
 * Builds a fixed-size test dialog whose buttons call the context's door lock through UnderGate.
 * UnderGate holds the operation gate and a wait cursor for the call, and shows an exception's text
 * only after both are released. Write card gathers the typed room and times into a CardIssue and
 * issues it through CardOperations under that same hold. Read card puts the number it got in the
 * card field. The time fields start one hour before and two days after now, on the context's
 * clock.
 */
#include "dialogs/DoorlockTestForm.h"

#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/TextConvert.h"
#include "device/BaseDoorlock.h"
#include "device/CardOperations.h"
#include "dialogs/FormKit.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace keyvane {
namespace {

constexpr const char* TextDateTimeFormat = "yyyy-mm-dd hh:nn:ss";
// A TDateTime counts days, so 1/24 is one hour, and now + 2 in FormCreate is two days.
constexpr TDateTime OneHour = 1.0 / 24;

QPushButton* Button(QWidget* parent, const char* name, const QString& caption, int x, int y) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(x, y, 75, 25);
    // Enter on the focused button presses it.
    button->setAutoDefault(true);
    return button;
}

QLineEdit* Edit(QWidget* parent, const char* name, const QString& text, int x, int y, int w) {
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setGeometry(x, y, w, 21);
    return edit;
}

QLabel* Label(QWidget* parent, const char* name, const QString& caption, int x, int y) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->move(x, y);
    // Only a position is given, so the label is sized to its caption.
    label->adjustSize();
    return label;
}

QString Text(TDateTime t) {
    return QString::fromStdString(FormatDateTime(TextDateTimeFormat, t));
}

// The wait cursor for as long as a button waits for the encoder (or for a
// request that has it) and the window cannot answer.
class BusyCursor {
  public:
    // Qt stacks override cursors, so each destructor restores exactly the cursor its constructor
    // pushed.
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace

TDoorlockTestForm::TDoorlockTestForm(const CardContext& context, QWidget* parent)
    : QDialog(parent), context_(context) {
    setObjectName(QStringLiteral("DoorlockTestForm"));
    setWindowTitle(QStringLiteral("测试"));
    // The form's design font: the fixed control sizes are made for it.
    setFont(MsSansSerif8());
    MakeFixedDialog(*this, 599, 394);

    OpenPortBtn = Button(this, "OpenPortBtn", QStringLiteral("打开串口"), 144, 24);
    beepBtn = Button(this, "beepBtn", QStringLiteral("Beep"), 280, 24);
    ClosePortBtn = Button(this, "ClosePortBtn", QStringLiteral("关闭串口"), 424, 24);

    Label2 = Label(this, "Label2", QStringLiteral("楼号:"), 104, 152);
    RoomBuildingCodeTxt = Edit(this, "RoomBuildingCodeTxt", QStringLiteral("00"), 160, 152, 71);
    Label3 = Label(this, "Label3", QStringLiteral("楼层:"), 248, 152);
    RoomFloorCodeTxt = Edit(this, "RoomFloorCodeTxt", QStringLiteral("01"), 280, 152, 71);
    Label4 = Label(this, "Label4", QStringLiteral("房号:"), 392, 152);
    RoomNoTxt = Edit(this, "RoomNoTxt", QStringLiteral("01"), 424, 152, 71);

    Label7 = Label(this, "Label7", QStringLiteral("起始时间："), 96, 200);
    CheckInDateTimeTxt = Edit(this, "CheckInDateTimeTxt", QString(), 160, 200, 121);
    Label8 = Label(this, "Label8", QStringLiteral("到"), 304, 200);
    CheckOutDateTimeTxt = Edit(this, "CheckOutDateTimeTxt", QString(), 336, 200, 121);

    IsCopyCheckBox = new QCheckBox(QStringLiteral("复制"), this);
    IsCopyCheckBox->setObjectName(QStringLiteral("IsCopyCheckBox"));
    IsCopyCheckBox->setGeometry(320, 256, 57, 17);
    WriteCardBtn = Button(this, "WriteCardBtn", QStringLiteral("写卡"), 424, 248);

    Label1 = Label(this, "Label1", QStringLiteral("卡号"), 104, 312);
    CardNoTxt = Edit(this, "CardNoTxt", QString(), 160, 304, 121);
    ReadCardBtn = Button(this, "ReadCardBtn", QStringLiteral("读卡"), 320, 304);
    EraseCardBtn = Button(this, "EraseCardBtn", QStringLiteral("销卡"), 424, 304);

    QWidget* const tabOrder[] = {
        OpenPortBtn,         ClosePortBtn, CardNoTxt,     RoomNoTxt,    RoomFloorCodeTxt,
        RoomBuildingCodeTxt, ReadCardBtn,  WriteCardBtn,  EraseCardBtn, CheckInDateTimeTxt,
        CheckOutDateTimeTxt, beepBtn,      IsCopyCheckBox};
    // Each pass links one control to the next, so the loop starts at 1 and ends at the checkbox.
    for (std::size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    OpenPortBtn->setFocus();

    connect(OpenPortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::OpenPortBtnClick);
    connect(beepBtn, &QPushButton::clicked, this, &TDoorlockTestForm::beepBtnClick);
    connect(ClosePortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ClosePortBtnClick);
    connect(WriteCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::WriteCardBtnClick);
    connect(ReadCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ReadCardBtnClick);
    connect(EraseCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::EraseCardBtnClick);

    // The time fields are filled before the dialog is centred and shown.
    FormCreate();
    CenterOnScreen(*this);
}

void TDoorlockTestForm::FormCreate() {
    const TDateTime now = context_.Clock.Now();
    CheckInDateTimeTxt->setText(Text(now - OneHour));
    CheckOutDateTimeTxt->setText(Text(now + 2));
}

void TDoorlockTestForm::UnderGate(
    const std::function<void(const std::unique_lock<OperationGate>&)>& work) {
    // With no door lock in the context, every button does nothing, not even showing the wait
    // cursor.
    if (!context_.Doorlock)
        return;
    // Kept outside the inner scope so the box is shown only after the cursor and the gate are
    // released.
    std::optional<QString> error;
    {
        const BusyCursor busy;
        // Hold ignores closed_, so a dialog waits here for a request that has the turn, even once
        // the gate is closed.
        const auto hold = context_.Gate.Hold();
        try {
            // work gets the hold so it can pass it on, as WriteCardBtnClick does to IssueCard.
            work(hold);
        } catch (const std::exception& e) {
            // Control bytes (the zeros of an empty card buffer) would cut
            // the box's text short.
            error = QString::fromStdString(ShowControlBytes(e.what()));
        }
    }
    // Never hold the gate while a box waits for the operator.
    if (error)
        ShowApplicationError(*error, this);
}

void TDoorlockTestForm::OpenPortBtnClick() {
    UnderGate([this](const auto&) { context_.Doorlock->Open(); });
}

void TDoorlockTestForm::beepBtnClick() {
    UnderGate([this](const auto&) { context_.Doorlock->Beep(); });
}

void TDoorlockTestForm::ClosePortBtnClick() {
    UnderGate([this](const auto&) { context_.Doorlock->Close(); });
}

void TDoorlockTestForm::EraseCardBtnClick() {
    UnderGate([this](const auto&) { context_.Doorlock->EraseCard(); });
}

void TDoorlockTestForm::ReadCardBtnClick() {
    std::int64_t cardNo = 0;
    // called is set only when ReadCard returns, whatever it returns. A failed read shows whatever
    // cardNo holds, while a throw or a missing door lock leaves the field as it was.
    bool called = false;
    UnderGate([&](const auto&) {
        context_.Doorlock->ReadCard(cardNo);
        called = true;
    });
    if (called)
        CardNoTxt->setText(QString::number(cardNo));
}

void TDoorlockTestForm::WriteCardBtnClick() {
    CardIssue issue;
    issue.RoomBuildingCode = RoomBuildingCodeTxt->text().toStdString();
    issue.RoomFloorCode = RoomFloorCodeTxt->text().toStdString();
    issue.RoomNo = RoomNoTxt->text().toStdString();
    issue.GuestName = "Test";
    try {
        // A time that does not parse shows its error and stops before the gate is taken.
        issue.CheckInTime = StrToDateTime(CheckInDateTimeTxt->text().toStdString());
        issue.CheckOutTime = StrToDateTime(CheckOutDateTimeTxt->text().toStdString());
    } catch (const std::exception& e) {
        ShowApplicationError(QString::fromStdString(e.what()), this);
        return;
    }
    issue.IsCopy = IsCopyCheckBox->isChecked();
    issue.Request = "门锁测试窗口";

    // The request's issue, with the times as typed and the device's errors
    // shown; nothing of it is shown here.
    UnderGate([&](const auto& hold) {
        std::int64_t cardNo = 0;
        // The hold UnderGate took is passed in, so the whole issue runs under this one turn.
        CardOperations(context_).IssueCard(hold, issue, cardNo,
                                           {.ShiftTimes = false, .CatchDeviceErrors = false});
    });
}

void TDoorlockTestForm::keyPressEvent(QKeyEvent* event) {
    // No button of this dialog is its default or cancel button: Enter in a
    // field and Escape do nothing here.
    if (IsDialogKey(*event)) {
        event->ignore();
        return;
    }
    // Other keys keep QDialog's own handling.
    QDialog::keyPressEvent(event);
}

} // namespace keyvane
