/*
 * Picks and opens the encoder functions for the rest of the program. Load first looks in the
 * directory for the maker's Windows libraries, matching names in any case. If either one is there,
 * both must be, and the calls go to a WineEncoder. Otherwise NativeEncoder opens the two Linux
 * libraries with dlopen and resolves every function in KV_ENCODER_FUNCTIONS up front, so a missing
 * one fails at load time rather than at its first call. EncoderLibrary then passes each call to
 * whichever backend it holds, and keeps the strings that StartLines reports.
 */
#include "encoder/EncoderLibrary.h"

#include "common/AppPaths.h"
#include "encoder/EncoderApi.h"
#include "encoder/bridge/WineEncoder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <optional>
#include <string_view>

namespace keyvane {
namespace {

// The deleter that lets the unique_ptr in OpenLibrary call dlclose on the handle. The function
// pointers taken from a library are only valid while its OpenLibrary lives.
struct LibraryCloser {
    void operator()(void* handle) const { ::dlclose(handle); }
};

// One of the two libraries, open.
struct OpenLibrary {
    OpenLibrary(const std::string& directory, const char* fileName);
    std::unique_ptr<void, LibraryCloser> Handle;
    const char* FileName;
};

// RTLD_NOW makes a library with an unresolved dependency fail here, not at its first call.
// RTLD_LOCAL keeps its symbols from being used to resolve a later library.
OpenLibrary::OpenLibrary(const std::string& directory, const char* fileName)
    : FileName(fileName) {
    const std::string path = WithTrailingSeparator(directory) + fileName;
    Handle.reset(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!Handle) {
        const char* why = ::dlerror(); // names the path and the reason
        throw EncoderLoadError("The encoder library " + std::string(fileName) +
                               " cannot be loaded: " + (why ? why : path));
    }
}

// Fn is the pointer type of the matching global declaration. A null symbol counts as missing and
// throws with the function and file names. The earlier dlerror call only clears any stale error.
template <class Fn> Fn Lookup(const OpenLibrary& library, const char* name) {
    ::dlerror();
    void* symbol = ::dlsym(library.Handle.get(), name);
    if (!symbol)
        throw EncoderLoadError("The function " + std::string(name) +
                               " is missing from the encoder library " + library.FileName);
    return reinterpret_cast<Fn>(symbol);
}

// The libraries of this machine's own kind, called directly.
class NativeEncoder final : public EncoderBackend {
  public:
    explicit NativeEncoder(const std::string& directory);
    const std::string& SimulatorName() const { return simulatorName_; }

// Each override calls the pointer that the constructor resolved. For example, Buzzer(hotelId,
// customerNo) becomes return Buzzer_(hotelId, customerNo).
#define KV_FORWARD(name, library, number, parameters, arguments)                                   \
    int name parameters override { return name##_ arguments; }
    KV_ENCODER_FUNCTIONS(KV_FORWARD)
#undef KV_FORWARD

  private:
    // Each library is opened when the first of its functions is looked up,
    // in the list's order, so the first thing missing is the one named.
    std::optional<OpenLibrary> Usb, Primary;
// Each pointer's type comes from EncoderApi.h, so a parameter list that differs from the
// declaration does not compile.
#define KV_POINTER(name, library, number, parameters, arguments) decltype(&::name) name##_ = nullptr;
    KV_ENCODER_FUNCTIONS(KV_POINTER)
#undef KV_POINTER
    std::string simulatorName_;
};

NativeEncoder::NativeEncoder(const std::string& directory) {
// The library macro argument is the member Usb or Primary, and library##FileName picks UsbFileName
// or PrimaryFileName. IniUsb comes first in the list, so libd12c.so is opened and checked before
// libPRORFL32.so.
#define KV_LOOKUP(name, library, number, parameters, arguments)                                    \
    if (!library)                                                                                  \
        library.emplace(directory, EncoderLibrary::library##FileName());                           \
    name##_ = Lookup<decltype(name##_)>(*library, #name);
    KV_ENCODER_FUNCTIONS(KV_LOOKUP)
#undef KV_LOOKUP
    // A real library does not have this function; ours says it is a simulator.
    ::dlerror();
    // Primary is always open here, since the list holds Primary functions. Only the primary
    // library is asked for the marker. If it is missing, simulatorName_ stays empty; if it returns
    // a null or empty name, the name becomes "encoder simulator".
    if (void* marker = ::dlsym(Primary->Handle.get(), "EncoderSimulatorName")) {
        const char* name = reinterpret_cast<decltype(&::EncoderSimulatorName)>(marker)();
        simulatorName_ = name && *name ? name : "encoder simulator";
    }
}

// The file in `directory` whose name is `name` in any case, as Windows
// would find it; empty when there is none.
std::string FindIgnoringCase(const std::string& directory, std::string_view name) {
    // With an error_code, a missing or unreadable directory ends the loop at once and yields an
    // empty result instead of throwing.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        const std::string found = entry.path().filename().string();
        // Compares byte by byte after tolower, so "prorfl32.DLL" matches "PRORFL32.dll". If
        // several names differ only in case, the first in directory order wins.
        if (found.size() == name.size() &&
            std::equal(found.begin(), found.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return entry.path().string();
    }
    return {};
}

} // namespace

const char* EncoderLibrary::PrimaryFileName() {
    return "libPRORFL32.so";
}
const char* EncoderLibrary::UsbFileName() {
    return "libd12c.so";
}
const char* EncoderLibrary::WindowsPrimaryFileName() {
    return "PRORFL32.dll";
}
const char* EncoderLibrary::WindowsUsbFileName() {
    return "d12c.dll";
}

std::unique_ptr<EncoderLibrary> EncoderLibrary::Load(const std::string& directory,
                                                     const EncoderLoadOptions& options,
                                                     EncoderReporter reporter) {
    const std::string dir = WithTrailingSeparator(directory);
    std::unique_ptr<EncoderLibrary> library(new EncoderLibrary());
    const std::string primaryDll = FindIgnoringCase(dir, WindowsPrimaryFileName());
    const std::string usbDll = FindIgnoringCase(dir, WindowsUsbFileName());
    // Finding either Windows library commits to Wine: the Linux libraries beside it are never
    // tried, even when the second library is missing.
    if (!primaryDll.empty() || !usbDll.empty()) {
        // The maker's own libraries win over any Linux ones beside them.
        if (primaryDll.empty() || usbDll.empty())
            throw EncoderLoadError(
                "The encoder library " +
                std::string(primaryDll.empty() ? WindowsPrimaryFileName() : WindowsUsbFileName()) +
                " is missing from " + dir + ": copy both of the lock maker's libraries, " +
                WindowsPrimaryFileName() + " and " + WindowsUsbFileName() +
                ", beside the programs");
        // WineEncoder gets both paths in the case they were found. Without a reporter, its lines
        // go to standard error.
        auto wine = std::make_unique<WineEncoder>(dir, primaryDll, usbDll, options,
                                                  reporter ? reporter : StandardErrorReporter());
        // These are read before the move below, which empties wine.
        library->simulatorName_ = wine->SimulatorName();
        library->throughWine_ = wine->Libraries();
        library->sandbox_ = wine->SandboxLine();
        library->backend_ = std::move(wine);
        return library;
    }
    // The native path takes neither options nor reporter; those apply only to Wine.
    auto native = std::make_unique<NativeEncoder>(dir);
    library->simulatorName_ = native->SimulatorName();
    library->backend_ = std::move(native);
    return library;
}

EncoderLibrary::~EncoderLibrary() = default;

// An empty reporter means standard error. NativeEncoder keeps the base no-op, so this only changes
// anything for the Wine backend.
void EncoderLibrary::SetReporter(EncoderReporter reporter) {
    backend_->SetReporter(reporter ? std::move(reporter) : StandardErrorReporter());
}

// Every public encoder function passes its arguments on unchanged to the backend chosen in Load.
#define KV_DEFINE(name, library, number, parameters, arguments)                                    \
    int EncoderLibrary::name parameters { return backend_->name arguments; }
KV_ENCODER_FUNCTIONS(KV_DEFINE)
#undef KV_DEFINE

std::vector<std::string> EncoderLibrary::StartLines() const {
    // The order is the Wine libraries, then the sandbox line, then the simulator name, each only
    // when set. A real native library gives an empty vector.
    std::vector<std::string> lines;
    if (!throughWine_.empty())
        lines.push_back("发卡器库经Wine使用: " + throughWine_);
    if (!sandbox_.empty())
        lines.push_back(sandbox_);
    if (!simulatorName_.empty())
        lines.push_back("发卡器为模拟器: " + simulatorName_);
    return lines;
}

// Each line is printed with its own newline added.
EncoderReporter StandardErrorReporter() {
    return [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

} // namespace keyvane
