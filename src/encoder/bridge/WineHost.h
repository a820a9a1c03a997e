#pragma once

#include "encoder/bridge/BridgeProtocol.h"

#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace keyvane {

// The host could not be started, or did not say hello.
class WineHostError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How to start the Windows host under Wine.
struct WineLaunch {
    std::string Loader;        // Wine's loader for the host's kind
    std::string Host;          // the host program
    std::string LibraryFolder; // where the libraries lie, a Linux path
    std::string Prefix;        // WINEPREFIX of the host alone
    bool ShowWineOutput = false;
    // bubblewrap, which runs the host in its box (WineSandbox); empty: the
    // host runs unboxed, and sees what this program sees.
    std::string Sandbox;
    // The state file of our simulated encoder, which is its device and is
    // shown in the box; empty for the maker's libraries.
    std::string SimulatorState;
};

// One running Windows host, a child of this process (in its box, bubblewrap
// is the child). Its standard input and output are our pipes; when the
// object goes, the input closes and the host ends (or is killed if it does
// not). A boxed host also ends with the thread that started it.
class WineHost {
  public:
    // Starts the host and waits up to `limit` for its hello; throws
    // WineHostError when it cannot start or does not answer.
    WineHost(const WineLaunch& launch, std::chrono::milliseconds limit);
    ~WineHost();
    WineHost(const WineHost&) = delete;
    WineHost& operator=(const WineHost&) = delete;

    const KvHello& Hello() const { return hello_; }
    pid_t Pid() const { return pid_; }

    enum class Outcome { Answered, TimedOut, Died };
    // One call. Anything but Answered leaves the host unusable: it is killed.
    Outcome Exchange(const KvCall& call, KvReply& reply, std::chrono::milliseconds limit);

  private:
    // Reads `size` bytes before `deadline`; false on a timeout or the host's end.
    bool ReadWhole(void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline,
                   Outcome& why);
    void Kill();

    pid_t pid_ = -1;
    int pidFd_ = -1;
    int toHost_ = -1;
    int fromHost_ = -1;
    bool reaped_ = false;
    KvHello hello_{};
};

} // namespace keyvane
