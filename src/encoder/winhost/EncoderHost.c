/* The Windows side of the encoder bridge: loads the lock maker's d12c.dll
   and PRORFL32.dll from the folder named by its first argument and serves
   their six functions to the Linux program that started it under Wine (the
   second argument, given where the host runs outside its sandbox: that
   program's Linux process id), one frame per call on standard input and
   output. It ends when its input closes, or when that program has gone
   while a call hangs (its sandbox ends with the program), so it never
   outlives it. Win32 only. */

#include "encoder/EncoderApi.h"
#include "encoder/bridge/BridgeProtocol.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#define KV_POINTER_TYPE(name, library, number, parameters, arguments)                               \
    typedef int(ENCODER_CALL* name##Fn) parameters;
KV_ENCODER_FUNCTIONS(KV_POINTER_TYPE)
#undef KV_POINTER_TYPE
typedef const char*(ENCODER_CALL* SimulatorNameFn)(void);

/* Through a generic function type: the compiler warns about a direct cast. */
typedef void (*AnyFn)(void);
#define AS(type, fn) ((type)(AnyFn)(fn))

static struct {
#define KV_POINTER(name, library, number, parameters, arguments) name##Fn name;
    KV_ENCODER_FUNCTIONS(KV_POINTER)
#undef KV_POINTER
} functions;

static HANDLE input, output;

static BOOL ReadWhole(HANDLE from, void* buffer, DWORD size) {
    DWORD done = 0;
    while (done < size) {
        DWORD n = 0;
        if (!ReadFile(from, (char*)buffer + done, size - done, &n, NULL) || n == 0)
            return FALSE;
        done += n;
    }
    return TRUE;
}

static BOOL WriteWhole(HANDLE to, const void* buffer, DWORD size) {
    DWORD done = 0;
    while (done < size) {
        DWORD n = 0;
        if (!WriteFile(to, (const char*)buffer + done, size - done, &n, NULL) || n == 0)
            return FALSE;
        done += n;
    }
    return TRUE;
}

static void WindowsFolder(const wchar_t* given, wchar_t* folder, size_t size);

/* Whether the Linux process `pid` still runs, and its start time (which
   tells it from a later process with the same id). Wine shows Linux's /proc
   by its own name for a Linux path: the prefix has no drive Z:. */
static BOOL LinuxProcessRuns(const wchar_t* pid, unsigned long long* started) {
    wchar_t linuxPath[64], path[MAX_PATH];
    char text[1024];
    DWORD n = 0;
    const char* close;
    char state = 0;
    HANDLE stat;
    _snwprintf(linuxPath, sizeof linuxPath / sizeof linuxPath[0], L"/proc/%ls/stat", pid);
    linuxPath[sizeof linuxPath / sizeof linuxPath[0] - 1] = L'\0';
    WindowsFolder(linuxPath, path, sizeof path / sizeof path[0]);
    stat = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                       0, NULL);
    if (stat == INVALID_HANDLE_VALUE)
        return FALSE;
    if (!ReadFile(stat, text, sizeof text - 1, &n, NULL))
        n = 0;
    CloseHandle(stat);
    text[n] = '\0';
    close = strrchr(text, ')');
    if (!close || sscanf(close + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                                    "%*s %*s %*s %*s %llu",
                         &state, started) != 2)
        return TRUE; /* cannot tell: keep serving */
    return state != 'Z' && state != 'X';
}

static const wchar_t* parentPid;

/* A call may hang in the library; the end of the program that started us
   must end the host all the same. On Windows its input then shows a broken
   pipe; under Wine the host looks at the Linux process it was given. */
static DWORD WINAPI WatchParent(LPVOID unused) {
    unsigned long long started = 0, now = 0;
    wchar_t self[MAX_PATH];
    BOOL watch;
    /* Wine's server opens the files, so "self" is the server: it only shows
       whether Linux's /proc can be seen at all. (In its box the host is not
       given the program's id: the box ends with the program.) */
    WindowsFolder(L"/proc/self/stat", self, sizeof self / sizeof self[0]);
    watch = parentPid && GetFileAttributesW(self) != INVALID_FILE_ATTRIBUTES;
    (void)unused;
    /* The program may already have gone before this thread first ran. */
    if (watch && !LinuxProcessRuns(parentPid, &started))
        TerminateProcess(GetCurrentProcess(), 0);
    for (;;) {
        DWORD available = 0;
        Sleep(500);
        if (!PeekNamedPipe(input, NULL, 0, NULL, &available, NULL) &&
            GetLastError() == ERROR_BROKEN_PIPE)
            TerminateProcess(GetCurrentProcess(), 0);
        now = started;
        if (watch && (!LinuxProcessRuns(parentPid, &now) || now != started))
            TerminateProcess(GetCurrentProcess(), 0);
    }
    return 0;
}

static WORD OwnMachine(void) {
    const BYTE* base = (const BYTE*)GetModuleHandleW(NULL);
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    return ((const IMAGE_NT_HEADERS*)(base + dos->e_lfanew))->FileHeader.Machine;
}

static void SystemMessage(DWORD error, char* text, size_t size) {
    size_t n;
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0,
                        text, (DWORD)size, NULL))
        snprintf(text, size, "error %lu", (unsigned long)error);
    n = strlen(text);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' '))
        text[--n] = '\0';
}

static HMODULE LoadFromFolder(const wchar_t* folder, const wchar_t* name, const char* nameA,
                              struct KvHello* hello) {
    wchar_t path[MAX_PATH * 4];
    char why[256];
    HMODULE module;
    _snwprintf(path, sizeof path / sizeof path[0], L"%ls\\%ls", folder, name);
    path[sizeof path / sizeof path[0] - 1] = L'\0';
    module = LoadLibraryExW(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        SystemMessage(GetLastError(), why, sizeof why);
        snprintf(hello->Text, sizeof hello->Text,
                 "The encoder library %s cannot be loaded under Wine: %s", nameA, why);
    }
    return module;
}

static FARPROC FindFunction(HMODULE module, const char* fileName, const char* name,
                    struct KvHello* hello) {
    FARPROC found = GetProcAddress(module, name);
    if (!found && hello->Status == KV_READY) {
        hello->Status = KV_REFUSED;
        snprintf(hello->Text, sizeof hello->Text,
                 "The function %s is missing from the encoder library %s", name, fileName);
    }
    return found;
}

#ifndef CP_UNIXCP
#define CP_UNIXCP 65010 /* Wine's code page of Linux file names */
#endif

typedef WCHAR*(CDECL* DosFileNameFn)(const char*);

/* The Linux path that we are given, as a Windows path: by Wine's own
   conversion where there is one (a path that no drive maps comes back as
   \\?\unix\...), else through drive Z:, which maps the Linux root where
   the prefix has one. A trailing separator goes. */
static void WindowsFolder(const wchar_t* given, wchar_t* folder, size_t size) {
    size_t n;
    DosFileNameFn convert = AS(DosFileNameFn, GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                                             "wine_get_dos_file_name"));
    char unixPath[MAX_PATH * 4];
    WCHAR* dos = NULL;
    if (given[0] == L'/' && convert &&
        WideCharToMultiByte(CP_UNIXCP, 0, given, -1, unixPath, sizeof unixPath, NULL, NULL) > 0)
        dos = convert(unixPath);
    if (dos) {
        _snwprintf(folder, size, L"%ls", dos);
        HeapFree(GetProcessHeap(), 0, dos);
    } else if (given[0] == L'/') {
        _snwprintf(folder, size, L"Z:%ls", given);
    } else {
        _snwprintf(folder, size, L"%ls", given);
    }
    folder[size - 1] = L'\0';
    for (n = 0; folder[n]; ++n)
        if (folder[n] == L'/')
            folder[n] = L'\\';
    while (n > 3 && folder[n - 1] == L'\\')
        folder[--n] = L'\0';
}

/* Loads both libraries and finds every function; the hello says how that went. */
static void LoadLibraries(const wchar_t* given, struct KvHello* hello) {
    wchar_t folder[MAX_PATH * 4];
    HMODULE Usb, Primary;
    const char* UsbName = "d12c.dll";
    const char* PrimaryName = "PRORFL32.dll";
    SimulatorNameFn marker;
    hello->Status = KV_REFUSED;
    WindowsFolder(given, folder, sizeof folder / sizeof folder[0]);
    /* The maker's own helper libraries, if any, lie beside its two. */
    SetDllDirectoryW(folder);
    Usb = LoadFromFolder(folder, L"d12c.dll", UsbName, hello);
    if (!Usb)
        return;
    Primary = LoadFromFolder(folder, L"PRORFL32.dll", PrimaryName, hello);
    if (!Primary)
        return;
    hello->Status = KV_READY;
#define KV_FIND(name, library, number, parameters, arguments)                                      \
    functions.name = AS(name##Fn, FindFunction(library, library##Name, #name, hello));
    KV_ENCODER_FUNCTIONS(KV_FIND)
#undef KV_FIND
    if (hello->Status != KV_READY)
        return;
    /* Only our simulated encoder has this; a real library is left unnamed. */
    marker = AS(SimulatorNameFn, GetProcAddress(Primary, "EncoderSimulatorName"));
    if (marker) {
        const char* name = marker();
        snprintf(hello->Text, sizeof hello->Text, "%s", name && *name ? name : "encoder simulator");
    }
}

static void CallLibrary(const struct KvCall* call, struct KvReply* reply) {
    char* buffer = (call->Nulls & KV_NULL_BUFFER) ? NULL : reply->Buffer;
    char* issueTime = (call->Nulls & KV_NULL_ISSUE_TIME) ? NULL : reply->IssueTime;
    char* checkOut = (call->Nulls & KV_NULL_CHECK_OUT) ? NULL : reply->CheckOut;
    char* room = (call->Nulls & KV_NULL_ROOM) ? NULL : reply->Room;
    reply->Magic = KV_BRIDGE_MAGIC;
    reply->Function = call->Function;
    memcpy(reply->IssueTime, call->IssueTime, sizeof reply->IssueTime);
    memcpy(reply->CheckOut, call->CheckOut, sizeof reply->CheckOut);
    memcpy(reply->Room, call->Room, sizeof reply->Room);
    memcpy(reply->Buffer, call->Buffer, sizeof reply->Buffer);
    switch (call->Function) {
    case KV_CALL_IniUsb:
        reply->Result = functions.IniUsb();
        break;
    case KV_CALL_IniUsbDevice:
        reply->Result = functions.IniUsbDevice();
        break;
    case KV_CALL_ReadBianHaoID:
        reply->Result = functions.ReadBianHaoID(buffer);
        break;
    case KV_CALL_Buzzer:
        reply->Result = functions.Buzzer(call->HotelId, call->CustomerNo);
        break;
    case KV_CALL_RoomCard:
        reply->Result = functions.RoomCard(call->HotelId, call->CustomerNo, issueTime, call->Deadbolt,
                                         checkOut, room, call->Constant2, buffer);
        break;
    case KV_CALL_GetCardInfo:
        reply->Result = functions.GetCardInfo(buffer, call->HotelId, call->CustomerNo);
        break;
    default:
        /* A frame we do not know means the two sides are out of step. */
        ExitProcess(3);
    }
}

int wmain(int argc, wchar_t** argv) {
    static struct KvHello hello;
    struct KvCall call;
    struct KvReply reply;

    /* No dialog may ever wait for a person: nobody sits at this host. */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    input = GetStdHandle(STD_INPUT_HANDLE);
    output = GetStdHandle(STD_OUTPUT_HANDLE);

    hello.Magic = KV_BRIDGE_MAGIC;
    hello.Machine = OwnMachine();
    if (argc != 2 && argc != 3) {
        hello.Status = KV_REFUSED;
        snprintf(hello.Text, sizeof hello.Text, "usage: encoder host FOLDER [LINUX-PARENT-PID]");
    } else {
        parentPid = argc == 3 ? argv[2] : NULL;
        LoadLibraries(argv[1], &hello);
    }
    if (!WriteWhole(output, &hello, sizeof hello) || hello.Status != KV_READY)
        return 1;

    if (!CreateThread(NULL, 0, WatchParent, NULL, 0, NULL))
        return 2;
    for (;;) {
        if (!ReadWhole(input, &call, sizeof call))
            return 0; /* the program that started us has gone */
        if (call.Magic != KV_BRIDGE_MAGIC)
            return 3;
        memset(&reply, 0, sizeof reply);
        CallLibrary(&call, &reply);
        if (!WriteWhole(output, &reply, sizeof reply))
            return 0;
    }
}
