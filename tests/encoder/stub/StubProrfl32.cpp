#include "encoder/EncoderApi.h"

#include <cstdlib>
#include <cstring>

// A stand-in for a real PRORFL32 that exports no simulator marker. Its
// identity text comes from $STUB_IDENTITY, so that tests can hand the device
// texts that the simulator never makes; Buzzer keeps its last arguments.

namespace {
int beeps = 0, lastHotel = -1, lastCustomer = -1;
int roomCards = 0, roomCardCustomer = -1, cardInfoCustomer = -1;
} // namespace

extern "C" {

ENCODER_EXPORT int ENCODER_CALL IniUsbDevice() {
    return 0;
}

ENCODER_EXPORT int ENCODER_CALL ReadBianHaoID(char* identity81) {
    const char* text = std::getenv("STUB_IDENTITY");
    if (text)
        std::strncpy(identity81, text, 80); // the 81st byte stays the caller's zero
    return 7;
}

ENCODER_EXPORT int ENCODER_CALL Buzzer(int hotelId, int customerNo) {
    ++beeps;
    lastHotel = hotelId;
    lastCustomer = customerNo;
    return 0;
}

ENCODER_EXPORT int ENCODER_CALL RoomCard(int, int customerNo, char*, unsigned char, char*, char*,
                                         int, char*) {
    ++roomCards;
    roomCardCustomer = customerNo;
    return 0;
}

#ifndef STUB_OMIT_GETCARDINFO
ENCODER_EXPORT int ENCODER_CALL GetCardInfo(char*, int, int customerNo) {
    cardInfoCustomer = customerNo;
    return 0;
}
#endif

// How many cards were written, and the customer numbers that the last write
// and the last card read were given.
ENCODER_EXPORT void StubCardCalls(int* writes, int* writeCustomer, int* readCustomer) {
    *writes = roomCards;
    *writeCustomer = roomCardCustomer;
    *readCustomer = cardInfoCustomer;
}

ENCODER_EXPORT void StubBuzzerCalls(int* count, int* hotelId, int* customerNo) {
    *count = beeps;
    *hotelId = lastHotel;
    *customerNo = lastCustomer;
}

} // extern "C"
