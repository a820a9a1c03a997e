#pragma once

#include "common/JobThread.h"
#include "encoder/EncoderBackend.h"
#include "encoder/bridge/BridgeProtocol.h"
#include "encoder/bridge/WineHost.h"

#include <memory>
#include <mutex>
#include <string>

namespace keyvane {

// The maker's Windows libraries run by a host program under Wine. The host
// starts when the libraries are loaded and again after one that hung or
// died; calls from several threads take turns. A call that gets no answer
// in time, or whose host dies, fails as the libraries' contract lets a call
// fail: the result is non-zero and the caller's buffers stay as they were.
class WineEncoder final : public EncoderBackend {
  public:
    // `directory` holds the two libraries (found as `primaryDll` and
    // `usbDll`) and the host programs. Throws EncoderLoadError saying what
    // is missing and how to install it.
    WineEncoder(const std::string& directory, const std::string& primaryDll,
                const std::string& usbDll, const EncoderLoadOptions& options,
                EncoderReporter reporter);
    ~WineEncoder() override;

    const std::string& SimulatorName() const { return simulatorName_; }
    // Which libraries are in use, for the start-up log.
    const std::string& Libraries() const { return libraries_; }
    // What they can see of this machine, for the start-up log: the box, or
    // the warning that there is none.
    const std::string& SandboxLine() const { return sandboxLine_; }

    int IniUsb() override;
    int IniUsbDevice() override;
    int ReadBianHaoID(char* identity81) override;
    int Buzzer(int hotelId, int customerNo) override;
    int RoomCard(int hotelId, int customerNo, char* issueTime13, unsigned char deadbolt,
                 char* checkOut11, char* room9, int constant2, char* result81) override;
    int GetCardInfo(char* result81, int hotelId, int customerNo) override;
    void SetReporter(EncoderReporter reporter) override;

    // The host's process id, or -1 while none runs (for tests).
    pid_t HostPid();

    // The result of a call that failed in the bridge.
    static constexpr int BridgeFailure = -1;

  private:
    // Sends one call and, on an answer, copies the buffers back.
    int Call(KvCall& call, char* buffer, char* issueTime, char* checkOut, char* room);
    void StartHost();
    // Decides the box (or, where allowed, none) once, at load.
    void ChooseSandbox(const std::string& names);
    void Report(const std::string& line);

    WineLaunch launch_;
    EncoderLoadOptions options_;
    std::string simulatorName_;
    std::string libraries_;
    std::string sandboxLine_;
    // Hosts are started from this thread, which lives as long as the
    // binding: a box ends with the thread that started it, and calls come
    // on threads that end sooner (a connection's).
    JobThread launcher_{0};
    std::mutex mutex_; // one call at a time, and the host with it
    std::unique_ptr<WineHost> host_;
    std::mutex reporterMutex_;
    EncoderReporter reporter_;
};

} // namespace keyvane
