#pragma once

#include "common/Clock.h"
#include "device/BaseDoorlock.h"

#include <functional>

namespace keyvane {

class CardText;
class EncoderLibrary;
class TOption;
class TLogFile;

// The encoder device. It holds no lock and no state beyond its Status; it
// reads HotelID, Bianhao and LLock from the door-lock settings at each call.
class TKeyvane : public TBaseDoorlock {
  public:
    TKeyvane(EncoderLibrary& encoder, TOption& option, TLogFile& log,
             const Clock& clock = SystemClock::Instance());

    // The options dialog lives in the window layer, which sets it here.
    void SetOptionDialog(std::function<void()> show) { showOptionDialog_ = std::move(show); }

    void ShowOptionDialog() override;
    bool Open() override;
    void Beep() override;
    bool Close() override;
    bool WriteCard(const std::string& RegisterId, const std::string& RoomBuildingCode,
                   const std::string& RoomFloorCode, const std::string& RoomNo,
                   const std::string& GuestName, TDateTime CheckInDate, TDateTime CheckInTime,
                   TDateTime CheckOutDate, TDateTime CheckOutTime, bool IsCopy,
                   std::int64_t& CardNo) override;
    bool ReadCard(std::int64_t& CardNo) override;
    // Rewrites a guest card with its own room and a check-out already past
    // (EarliestCheckOut), so that it opens no door; a blank card needs nothing.
    bool EraseCard() override;
    bool ReadGuestCard(std::int64_t& CardNo, GuestCard& Card) override;

    // The simulated encoder's name; empty for a real one.
    const std::string& SimulatorName() const;

  private:
    // ReadCard's path; with `guest`, a card must also be a guest card.
    bool ReadCardOnEncoder(std::int64_t& CardNo, GuestCard* guest);
    // IniUsb, then the card text of GetCardInfo in a buffer cleared to zeros.
    CardText ReadCardText(int hotelId, int customerNo);

    EncoderLibrary& encoder_;
    TOption& option_;
    TLogFile& log_;
    const Clock& clock_;
    std::function<void()> showOptionDialog_;
};

} // namespace keyvane
