#pragma once

#include <QDialog>

#include <functional>
#include <mutex>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace keyvane {

class OperationGate;
struct CardContext;

// Works the encoder by hand through the running server's device. Each
// button's device and record-store work holds the same gate as a request,
// so the two never overlap; requests go on being served meanwhile.
class TDoorlockTestForm : public QDialog {
    Q_OBJECT
  public:
    explicit TDoorlockTestForm(const CardContext& context, QWidget* parent = nullptr);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void FormCreate();
    void OpenPortBtnClick();
    void beepBtnClick();
    void ClosePortBtnClick();
    void WriteCardBtnClick();
    void ReadCardBtnClick();
    void EraseCardBtnClick();

    // The outcome of the last button, in the status line: green for a
    // pass, red for a failure, plain when the encoder cannot tell.
    enum class Outcome { Passed, Failed, Unsure };
    void ShowOutcome(const QString& text, Outcome outcome);
    void ShowOutcome(const QString& text, bool passed);
    // Why a device call said no, as far as the device knows.
    QString FailureReason(const QString& otherwise) const;

    // Runs `work` under the gate; an error it raises is shown once the gate
    // is free, under `action` in the status line. False when it did not run
    // to its end.
    bool UnderGate(const QString& action,
                   const std::function<void(const std::unique_lock<OperationGate>&)>& work);

    const CardContext& context_;
    QPushButton* OpenPortBtn;
    QPushButton* beepBtn;
    QPushButton* ClosePortBtn;
    QLabel* Label2;
    QLineEdit* RoomBuildingCodeTxt;
    QLabel* Label3;
    QLineEdit* RoomFloorCodeTxt;
    QLabel* Label4;
    QLineEdit* RoomNoTxt;
    QLabel* Label7;
    QLineEdit* CheckInDateTimeTxt;
    QLabel* Label8;
    QLineEdit* CheckOutDateTimeTxt;
    QCheckBox* IsCopyCheckBox;
    QPushButton* WriteCardBtn;
    QLabel* Label1;
    QLineEdit* CardNoTxt;
    QPushButton* ReadCardBtn;
    QPushButton* EraseCardBtn;
    QLabel* StatusLabel;
};

} // namespace keyvane
