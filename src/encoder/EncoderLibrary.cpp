#include "encoder/EncoderLibrary.h"

#include "common/AppPaths.h"

#include <dlfcn.h>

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

} // namespace

struct EncoderLibrary::Handles {
    LibraryHandle Usb;
    LibraryHandle Primary;
    decltype(&::IniUsb) IniUsb = nullptr;
    decltype(&::IniUsbDevice) IniUsbDevice = nullptr;
    decltype(&::ReadBianHaoID) ReadBianHaoID = nullptr;
    decltype(&::Buzzer) Buzzer = nullptr;
    decltype(&::RoomCard) RoomCard = nullptr;
    decltype(&::GetCardInfo) GetCardInfo = nullptr;
};

const char* EncoderLibrary::PrimaryFileName() {
    return "libPRORFL32.so";
}
const char* EncoderLibrary::UsbFileName() {
    return "libd12c.so";
}

std::unique_ptr<EncoderLibrary> EncoderLibrary::Load(const std::string& directory) {
    auto h = std::make_unique<Handles>();
    h->Usb = OpenLibrary(directory, UsbFileName());
    h->IniUsb = Lookup<decltype(h->IniUsb)>(h->Usb, UsbFileName(), "IniUsb");
    h->Primary = OpenLibrary(directory, PrimaryFileName());
    const char* primary = PrimaryFileName();
    h->IniUsbDevice = Lookup<decltype(h->IniUsbDevice)>(h->Primary, primary, "IniUsbDevice");
    h->ReadBianHaoID = Lookup<decltype(h->ReadBianHaoID)>(h->Primary, primary, "ReadBianHaoID");
    h->Buzzer = Lookup<decltype(h->Buzzer)>(h->Primary, primary, "Buzzer");
    h->RoomCard = Lookup<decltype(h->RoomCard)>(h->Primary, primary, "RoomCard");
    h->GetCardInfo = Lookup<decltype(h->GetCardInfo)>(h->Primary, primary, "GetCardInfo");

    std::unique_ptr<EncoderLibrary> library(new EncoderLibrary());
    // A real library does not have this function; ours says it is a simulator.
    ::dlerror();
    if (void* marker = ::dlsym(h->Primary.get(), "EncoderSimulatorName")) {
        const char* name = reinterpret_cast<decltype(&::EncoderSimulatorName)>(marker)();
        library->simulatorName_ = name && *name ? name : "encoder simulator";
    }
    library->handles_ = std::move(h);
    return library;
}

EncoderLibrary::~EncoderLibrary() = default;

int EncoderLibrary::IniUsb() {
    return handles_->IniUsb();
}
int EncoderLibrary::IniUsbDevice() {
    return handles_->IniUsbDevice();
}
int EncoderLibrary::ReadBianHaoID(char* identity81) {
    return handles_->ReadBianHaoID(identity81);
}
int EncoderLibrary::Buzzer(int hotelId, int customerNo) {
    return handles_->Buzzer(hotelId, customerNo);
}
int EncoderLibrary::RoomCard(int hotelId, int customerNo, char* issueTime13, unsigned char deadbolt,
                             char* checkOut11, char* room9, int constant2, char* result81) {
    return handles_->RoomCard(hotelId, customerNo, issueTime13, deadbolt, checkOut11, room9,
                              constant2, result81);
}
int EncoderLibrary::GetCardInfo(char* result81, int hotelId, int customerNo) {
    return handles_->GetCardInfo(result81, hotelId, customerNo);
}

} // namespace keyvane
