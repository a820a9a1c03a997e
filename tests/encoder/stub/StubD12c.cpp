#include "encoder/EncoderApi.h"

// A stand-in for a real d12c: no simulator marker. Built once with IniUsb and
// once without, to see the binding refuse a library that lacks it.

#ifndef STUB_OMIT_INIUSB
extern "C" ENCODER_EXPORT int ENCODER_CALL IniUsb() {
    return 0;
}
#else
extern "C" ENCODER_EXPORT int ENCODER_CALL StubNotIniUsb() {
    return 0;
}
#endif
