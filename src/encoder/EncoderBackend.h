#pragma once

// The seam under the binding: what one implementation of the encoder
// functions offers (the libraries called in this process, or the maker's
// Windows libraries run under Wine), and what loading one takes.

#include "encoder/EncoderFunctions.h"

#include <chrono>
#include <functional>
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
    // bubblewrap, which runs the libraries in a box that holds nothing of
    // this program's files and no network; empty: there is none.
    std::string Sandbox = "/usr/bin/bwrap";
    // Where that box cannot be made, run them unboxed, with a warning,
    // instead of refusing them.
    bool WithoutSandbox = false;
    // The settings file that holds WithoutSandbox, for a refusal to name;
    // empty where there is none (guestcard keeps no settings).
    std::string SandboxSettingFile;
};

class EncoderBackend {
  public:
    virtual ~EncoderBackend() = default;
#define KV_BACKEND_FUNCTION(name, library, number, parameters, arguments)                          \
    virtual int name parameters = 0;
    KV_ENCODER_FUNCTIONS(KV_BACKEND_FUNCTION)
#undef KV_BACKEND_FUNCTION
    virtual void SetReporter(EncoderReporter) {}
};

} // namespace keyvane
