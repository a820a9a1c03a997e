#pragma once

// The lock maker's encoder functions, as both libraries export them (d12c:
// IniUsb; PRORFL32: the others). C as well, for the Windows host.

#include "encoder/EncoderFunctions.h"

#if defined(_WIN32)
#define ENCODER_CALL __stdcall
#define ENCODER_EXPORT __declspec(dllexport)
#else
#define ENCODER_CALL
#define ENCODER_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KV_DECLARE(name, library, number, parameters, arguments)                                   \
    int ENCODER_CALL name parameters;
KV_ENCODER_FUNCTIONS(KV_DECLARE)
#undef KV_DECLARE

// Exported only by our simulated encoder, never by a real library.
const char* ENCODER_CALL EncoderSimulatorName(void);

#ifdef __cplusplus
}
#endif
