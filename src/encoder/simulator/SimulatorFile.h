#pragma once

#include <memory>
#include <string>

// The simulated encoder's state file as the operating system sees it. The
// Linux libraries, encoder-sim and the Windows libraries under Wine all
// lock it the same way, so that they are one encoder: record locks far past
// the text (Windows locks bar reads and writes of the range they cover),
// which Wine hands on to Linux as POSIX record locks.
namespace keyvane::sim {

// Byte offsets of the locks. The gate is held for each step on the state;
// a running call holds one slot byte for as long as it runs, so others can
// tell a running call from one whose process was killed.
constexpr long long GateOffset = 1LL << 30;
constexpr long long FirstSlotOffset = GateOffset + 1;
constexpr int SlotCount = 64;

class SimulatorFile {
  public:
    // Opens (creating it) the regular file of this user at `path`;
    // throws SimulatorError.
    explicit SimulatorFile(const std::string& path);
    ~SimulatorFile();
    SimulatorFile(const SimulatorFile&) = delete;
    SimulatorFile& operator=(const SimulatorFile&) = delete;

    const std::string& Path() const { return path_; }
    // False once the file at the path is another one (or none).
    bool StillAtPath() const;

    // Blocking; a lock held by a process on the other side is waited for too.
    void LockGate();
    void UnlockGate();
    bool TryLockSlot(int slot);
    void UnlockSlot(int slot);
    // True when another process holds the slot. Locks of this process do not count.
    bool SlotHeldElsewhere(int slot);

    std::string ReadAll();
    // Replaces the text; cuts the file only when the text got shorter.
    void WriteAll(const std::string& text);

  private:
    void Seek(long long offset);
    struct Os;
    std::string path_;
    std::unique_ptr<Os> os_;
    std::size_t size_ = 0;
};

// The state file's path; see StatePath in SimulatorState.h.
std::string PlatformStatePath();

// This process's identity as the state file shows it.
long CurrentProcessId();

} // namespace keyvane::sim
