#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace keyvane {

class TKeyvane;
class TLogFile;
class TOption;

// The encoder settings dialog. It keeps nothing of its own: it reads from
// and writes straight into the door-lock settings, which the device reads
// at each call. Each save is logged with what it changed and who saved it.
class TOptionForm : public QDialog {
    Q_OBJECT
  public:
    TOptionForm(TOption& doorlockOption, TLogFile& log, QWidget* parent = nullptr);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void FormCreate();
    void OKBtnClick();
    void CancelBtnClick();

    TOption& DoorlockOption;
    TLogFile& log_;
    QLabel* Label1;
    QComboBox* PortNameCmb;
    QLabel* Label2;
    QLineEdit* BianhaoEdit;
    QLabel* Label3;
    QLineEdit* HotelIDEdit;
    QCheckBox* LLockCheckBox;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;
};

// Makes the device's ShowOptionDialog show this dialog, without an owner.
void InstallOptionDialog(TKeyvane& device, TOption& doorlockOption, TLogFile& log);

} // namespace keyvane
