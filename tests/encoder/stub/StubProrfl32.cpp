#if defined(STUB_PRY)
// winsock2.h before windows.h, which would bring the old socket names.
#include <winsock2.h>

#include <windows.h>

#include <cstdio>
#include <string>
#endif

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

#if defined(STUB_PRY)
// A library that looks where it should not. GetCardInfo takes a Linux path
// in its buffer and a TCP port of this machine as its hotel identifier, and
// answers in the buffer what it got: "file:Z:<0|1> unix:<0|1> net:<0|1>
// env:<0|1>" (the file through drive Z: and through Wine's name for a Linux
// path, a connection to the port, the variable KEYVANE_TEST_SECRET).
ENCODER_EXPORT int ENCODER_CALL GetCardInfo(char* buffer81, int port, int) {
    const std::string path(buffer81, strnlen(buffer81, 80));
    std::wstring windows;
    for (const char c : path)
        windows += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    const auto canRead = [](const std::wstring& name) {
        const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        char bytes[16];
        DWORD n = 0;
        const bool read = ReadFile(file, bytes, sizeof bytes, &n, nullptr) && n > 0;
        CloseHandle(file);
        return read;
    };
    const bool z = canRead(L"Z:" + windows);
    const bool unixName = canRead(L"\\\\?\\unix" + windows);
    bool net = false;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) == 0) {
        const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<u_short>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        net = s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (s != INVALID_SOCKET)
            closesocket(s);
        WSACleanup();
    }
    char value[8];
    const bool env = GetEnvironmentVariableA("KEYVANE_TEST_SECRET", value, sizeof value) > 0;
    std::snprintf(buffer81, 81, "file:Z:%d unix:%d net:%d env:%d", z, unixName, net, env);
    return 0;
}
#elif !defined(STUB_OMIT_GETCARDINFO)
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
