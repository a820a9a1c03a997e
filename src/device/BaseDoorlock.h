#pragma once

#include "common/DateTime.h"
#include "device/EncoderStatus.h"

#include <cstdint>
#include <string>

namespace keyvane {

// What a guest card holds about the stay, as the card has it.
struct GuestCard {
    std::string RoomNo;     // the lock's room code
    TDateTime CheckOut = 0; // to the minute
    bool Deadbolt = false;  // opens a door whose deadbolt is thrown
};

// The door-lock device as the rest of the program sees it. The base class
// answers false to everything and leaves CardNo alone.
class TBaseDoorlock {
  public:
    TBaseDoorlock() = default;
    virtual ~TBaseDoorlock() = default;
    TBaseDoorlock(const TBaseDoorlock&) = delete;
    TBaseDoorlock& operator=(const TBaseDoorlock&) = delete;

    virtual void ShowOptionDialog() {}
    virtual bool Open() { return false; }
    virtual void Beep() {}
    virtual bool Close() { return false; }
    virtual bool WriteCard(const std::string& RegisterId, const std::string& RoomBuildingCode,
                           const std::string& RoomFloorCode, const std::string& RoomNo,
                           const std::string& GuestName, TDateTime CheckInDate,
                           TDateTime CheckInTime, TDateTime CheckOutDate, TDateTime CheckOutTime,
                           bool IsCopy, std::int64_t& CardNo) {
        (void)RegisterId, (void)RoomBuildingCode, (void)RoomFloorCode, (void)RoomNo,
            (void)GuestName, (void)CheckInDate, (void)CheckInTime, (void)CheckOutDate,
            (void)CheckOutTime, (void)IsCopy, (void)CardNo;
        return false;
    }
    virtual bool ReadCard(std::int64_t& CardNo) {
        (void)CardNo;
        return false;
    }
    virtual bool EraseCard() { return false; }
    // ReadCard that also gives the room, check-out and deadbolt of a guest
    // card; false for a card that holds none (the FIAS link's key read).
    virtual bool ReadGuestCard(std::int64_t& CardNo, GuestCard& Card) {
        (void)CardNo, (void)Card;
        return false;
    }

    // Whether the encoder answered its last call; a device without one
    // stays Unknown.
    EncoderStatus& Status() { return status_; }

  private:
    EncoderStatus status_;
};

// The active device: null until start-up stores it; not owned.
extern TBaseDoorlock* Doorlock;

} // namespace keyvane
