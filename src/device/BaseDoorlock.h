#pragma once

#include "common/DateTime.h"

#include <cstdint>
#include <string>

namespace keyvane {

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
};

// The active device: null until start-up stores it; not owned.
extern TBaseDoorlock* Doorlock;

} // namespace keyvane
