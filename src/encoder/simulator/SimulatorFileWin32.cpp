#include "encoder/simulator/SimulatorFile.h"

#include "encoder/simulator/SimulatorState.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

// The simulated encoder built as Windows libraries, as it runs under Wine
// beside the Linux programs. Paths in the environment are Linux paths.
namespace keyvane::sim {
namespace {

std::string Why(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": Windows error " + std::to_string(GetLastError());
}

OVERLAPPED At(long long offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

using DosNameFn = WCHAR*(CDECL*)(const char*);

// A Linux path as Windows sees it: Wine's own conversion where it is there,
// else its drive Z:, which maps the Linux root.
std::wstring WindowsPath(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return std::wstring(path.begin(), path.end());
    static const auto convert = reinterpret_cast<DosNameFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (convert) {
        if (WCHAR* dos = convert(path.c_str())) {
            std::wstring result(dos);
            HeapFree(GetProcessHeap(), 0, dos);
            return result;
        }
    }
    std::wstring result = L"Z:";
    for (const char c : path)
        result += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    return result;
}

std::string Environment(const char* name) {
    char value[4096];
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// The Linux user id, which the default path carries; Wine shows Linux's
// /proc through its drive mapping.
std::string LinuxUserId() {
    HANDLE file =
        CreateFileW(WindowsPath("/proc/self/status").c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "0";
    char buffer[8192];
    DWORD n = 0;
    const BOOL read = ReadFile(file, buffer, sizeof buffer, &n, nullptr);
    CloseHandle(file);
    std::istringstream status(read ? std::string(buffer, n) : std::string());
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Uid:", 0) == 0) {
            const auto first = line.find_first_of("0123456789");
            const auto second = line.find_first_of("0123456789", line.find_first_of(" \t", first));
            if (second != std::string::npos)
                return line.substr(second, line.find_first_of(" \t", second) - second);
        }
    return "0";
}

// Another process's lock on the Linux side comes back at once as a lock
// violation instead of being waited for, so a wait is a short retry loop.
bool Lock(HANDLE file, long long offset, bool wait) {
    for (int attempt = 0;; ++attempt) {
        OVERLAPPED at = At(offset);
        const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
        if (LockFileEx(file, flags, 0, 1, 0, &at))
            return true;
        const DWORD error = GetLastError();
        if (!wait || (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING))
            return false;
        Sleep(attempt < 50 ? 0 : 1);
    }
}

void Unlock(HANDLE file, long long offset) {
    OVERLAPPED at = At(offset);
    UnlockFileEx(file, 0, 1, 0, &at);
}

} // namespace

struct SimulatorFile::Os {
    HANDLE File = INVALID_HANDLE_VALUE;
};

SimulatorFile::SimulatorFile(const std::string& path) : path_(path), os_(std::make_unique<Os>()) {
    os_->File = CreateFileW(WindowsPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (os_->File == INVALID_HANDLE_VALUE)
        throw SimulatorError(Why("cannot open state file", path));
    LARGE_INTEGER size{};
    if (GetFileSizeEx(os_->File, &size))
        size_ = static_cast<std::size_t>(size.QuadPart);
}

SimulatorFile::~SimulatorFile() {
    CloseHandle(os_->File);
}

bool SimulatorFile::StillAtPath() const {
    // A file deleted or renamed over has no links left. (The full file
    // information costs milliseconds under Wine; this costs microseconds.)
    FILE_STANDARD_INFO info{};
    return GetFileInformationByHandleEx(os_->File, FileStandardInfo, &info, sizeof info) &&
           info.NumberOfLinks > 0 && !info.DeletePending;
}

void SimulatorFile::LockGate() {
    if (!Lock(os_->File, GateOffset, true))
        throw SimulatorError(Why("cannot lock state file", path_));
}

void SimulatorFile::UnlockGate() {
    Unlock(os_->File, GateOffset);
}

bool SimulatorFile::TryLockSlot(int slot) {
    return Lock(os_->File, FirstSlotOffset + slot, false);
}

void SimulatorFile::UnlockSlot(int slot) {
    Unlock(os_->File, FirstSlotOffset + slot);
}

bool SimulatorFile::SlotHeldElsewhere(int slot) {
    if (!Lock(os_->File, FirstSlotOffset + slot, false))
        return true;
    Unlock(os_->File, FirstSlotOffset + slot);
    return false;
}

// Through the file pointer: under Wine a positioned (overlapped) read or
// write of a synchronous handle costs a round trip to Wine's server.
void SimulatorFile::Seek(long long offset) {
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    if (!SetFilePointerEx(os_->File, at, nullptr, FILE_BEGIN))
        throw SimulatorError(Why("cannot seek in state file", path_));
}

std::string SimulatorFile::ReadAll() {
    Seek(0);
    std::string text(size_ + 4096, '\0');
    std::size_t done = 0;
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(os_->File, text.data() + done, static_cast<DWORD>(text.size() - done), &n,
                      nullptr))
            throw SimulatorError(Why("cannot read state file", path_));
        done += n;
        if (n == 0 || done < text.size() || done > 65536)
            break;
        text.resize(text.size() * 2);
    }
    text.resize(done);
    size_ = done;
    return text;
}

void SimulatorFile::WriteAll(const std::string& text) {
    Seek(0);
    DWORD n = 0;
    if (!WriteFile(os_->File, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) ||
        n != text.size())
        throw SimulatorError(Why("cannot write state file", path_));
    if (text.size() < size_ && !SetEndOfFile(os_->File))
        throw SimulatorError(Why("cannot write state file", path_));
    size_ = text.size();
}

std::string PlatformStatePath() {
    if (std::string p = Environment("ENCODER_SIM_STATE"); !p.empty())
        return p;
    if (std::string run = Environment("XDG_RUNTIME_DIR"); !run.empty())
        return run + "/encoder-sim.state";
    return "/tmp/encoder-sim-" + LinuxUserId() + ".state";
}

long CurrentProcessId() {
    return static_cast<long>(GetCurrentProcessId());
}

} // namespace keyvane::sim
