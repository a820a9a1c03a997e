#pragma once

#include "encoder/EncoderBackend.h"

#include <memory>
#include <string>
#include <vector>

namespace keyvane {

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

#define KV_LIBRARY_FUNCTION(name, library, number, parameters, arguments) int name parameters;
    KV_ENCODER_FUNCTIONS(KV_LIBRARY_FUNCTION)
#undef KV_LIBRARY_FUNCTION

    // Set when the library is our simulated encoder (it exports
    // EncoderSimulatorName); empty for a real one.
    const std::string& SimulatorName() const { return simulatorName_; }
    // The Windows libraries in use through Wine, with their paths; empty
    // for Linux libraries.
    const std::string& ThroughWine() const { return throughWine_; }
    // What the operation log says at start-up about the libraries in use:
    // the Windows libraries through Wine and their sandbox (or the warning
    // that they have none), the simulated encoder. No secret is in them.
    std::vector<std::string> StartLines() const;

    // Where the binding's lines go from now on; empty: standard error.
    void SetReporter(EncoderReporter reporter);

  private:
    EncoderLibrary() = default;
    std::unique_ptr<EncoderBackend> backend_;
    std::string simulatorName_;
    std::string throughWine_;
    std::string sandbox_;
};

// The binding's lines on standard error, for a program without a log.
EncoderReporter StandardErrorReporter();

} // namespace keyvane
