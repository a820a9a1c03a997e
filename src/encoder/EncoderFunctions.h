#pragma once

/* The lock maker's encoder functions, listed once. The declarations, the
   binding and its backends, the bridge's frames and the Windows host all
   expand this list, so a function is named, typed and numbered in one place.
   C, for the Windows host.

   X(name, library, number, parameters, arguments):
   library    Usb (d12c) or Primary (PRORFL32), the library that exports it;
   number     its number in the bridge's frames, never given to another;
   parameters its parameter list, buffers single-byte text, integers 32-bit;
   arguments  the same names, as a call passes them on. */

#define KV_ENCODER_FUNCTIONS(X)                                                                    \
    X(IniUsb, Usb, 1, (void), ())                                                                  \
    X(IniUsbDevice, Primary, 2, (void), ())                                                        \
    X(ReadBianHaoID, Primary, 3, (char* identity81), (identity81))                                 \
    X(Buzzer, Primary, 4, (int hotelId, int customerNo), (hotelId, customerNo))                    \
    X(RoomCard, Primary, 5,                                                                        \
      (int hotelId, int customerNo, char* issueTime13, unsigned char deadbolt, char* checkOut11,   \
       char* room9, int constant2, char* result81),                                                \
      (hotelId, customerNo, issueTime13, deadbolt, checkOut11, room9, constant2, result81))        \
    X(GetCardInfo, Primary, 6, (char* result81, int hotelId, int customerNo),                      \
      (result81, hotelId, customerNo))

/* The buffers' sizes as the functions' contract has them. */
#define KV_IDENTITY_SIZE 81
#define KV_RESULT_SIZE 81
#define KV_ISSUE_TIME_SIZE 13
#define KV_CHECK_OUT_SIZE 11
#define KV_ROOM_SIZE 9
