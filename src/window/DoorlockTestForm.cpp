#include "window/DoorlockTestForm.h"

#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/TextConvert.h"
#include "device/BaseDoorlock.h"
#include "device/CardOperations.h"
#include "qt/OverrideCursor.h"
#include "window/FormKit.h"
#include "window/OperatorName.h"

#include <QCheckBox>
#include <QColor>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace keyvane {
namespace {

constexpr const char* TextDateTimeFormat = "yyyy-mm-dd hh:nn:ss";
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
    label->adjustSize();
    return label;
}

QString Text(TDateTime t) {
    return QString::fromStdString(FormatDateTime(TextDateTimeFormat, t));
}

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

    // One line under the buttons for what the last one did: the device
    // reports only by its result and the log, and this dialog shows no box
    // for a refusal.
    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName(QStringLiteral("StatusLabel"));
    StatusLabel->setGeometry(104, 344, 395, 21);

    QWidget* const tabOrder[] = {
        OpenPortBtn,         ClosePortBtn, CardNoTxt,     RoomNoTxt,    RoomFloorCodeTxt,
        RoomBuildingCodeTxt, ReadCardBtn,  WriteCardBtn,  EraseCardBtn, CheckInDateTimeTxt,
        CheckOutDateTimeTxt, beepBtn,      IsCopyCheckBox};
    for (std::size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    OpenPortBtn->setFocus();

    connect(OpenPortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::OpenPortBtnClick);
    connect(beepBtn, &QPushButton::clicked, this, &TDoorlockTestForm::beepBtnClick);
    connect(ClosePortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ClosePortBtnClick);
    connect(WriteCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::WriteCardBtnClick);
    connect(ReadCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ReadCardBtnClick);
    connect(EraseCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::EraseCardBtnClick);

    FormCreate();
    CenterOnScreen(*this);
}

void TDoorlockTestForm::FormCreate() {
    const TDateTime now = context_.Clock.Now();
    CheckInDateTimeTxt->setText(Text(now - OneHour));
    CheckOutDateTimeTxt->setText(Text(now + 2));
}

bool TDoorlockTestForm::UnderGate(
    const QString& action,
    const std::function<void(const std::unique_lock<OperationGate>&)>& work) {
    if (!context_.Doorlock)
        return false;
    std::optional<QString> error;
    {
        // The wait cursor for as long as a button waits for the encoder (or for
        // a request that has it) and the window cannot answer.
        const OverrideCursor busy;
        const auto hold = context_.Gate.Hold();
        try {
            work(hold);
        } catch (const std::exception& e) {
            // Control bytes (the zeros of an empty card buffer) would cut
            // the box's text short.
            error = QString::fromStdString(ShowControlBytes(e.what()));
        }
    }
    if (!error)
        return true;
    ShowOutcome(action + QStringLiteral("出错：") + *error, false);
    // Never hold the gate while a box waits for the operator.
    ShowApplicationError(*error, this);
    return false;
}

void TDoorlockTestForm::ShowOutcome(const QString& text, bool passed) {
    ShowOutcome(text, passed ? Outcome::Passed : Outcome::Failed);
}

void TDoorlockTestForm::ShowOutcome(const QString& text, Outcome outcome) {
    StatusLabel->setText(text);
    QPalette palette = StatusLabel->palette();
    palette.setColor(QPalette::WindowText, outcome == Outcome::Passed ? QColor(0, 128, 0)
                                           : outcome == Outcome::Failed
                                               ? QColor(192, 0, 0)
                                               : palette.color(QPalette::Text));
    StatusLabel->setPalette(palette);
}

QString TDoorlockTestForm::FailureReason(const QString& otherwise) const {
    if (context_.Doorlock->Status().State() == EncoderState::NotConnected)
        return QStringLiteral("发卡器没有应答，请检查发卡器是否连接");
    return otherwise;
}

void TDoorlockTestForm::OpenPortBtnClick() {
    const QString action = QStringLiteral("打开串口");
    bool ok = false;
    if (!UnderGate(action, [&](const auto&) { ok = context_.Doorlock->Open(); }))
        return;
    if (ok)
        ShowOutcome(QStringLiteral("打开串口成功：发卡器已连接"), true);
    else
        ShowOutcome(QStringLiteral("打开串口失败：") +
                        FailureReason(QStringLiteral("读不出发卡器标识，详见日志")),
                    false);
}

void TDoorlockTestForm::beepBtnClick() {
    if (!UnderGate(QStringLiteral("Beep"), [this](const auto&) { context_.Doorlock->Beep(); }))
        return;
    // The encoder gives no answer to a beep: only the ear tells, and what
    // the encoder did at its last call.
    if (context_.Doorlock->Status().State() == EncoderState::NotConnected)
        ShowOutcome(QStringLiteral("蜂鸣多半不会响：发卡器上次没有应答，请检查是否连接"),
                    Outcome::Failed);
    else
        ShowOutcome(QStringLiteral("已发出蜂鸣指令；发卡器不回报结果，请听是否响了"),
                    Outcome::Unsure);
}

void TDoorlockTestForm::ClosePortBtnClick() {
    bool ok = false;
    if (!UnderGate(QStringLiteral("关闭串口"),
                   [&](const auto&) { ok = context_.Doorlock->Close(); }))
        return;
    // Nothing stays open between calls: the next one connects afresh.
    ShowOutcome(ok ? QStringLiteral("关闭串口成功：下次读卡、写卡时重新连接发卡器")
                   : QStringLiteral("关闭串口失败"),
                ok);
}

void TDoorlockTestForm::EraseCardBtnClick() {
    bool ok = false;
    // The number of the card before the erase is not this card's any more.
    CardNoTxt->clear();
    if (!UnderGate(QStringLiteral("销卡"),
                   [&](const auto&) { ok = context_.Doorlock->EraseCard(); }))
        return;
    if (ok)
        ShowOutcome(QStringLiteral("销卡成功：卡片已注销（或本来就是空卡）"), true);
    else
        ShowOutcome(QStringLiteral("销卡失败：") +
                        FailureReason(QStringLiteral("发卡器上没有卡，或此卡不能注销，详见日志")),
                    false);
}

void TDoorlockTestForm::ReadCardBtnClick() {
    std::int64_t cardNo = 0;
    bool ok = false;
    // A number left from an earlier read would pass for this card's.
    CardNoTxt->clear();
    if (!UnderGate(QStringLiteral("读卡"),
                   [&](const auto&) { ok = context_.Doorlock->ReadCard(cardNo); }))
        return;
    if (ok) {
        CardNoTxt->setText(QString::number(cardNo));
        ShowOutcome(QStringLiteral("读卡成功，卡号：%1").arg(cardNo), true);
        return;
    }
    // No number: 0 would read as a card numbered 0.
    ShowOutcome(QStringLiteral("读卡失败：") +
                    FailureReason(QStringLiteral("发卡器上没有卡，或卡片无法识别，详见日志")),
                false);
}

void TDoorlockTestForm::WriteCardBtnClick() {
    CardIssue issue;
    issue.RoomBuildingCode = RoomBuildingCodeTxt->text().toStdString();
    issue.RoomFloorCode = RoomFloorCodeTxt->text().toStdString();
    issue.RoomNo = RoomNoTxt->text().toStdString();
    issue.GuestName = "Test";
    // The field that does not read is named, in the dialog's own words.
    const struct {
        QLineEdit* Field;
        QString Name;
        TDateTime& Time;
    } times[] = {{CheckInDateTimeTxt, QStringLiteral("起始时间"), issue.CheckInTime},
                 {CheckOutDateTimeTxt, QStringLiteral("结束时间"), issue.CheckOutTime}};
    for (const auto& t : times) {
        const std::optional<TDateTime> read = TryStrToDateTime(t.Field->text().toStdString());
        if (!read) {
            const QString text = QStringLiteral("%1“%2”不是有效的日期时间，请按“年-月-日 "
                                                "时:分:秒”填写，例如 2024-03-05 13:07:09。")
                                     .arg(t.Name, t.Field->text());
            ShowOutcome(QStringLiteral("没有写卡：%1不是有效的日期时间").arg(t.Name), false);
            ShowApplicationError(text, this);
            t.Field->setFocus();
            return;
        }
        t.Time = *read;
    }
    issue.IsCopy = IsCopyCheckBox->isChecked();
    // Who cut the key by hand, for the audit of the intents.
    issue.Request = "门锁测试窗口 操作员=" + OperatorName();

    // The request's issue, with the times as typed and the device's errors
    // shown; the card number goes to the status line, never to 卡号.
    CardResult result = CardResult::Failed;
    std::int64_t cardNo = 0;
    if (!UnderGate(QStringLiteral("写卡"), [&](const auto& hold) {
            result = CardOperations(context_).IssueCard(
                hold, issue, cardNo, {.ShiftTimes = false, .CatchDeviceErrors = false});
        }))
        return;
    if (result == CardResult::Done)
        ShowOutcome(QStringLiteral("写卡成功，卡号：%1").arg(cardNo), true);
    else
        ShowOutcome(QStringLiteral("写卡失败：") +
                        FailureReason(QStringLiteral("卡片没有写成，详见日志")),
                    false);
}

void TDoorlockTestForm::keyPressEvent(QKeyEvent* event) {
    // No button of this dialog is its default button: Enter in a field does
    // nothing here. Escape closes it, as the title bar's button does.
    if (IsDialogKey(*event) && event->key() != Qt::Key_Escape) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace keyvane
