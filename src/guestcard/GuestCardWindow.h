#pragma once

#include "common/DateTime.h"
#include "encoder/EncoderFunctions.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <string>

class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimeEdit;

namespace keyvane {

class Clock;
class EncoderLibrary;

// The hand-issue window: connect the encoder, read its customer number, read
// the card on it, issue a guest card, sound the buzzer. The encoder and the
// clock are given so that tests can use the simulator and a fixed time.
class TForm1 : public QWidget {
    Q_OBJECT

  public:
    TForm1(EncoderLibrary& encoder, const Clock& clock, QWidget* parent = nullptr);
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    void FormShow();
    void Button2Click();
    void Button3Click();
    void Button1Click();
    void BitBtn2Click();
    void BitBtn1Click();
    void Button5Click();
    void RadioButton1Click();
    void RadioButton2Click();
    void Button4Click();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void BuildControls();
    void SetPickers();
    // Runs a handler the way the run-time does: an error that escapes it is
    // shown in an error box and ends the handler, not the program.
    template <typename Handler> void Guarded(Handler handler);

    // The issue itself; BitBtn1Click lets no error leave the status box as it was.
    void Issue();
    // What an issue writes, read from the window; the refusal, naming the
    // field, when a value cannot go on a card, else empty.
    struct IssueInput {
        std::int32_t HotelId = 0;
        std::int32_t CustomerNo = 0;
        DateTimeParts CheckOut; // to the minute
        std::string Room;
    };
    QString IssueValues(IssueInput& input);

    // 发卡器状态 (Edit5).
    void ShowStatus(const QString& text);
    void ShowMessage(const QString& text);
    void InformationBox(const QString& text, const QString& caption);
    void ShowException(const QString& text);

    EncoderLibrary& encoder_;
    const Clock& clock_;
    bool shown_ = false;

    // What the window keeps between clicks; zero until a handler sets it.
    std::int32_t readHotelId_ = 0;
    std::int32_t customerNo_ = 0;
    std::int32_t issueHotelId_ = 0;
    std::array<char, KV_IDENTITY_SIZE> identity_{};

    QGroupBox* GroupBox2 = nullptr;
    QPushButton* Button2 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QLabel* Label7 = nullptr;
    QLineEdit* Edit5 = nullptr;
    QPushButton* Button3 = nullptr;
    QLabel* Label13 = nullptr;
    QLineEdit* Edit7 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label31 = nullptr;
    QPushButton* BitBtn2 = nullptr;
    QPushButton* Button1 = nullptr;
    QLabel* Label8 = nullptr;
    QLineEdit* Edit6 = nullptr;

    QGroupBox* GroupBox1 = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* Edit3 = nullptr;
    QLabel* Label14 = nullptr;
    QLabel* Label11 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QLabel* Label12 = nullptr;
    QLabel* Label18 = nullptr;
    QLineEdit* Edit10 = nullptr;
    QLabel* Label19 = nullptr;
    QRadioButton* RadioButton1 = nullptr;
    QRadioButton* RadioButton2 = nullptr;
    QLabel* Label6 = nullptr;
    QDateEdit* DateTimePicker3 = nullptr;
    QTimeEdit* DateTimePicker4 = nullptr;
    QLabel* Label5 = nullptr;
    QDateEdit* DateTimePicker1 = nullptr;
    QTimeEdit* DateTimePicker2 = nullptr;
    QLabel* Label9 = nullptr;
    QLineEdit* Edit4 = nullptr;
    QLabel* Label21 = nullptr;
    QLabel* Label20 = nullptr;
    QPushButton* Button5 = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QPushButton* Button4 = nullptr;

    QGroupBox* GroupBox3 = nullptr;
};

} // namespace keyvane
