#pragma once

// The lock maker's encoder functions, as both libraries export them.
// Buffers hold single-byte text; integers are signed 32-bit.

#if defined(_WIN32)
#define ENCODER_CALL __stdcall
#else
#define ENCODER_CALL
#endif

#if defined(_WIN32)
#define ENCODER_EXPORT __declspec(dllexport)
#else
#define ENCODER_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// d12c
int ENCODER_CALL IniUsb();

// PRORFL32
int ENCODER_CALL IniUsbDevice();
int ENCODER_CALL ReadBianHaoID(char* identity81);
int ENCODER_CALL Buzzer(int hotelId, int customerNo);
int ENCODER_CALL RoomCard(int hotelId, int customerNo, char* issueTime13, unsigned char deadbolt,
                          char* checkOut11, char* room9, int constant2, char* result81);
int ENCODER_CALL GetCardInfo(char* result81, int hotelId, int customerNo);

// Exported only by our simulated encoder, never by a real library.
const char* ENCODER_CALL EncoderSimulatorName();
}
