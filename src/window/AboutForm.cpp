/*
 * Builds the fixed-size About dialog by hand: a picture on the left, four text labels stacked at x
 * 156, a disabled text box, and an OK button that accepts. The constructor lays out the widgets.
 * FormCreate then sets the final title and label texts and sizes each label to its text, before
 * the dialog is centred on the screen.
 */
#include "window/AboutForm.h"

#include "window/FormKit.h"
#include "window/Pictures.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace keyvane {
namespace {

// Only the position is set here; each label's size comes later from adjustSize in FormCreate, once
// its text is known.
QLabel* InfoLabel(QWidget* parent, const char* name, int top) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->move(156, top);
    return label;
}

} // namespace

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("AboutForm"));
    setWindowTitle(QStringLiteral("关于..."));
    setFont(SongTi9());
    MakeFixedDialog(*this, 413, 262);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(AboutPicture());
    Image1->setGeometry(12, 12, 132, 238);

    lblAppTitle = InfoLabel(this, "lblAppTitle", 16);
    lblVersion = InfoLabel(this, "lblVersion", 35);
    lblCopyright = InfoLabel(this, "lblCopyright", 53);
    lblCompany = InfoLabel(this, "lblCompany", 72);

    mmo = new QPlainTextEdit(this);
    mmo->setObjectName(QStringLiteral("mmo"));
    mmo->setGeometry(156, 96, 245, 125);
    mmo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmo->setEnabled(false);

    btnOK = new QPushButton(QStringLiteral("确定(&O)"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(330, 230, 73, 23);
    btnOK->setDefault(true);
    btnOK->setFocus();
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

    // Must follow the creation of the labels it fills. It also replaces the window title set
    // above, and it runs before centring so the final layout is what gets centred.
    FormCreate();
    CenterOnScreen(*this);
}

void TAboutForm::FormCreate() {
    setWindowTitle(QStringLiteral("关于 Tavrin门锁接口"));
    lblAppTitle->setText(QStringLiteral("Tavrin门锁接口"));
    lblVersion->setText(QStringLiteral("版本 1.0.0.0"));
    lblCopyright->setText(QStringLiteral("Copyright (C) 2024 Tavrin. 保留所有权利。"));
    lblCompany->setText(QStringLiteral("Tavrin 酒店系统"));
    for (QLabel* label : {lblAppTitle, lblVersion, lblCopyright, lblCompany})
        label->adjustSize();
}

} // namespace keyvane
