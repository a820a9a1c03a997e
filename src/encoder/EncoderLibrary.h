#pragma once

#include "encoder/EncoderApi.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace keyvane {

// A missing library or function, or a missing Wine: the message names what
// is missing and, where it can, how to install it.
class EncoderLoadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where the binding's own lines go (the operation log once there is one).
using EncoderReporter = std::function<void(const std::string&)>;

// How the maker's Windows libraries are run under Wine, when they are there.
struct EncoderLoadOptions {
    std::string WinePrefix; // Wine's own files for the libraries; never the user's prefix
    std::chrono::milliseconds CallTimeout{30'000}; // a call with no answer by then has failed
    std::string WineLoader;      // empty: the loader Wine installs for the libraries' kind
    bool ShowWineOutput = false; // Wine's own messages to our standard error
};

// The encoder functions as one implementation offers them.
class EncoderBackend {
  public:
    virtual ~EncoderBackend() = default;
    virtual int IniUsb() = 0;
    virtual int IniUsbDevice() = 0;
    virtual int ReadBianHaoID(char* identity81) = 0;
    virtual int Buzzer(int hotelId, int customerNo) = 0;
    virtual int RoomCard(int hotelId, int customerNo, char* issueTime13, unsigned char deadbolt,
                         char* checkOut11, char* room9, int constant2, char* result81) = 0;
    virtual int GetCardInfo(char* result81, int hotelId, int customerNo) = 0;
    virtual void SetReporter(EncoderReporter) {}
};

// The binding to the lock maker's two encoder libraries, loaded by name from
// the program's directory: the maker's Windows libraries PRORFL32.dll and
// d12c.dll through Wine when both lie there, else libPRORFL32.so and
// libd12c.so. Every function is looked up when the libraries are loaded;
// the rest of the program calls this class, never the loader.
// It holds no lock: the one-at-a-time rule belongs to its callers.
class EncoderLibrary {
  public:
    // Throws EncoderLoadError naming what is missing. `reporter` takes the
    // binding's lines until SetReporter changes it (standard error if empty).
    static std::unique_ptr<EncoderLibrary> Load(const std::string& directory,
                                                const EncoderLoadOptions& options = {},
                                                EncoderReporter reporter = {});
    ~EncoderLibrary();
    EncoderLibrary(const EncoderLibrary&) = delete;
    EncoderLibrary& operator=(const EncoderLibrary&) = delete;

    static const char* PrimaryFileName();        // "libPRORFL32.so"
    static const char* UsbFileName();            // "libd12c.so"
    static const char* WindowsPrimaryFileName(); // "PRORFL32.dll"
    static const char* WindowsUsbFileName();     // "d12c.dll"

    int IniUsb();
    int IniUsbDevice();
    int ReadBianHaoID(char* identity81);
    int Buzzer(int hotelId, int customerNo);
    int RoomCard(int hotelId, int customerNo, char* issueTime13, unsigned char deadbolt,
                 char* checkOut11, char* room9, int constant2, char* result81);
    int GetCardInfo(char* result81, int hotelId, int customerNo);

    // Set when the library is our simulated encoder (it exports
    // EncoderSimulatorName); empty for a real one.
    const std::string& SimulatorName() const { return simulatorName_; }
    // The Windows libraries in use through Wine, with their paths; empty
    // for Linux libraries.
    const std::string& ThroughWine() const { return throughWine_; }

    // Where the binding's lines go from now on; empty: standard error.
    void SetReporter(EncoderReporter reporter);

  private:
    EncoderLibrary() = default;
    std::unique_ptr<EncoderBackend> backend_;
    std::string simulatorName_;
    std::string throughWine_;
};

// The binding's lines on standard error, for a program without a log.
EncoderReporter StandardErrorReporter();

} // namespace keyvane
