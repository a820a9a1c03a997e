#pragma once

/* The frames between the Linux side of the encoder bridge and the Windows
   host that runs the maker's libraries under Wine. C, so that the host,
   built with the Windows cross compiler, includes the very same header.
   Fixed-size frames on the host's standard input and output: the host first
   writes one hello, then answers each request with one reply. Every buffer
   of a call travels whole both ways, so the host can hand the library
   exactly what our caller had and bring back whatever the library left. */

#include "encoder/EncoderFunctions.h"

#include <stdint.h>

#define KV_BRIDGE_MAGIC 0x4B564231u /* "KVB1" */

/* A call's function, by its number in the list: KV_CALL_IniUsb, ... */
#define KV_FUNCTION_NUMBER(name, library, number, parameters, arguments) KV_CALL_##name = number,
enum KvBridgeFunction { KV_ENCODER_FUNCTIONS(KV_FUNCTION_NUMBER) };
#undef KV_FUNCTION_NUMBER

/* Which pointer arguments the caller passed as null. */
enum KvBridgeNull {
    KV_NULL_BUFFER = 1,
    KV_NULL_ISSUE_TIME = 2,
    KV_NULL_CHECK_OUT = 4,
    KV_NULL_ROOM = 8
};

enum KvBridgeStatus { KV_READY = 0, KV_REFUSED = 1 };

#define KV_TEXT_SIZE 512

#pragma pack(push, 1)

/* Host to Linux, once, after both libraries are loaded and every function
   was found (KV_READY, Text is the simulator's name when the library is
   ours, else empty), or the reason it cannot serve (KV_REFUSED). */
struct KvHello {
    uint32_t Magic;
    uint32_t Status;
    uint32_t Machine; /* the host's own PE machine field */
    char Text[KV_TEXT_SIZE];
};

/* The arguments of one call; the buffers that a call does not take are
   sent all the same and come back untouched. */
struct KvCall {
    uint32_t Magic;
    uint32_t Function;
    uint32_t Nulls;
    int32_t HotelId;
    int32_t CustomerNo;
    int32_t Constant2;
    uint8_t Deadbolt;
    char IssueTime[KV_ISSUE_TIME_SIZE];
    char CheckOut[KV_CHECK_OUT_SIZE];
    char Room[KV_ROOM_SIZE];
    char Buffer[KV_RESULT_SIZE]; /* identity buffer or result buffer */
};

/* The call's result and its buffers after the call. */
struct KvReply {
    uint32_t Magic;
    uint32_t Function;
    int32_t Result;
    char IssueTime[KV_ISSUE_TIME_SIZE];
    char CheckOut[KV_CHECK_OUT_SIZE];
    char Room[KV_ROOM_SIZE];
    char Buffer[KV_RESULT_SIZE];
};

#pragma pack(pop)

/* Both sides compile these: a frame that differs in size between the
   compilers (a field added on one side, a packing lost) stops the build. */
#ifdef __cplusplus
#define KV_FRAME_SIZE(frame, size) static_assert(sizeof(struct frame) == (size), #frame)
#else
#define KV_FRAME_SIZE(frame, size) _Static_assert(sizeof(struct frame) == (size), #frame)
#endif
KV_FRAME_SIZE(KvHello, 12 + KV_TEXT_SIZE);
KV_FRAME_SIZE(KvCall, 25 + KV_ISSUE_TIME_SIZE + KV_CHECK_OUT_SIZE + KV_ROOM_SIZE + KV_RESULT_SIZE);
KV_FRAME_SIZE(KvReply, 12 + KV_ISSUE_TIME_SIZE + KV_CHECK_OUT_SIZE + KV_ROOM_SIZE + KV_RESULT_SIZE);
#undef KV_FRAME_SIZE
