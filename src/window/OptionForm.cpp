#include "window/OptionForm.h"

#include "common/TextConvert.h"
#include "device/Keyvane.h"
#include "log/LogFile.h"
#include "qt/NumberField.h"
#include "settings/DoorlockSection.h"
#include "settings/Option.h"
#include "window/FormKit.h"
#include "window/OperatorName.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace keyvane {
namespace {

// "key=old→new" for each setting the save changed, "，" between them; empty
// when it changed none. Typed text is shown with its control bytes written
// out, so that no value can start a log line of its own.
std::string Changes(const TOption& before, const TOption& after) {
    std::string changes;
    const auto add = [&](const char* key, const std::string& old, const std::string& now) {
        if (old == now)
            return;
        changes += (changes.empty() ? "" : "，") + std::string(key) + "=" + ShowControlBytes(old) +
                   "→" + ShowControlBytes(now);
    };
    add("PortName", before.PortName, after.PortName);
    add("Bianhao", std::to_string(before.Bianhao.load()), std::to_string(after.Bianhao.load()));
    add("HotelID", std::to_string(before.HotelID.load()), std::to_string(after.HotelID.load()));
    add("LLock", before.LLock.load() ? "1" : "0", after.LLock.load() ? "1" : "0");
    return changes;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int x, int y) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->move(x, y);
    label->adjustSize();
    return label;
}

// The field's number, as the settings file reads one; none, with a box that
// names the field, when it is no number or out of the range a card holds.
std::optional<std::int32_t> FieldNumber(QLineEdit* edit, const QString& field, const char* key,
                                        std::int32_t most, QWidget* parent) {
    const NumberField read = ReadNumberField(edit->text(), field, key, most);
    if (!read.Value)
        ShowApplicationError(read.Problem, parent);
    return read.Value;
}

} // namespace

TOptionForm::TOptionForm(TOption& doorlockOption, TLogFile& log, QWidget* parent)
    : QDialog(parent), DoorlockOption(doorlockOption), log_(log) {
    setObjectName(QStringLiteral("OptionForm"));
    setWindowTitle(QStringLiteral("修改门锁参数"));
    setFont(MsSansSerif8());
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    resize(355, 259);

    Label1 = MakeLabel(this, "Label1", QStringLiteral("设置端口  "), 40, 36);
    PortNameCmb = new QComboBox(this);
    PortNameCmb->setObjectName(QStringLiteral("PortNameCmb"));
    PortNameCmb->setEditable(true);
    PortNameCmb->setInsertPolicy(QComboBox::NoInsert);
    PortNameCmb->addItem(QStringLiteral("USB"));
    PortNameCmb->setGeometry(128, 32, 161, 22);

    Label2 = MakeLabel(this, "Label2", QStringLiteral("客人编号"), 40, 76);
    BianhaoEdit = new QLineEdit(this);
    BianhaoEdit->setObjectName(QStringLiteral("BianhaoEdit"));
    BianhaoEdit->setGeometry(128, 72, 161, 22);

    Label3 = MakeLabel(this, "Label3", QStringLiteral("酒店标识"), 40, 116);
    HotelIDEdit = new QLineEdit(this);
    HotelIDEdit->setObjectName(QStringLiteral("HotelIDEdit"));
    HotelIDEdit->setGeometry(128, 112, 161, 22);

    LLockCheckBox = new QCheckBox(QStringLiteral("允许开反锁"), this);
    LLockCheckBox->setObjectName(QStringLiteral("LLockCheckBox"));
    LLockCheckBox->setGeometry(128, 152, 161, 20);

    // Neither button is the default or the cancel button, as the dialog was
    // designed: Enter in a field and Escape do nothing here (keyPressEvent),
    // while Enter on a focused button presses that button.
    OKBtn = new QPushButton(QStringLiteral("修改"), this);
    OKBtn->setObjectName(QStringLiteral("OKBtn"));
    OKBtn->setGeometry(96, 200, 75, 25);
    OKBtn->setAutoDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("取消"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    CancelBtn->setGeometry(200, 200, 75, 25);
    CancelBtn->setAutoDefault(true);

    setTabOrder(PortNameCmb, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
    setTabOrder(CancelBtn, HotelIDEdit);
    setTabOrder(HotelIDEdit, LLockCheckBox);
    setTabOrder(LLockCheckBox, BianhaoEdit);
    PortNameCmb->setFocus();

    connect(OKBtn, &QPushButton::clicked, this, &TOptionForm::OKBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &TOptionForm::CancelBtnClick);

    FormCreate();
    CenterOnScreen(*this);
}

void TOptionForm::FormCreate() {
    const int index = PortNameCmb->findText(QString::fromStdString(DoorlockOption.PortName),
                                            Qt::MatchFixedString); // case-insensitive
    PortNameCmb->setCurrentIndex(index);
    if (index < 0)
        PortNameCmb->setEditText(QString());
    BianhaoEdit->setText(QString::number(DoorlockOption.Bianhao.load()));
    HotelIDEdit->setText(QString::number(DoorlockOption.HotelID.load()));
    LLockCheckBox->setChecked(DoorlockOption.LLock.load());
}

void TOptionForm::OKBtnClick() {
    // Converted and saved from a copy first: a value that does not convert,
    // or a file that cannot be written, leaves the settings that the device
    // reads at each card as they were.
    const auto bianhao = FieldNumber(BianhaoEdit, QStringLiteral("客人编号"), "Bianhao",
                                     DoorlockSection::MaxBianhao, this);
    if (!bianhao)
        return;
    const auto hotelId = FieldNumber(HotelIDEdit, QStringLiteral("酒店标识"), "HotelID",
                                     DoorlockSection::MaxHotelID, this);
    if (!hotelId)
        return;
    TOption saved(DoorlockOption.FileName);
    try {
        saved.PortName = PortNameCmb->currentText().toStdString();
        saved.Bianhao = *bianhao;
        saved.HotelID = *hotelId;
        saved.LLock = LLockCheckBox->isChecked();
        saved.CurrentCardNo = DoorlockOption.CurrentCardNo.load();
        saved.Save();
    } catch (const std::exception& e) {
        ShowApplicationError(QString::fromStdString(e.what()), this);
        return;
    }
    const std::string changes = Changes(DoorlockOption, saved);
    const std::string who = "操作员=" + OperatorName();
    log_.WriteLog(changes.empty() ? "门锁参数已保存，没有改动，" + who
                                  : "门锁参数已修改，" + who + "：" + changes);
    DoorlockOption.PortName = saved.PortName;
    DoorlockOption.Bianhao = saved.Bianhao.load();
    DoorlockOption.HotelID = saved.HotelID.load();
    DoorlockOption.LLock = saved.LLock.load();
    // The device reads these at each card: nothing waits for a restart.
    ShowPromptBox(QStringLiteral("门锁参数已保存，从下一张卡起生效"), QMessageBox::Information,
                  this);
    accept();
}

void TOptionForm::CancelBtnClick() {
    reject();
}

void TOptionForm::keyPressEvent(QKeyEvent* event) {
    if (IsDialogKey(*event)) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

void InstallOptionDialog(TKeyvane& device, TOption& doorlockOption, TLogFile& log) {
    device.SetOptionDialog([&doorlockOption, &log] {
        TOptionForm form(doorlockOption, log);
        form.exec();
    });
}

} // namespace keyvane
