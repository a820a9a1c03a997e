#pragma once

#include "encoder/EncoderApi.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace keyvane {

// A missing library or function: the message names the file or the function.
class EncoderLoadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The binding to the lock maker's two encoder libraries, loaded by name from
// the program's directory (libPRORFL32.so and libd12c.so; PRORFL32.dll and
// d12c.dll on Windows). Every function is looked up when the libraries are
// loaded; the rest of the program calls this class, never the loader.
// It holds no lock: the one-at-a-time rule belongs to its callers.
class EncoderLibrary {
  public:
    // Throws EncoderLoadError naming the missing file or function.
    static std::unique_ptr<EncoderLibrary> Load(const std::string& directory);
    ~EncoderLibrary();
    EncoderLibrary(const EncoderLibrary&) = delete;
    EncoderLibrary& operator=(const EncoderLibrary&) = delete;

    static const char* PrimaryFileName(); // "libPRORFL32.so"
    static const char* UsbFileName();     // "libd12c.so"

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

  private:
    EncoderLibrary() = default;
    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::string simulatorName_;
};

} // namespace keyvane
