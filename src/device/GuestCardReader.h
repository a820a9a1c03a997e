#pragma once

#include "common/DateTime.h"

#include <cstdint>
#include <string>

namespace keyvane {

// The stay a guest card holds: the lock's room code and the check-out.
struct CardStay {
    std::string RoomNo;
    TDateTime CheckOut = 0;
};

// Reads the card on the encoder with the stay it holds, for a device that
// can. Without one, a card read gives its number alone.
class GuestCardReader {
  public:
    virtual ~GuestCardReader() = default;
    // True when a guest card was read; CardNo and `stay` are then set.
    virtual bool ReadGuestCard(std::int64_t& CardNo, CardStay& stay) = 0;
};

} // namespace keyvane
