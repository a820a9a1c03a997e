#include "encoder/EncoderLibrary.h"

#include "common/AppPaths.h"
#include "encoder/bridge/WineEncoder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <string_view>

namespace keyvane {
namespace {

struct LibraryCloser {
    void operator()(void* handle) const { ::dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

LibraryHandle OpenLibrary(const std::string& directory, const char* fileName) {
    const std::string path = WithTrailingSeparator(directory) + fileName;
    LibraryHandle handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        const char* why = ::dlerror(); // names the path and the reason
        throw EncoderLoadError("The encoder library " + std::string(fileName) +
                               " cannot be loaded: " + (why ? why : path));
    }
    return handle;
}

template <class Fn>
Fn Lookup(const LibraryHandle& library, const char* fileName, const char* name) {
    ::dlerror();
    void* symbol = ::dlsym(library.get(), name);
    if (!symbol)
        throw EncoderLoadError("The function " + std::string(name) +
                               " is missing from the encoder library " + fileName);
    return reinterpret_cast<Fn>(symbol);
}

// The libraries of this machine's own kind, called directly.
class NativeEncoder final : public EncoderBackend {
  public:
    explicit NativeEncoder(const std::string& directory);
    const std::string& SimulatorName() const { return simulatorName_; }

    int IniUsb() override { return iniUsb_(); }
    int IniUsbDevice() override { return iniUsbDevice_(); }
    int ReadBianHaoID(char* identity81) override { return readBianHaoID_(identity81); }
    int Buzzer(int hotelId, int customerNo) override { return buzzer_(hotelId, customerNo); }
    int RoomCard(int hotelId, int customerNo, char* issueTime13, unsigned char deadbolt,
                 char* checkOut11, char* room9, int constant2, char* result81) override {
        return roomCard_(hotelId, customerNo, issueTime13, deadbolt, checkOut11, room9, constant2,
                         result81);
    }
    int GetCardInfo(char* result81, int hotelId, int customerNo) override {
        return getCardInfo_(result81, hotelId, customerNo);
    }

  private:
    LibraryHandle usb_;
    LibraryHandle primary_;
    decltype(&::IniUsb) iniUsb_ = nullptr;
    decltype(&::IniUsbDevice) iniUsbDevice_ = nullptr;
    decltype(&::ReadBianHaoID) readBianHaoID_ = nullptr;
    decltype(&::Buzzer) buzzer_ = nullptr;
    decltype(&::RoomCard) roomCard_ = nullptr;
    decltype(&::GetCardInfo) getCardInfo_ = nullptr;
    std::string simulatorName_;
};

NativeEncoder::NativeEncoder(const std::string& directory) {
    const char* usb = EncoderLibrary::UsbFileName();
    const char* primary = EncoderLibrary::PrimaryFileName();
    usb_ = OpenLibrary(directory, usb);
    iniUsb_ = Lookup<decltype(iniUsb_)>(usb_, usb, "IniUsb");
    primary_ = OpenLibrary(directory, primary);
    iniUsbDevice_ = Lookup<decltype(iniUsbDevice_)>(primary_, primary, "IniUsbDevice");
    readBianHaoID_ = Lookup<decltype(readBianHaoID_)>(primary_, primary, "ReadBianHaoID");
    buzzer_ = Lookup<decltype(buzzer_)>(primary_, primary, "Buzzer");
    roomCard_ = Lookup<decltype(roomCard_)>(primary_, primary, "RoomCard");
    getCardInfo_ = Lookup<decltype(getCardInfo_)>(primary_, primary, "GetCardInfo");
    // A real library does not have this function; ours says it is a simulator.
    ::dlerror();
    if (void* marker = ::dlsym(primary_.get(), "EncoderSimulatorName")) {
        const char* name = reinterpret_cast<decltype(&::EncoderSimulatorName)>(marker)();
        simulatorName_ = name && *name ? name : "encoder simulator";
    }
}

// The file in `directory` whose name is `name` in any case, as Windows
// would find it; empty when there is none.
std::string FindIgnoringCase(const std::string& directory, std::string_view name) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        const std::string found = entry.path().filename().string();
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
    if (!primaryDll.empty() || !usbDll.empty()) {
        // The maker's own libraries win over any Linux ones beside them.
        if (primaryDll.empty() || usbDll.empty())
            throw EncoderLoadError(
                "The encoder library " +
                std::string(primaryDll.empty() ? WindowsPrimaryFileName() : WindowsUsbFileName()) +
                " is missing from " + dir + ": copy both of the lock maker's libraries, " +
                WindowsPrimaryFileName() + " and " + WindowsUsbFileName() +
                ", beside the programs");
        auto wine = std::make_unique<WineEncoder>(dir, primaryDll, usbDll, options,
                                                  reporter ? reporter : StandardErrorReporter());
        library->simulatorName_ = wine->SimulatorName();
        library->throughWine_ = wine->Libraries();
        library->backend_ = std::move(wine);
        return library;
    }
    auto native = std::make_unique<NativeEncoder>(dir);
    library->simulatorName_ = native->SimulatorName();
    library->backend_ = std::move(native);
    return library;
}

EncoderLibrary::~EncoderLibrary() = default;

void EncoderLibrary::SetReporter(EncoderReporter reporter) {
    backend_->SetReporter(reporter ? std::move(reporter) : StandardErrorReporter());
}

int EncoderLibrary::IniUsb() {
    return backend_->IniUsb();
}
int EncoderLibrary::IniUsbDevice() {
    return backend_->IniUsbDevice();
}
int EncoderLibrary::ReadBianHaoID(char* identity81) {
    return backend_->ReadBianHaoID(identity81);
}
int EncoderLibrary::Buzzer(int hotelId, int customerNo) {
    return backend_->Buzzer(hotelId, customerNo);
}
int EncoderLibrary::RoomCard(int hotelId, int customerNo, char* issueTime13, unsigned char deadbolt,
                             char* checkOut11, char* room9, int constant2, char* result81) {
    return backend_->RoomCard(hotelId, customerNo, issueTime13, deadbolt, checkOut11, room9,
                              constant2, result81);
}
int EncoderLibrary::GetCardInfo(char* result81, int hotelId, int customerNo) {
    return backend_->GetCardInfo(result81, hotelId, customerNo);
}

EncoderReporter StandardErrorReporter() {
    return [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

} // namespace keyvane
