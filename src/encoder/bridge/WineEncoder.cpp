/*
 * Loads the maker's two Windows encoder libraries and runs them through a Windows host program
 * under Wine. The constructor reads both library headers and requires them to share one machine
 * type, which picks 32 or 64 bits. It then checks every function listed by KV_ENCODER_FUNCTIONS
 * against its library's exports, finds the host program and a Wine loader, settles the sandbox and
 * starts the host. Each encoder method fills a KvCall and passes it through Call, which serialises
 * calls on mutex_. Call restarts a missing host, and after a timeout or a dead host it drops that
 * host and returns BridgeFailure.
 */
#include "encoder/bridge/WineEncoder.h"

#include "common/AppPaths.h"
#include "encoder/bridge/PeImage.h"
#include "encoder/bridge/WineSandbox.h"
#include "encoder/simulator/SimulatorStatePath.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string_view>

namespace keyvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shown when 32-bit Wine is not found, and appended to the error when a 32-bit host cannot start.
constexpr const char* Install32 =
    "dpkg --add-architecture i386 && apt-get update && apt-get install wine wine32:i386";
constexpr const char* Install64 = "apt-get install wine wine64";

// Making a prefix runs Wine's whole first boot; starting a host in a made
// one takes a second or so.
constexpr auto FirstStartLimit = 300s;
// StartHost uses the larger of this limit and options_.CallTimeout, so a 90-second call timeout
// also gives a host in a made prefix 90 seconds.
constexpr auto StartLimit = 60s;

// access(X_OK) also passes for a searchable directory, so directories are refused separately; an
// empty path is refused before any system call.
bool Executable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0 && !fs::is_directory(path);
}

// Wine installs one loader for 32-bit and one for 64-bit Windows programs.
std::string FindLoader(int bits) {
    // The distribution's path is tried before /opt; an empty result makes the constructor throw
    // with an install command.
    const std::vector<std::string> candidates =
        bits == 32
            ? std::vector<std::string>{"/usr/lib/wine/wine", "/opt/wine-stable/bin/wine"}
            : std::vector<std::string>{"/usr/lib/wine/wine64", "/opt/wine-stable/bin/wine64"};
    for (const std::string& path : candidates)
        if (Executable(path))
            return path;
    return {};
}

// A plain linear search by exact name; a missing export fails the whole load.
void CheckExport(const PeImage& image, const std::string& file, const char* name) {
    if (std::find(image.Exports.begin(), image.Exports.end(), name) == image.Exports.end())
        throw EncoderLoadError("The function " + std::string(name) +
                               " is missing from the encoder library " + file);
}

// Any exception from PeImage::Read becomes an EncoderLoadError that names only the file, not its
// folder.
PeImage ReadLibrary(const std::string& path) {
    try {
        return PeImage::Read(path);
    } catch (const std::exception& e) {
        throw EncoderLoadError("The encoder library " + fs::path(path).filename().string() +
                               " cannot be loaded: " + e.what());
    }
}

// KV_ENCODER_FUNCTIONS expands to one comparison per function; a number not in the list gives "?",
// which is used only in report lines.
const char* FunctionName(std::uint32_t function) {
#define KV_NAME(name, library, number, parameters, arguments)                                      \
    if (function == number)                                                                        \
        return #name;
    KV_ENCODER_FUNCTIONS(KV_NAME)
#undef KV_NAME
    return "?";
}

// KvCall is value-initialised, so Nulls and every unused field start at zero and the only Nulls
// flags set are the ones Take adds.
KvCall NewCall(KvBridgeFunction function) {
    KvCall call{};
    call.Magic = KV_BRIDGE_MAGIC;
    call.Function = function;
    return call;
}

// Copies the whole field, N bytes, so a caller's buffer must be at least that long; a null pointer
// leaves the field zeroed and sets its flag in `nulls`.
template <std::size_t N>
void Take(char (&into)[N], const char* from, std::uint32_t& nulls, std::uint32_t flag) {
    if (from)
        std::memcpy(into, from, N);
    else
        nulls |= flag;
}

// Writes the whole reply field back only where the caller gave a buffer.
template <std::size_t N> void GiveBack(char* to, const char (&from)[N]) {
    if (to)
        std::memcpy(to, from, N);
}

} // namespace

WineEncoder::WineEncoder(const std::string& directory, const std::string& primaryDll,
                         const std::string& usbDll, const EncoderLoadOptions& options,
                         EncoderReporter reporter)
    : options_(options), reporter_(std::move(reporter)) {
    const std::string primaryName = fs::path(primaryDll).filename().string();
    const std::string usbName = fs::path(usbDll).filename().string();
    // The USB library is read first, so when both are unreadable the error names it.
    const PeImage usb = ReadLibrary(usbDll);
    const PeImage primary = ReadLibrary(primaryDll);
    if (usb.Machine != primary.Machine)
        throw EncoderLoadError("The encoder libraries " + primaryName + " and " + usbName +
                               " are built for different kinds of Windows");
    int bits = 0;
    if (primary.Machine == PeImage::MachineI386)
        bits = 32;
    else if (primary.Machine == PeImage::MachineAmd64)
        bits = 64;
    else
        throw EncoderLoadError("The encoder library " + primaryName +
                               " is built for a machine that Wine cannot run here");
    // The locals are named Usb and Primary so that each `library` token of KV_ENCODER_FUNCTIONS
    // resolves to one of them and its export list.
    const struct {
        const PeImage& Image;
        const std::string& Name;
    } Usb{usb, usbName}, Primary{primary, primaryName};
#define KV_CHECK_EXPORT(name, library, number, parameters, arguments)                              \
    CheckExport(library.Image, library.Name, #name);
    KV_ENCODER_FUNCTIONS(KV_CHECK_EXPORT)
#undef KV_CHECK_EXPORT

    const std::string hostName = "encoder-host" + std::to_string(bits) + ".exe";
    // The directory is joined without a separator, so it must end with one.
    launch_.Host = directory + hostName;
    if (!fs::is_regular_file(launch_.Host))
        throw EncoderLoadError("The encoder host " + hostName + " is missing from " + directory +
                               ": it comes with the programs; install them again");
    const char* install = bits == 32 ? Install32 : Install64;
    // A loader set in the options replaces the search: if it cannot be run, load fails and the
    // usual paths are not tried.
    if (!options_.WineLoader.empty()) {
        if (!Executable(options_.WineLoader))
            throw EncoderLoadError("Wine is missing: the Wine loader " + options_.WineLoader +
                                   " set in Option.ini cannot be run");
        launch_.Loader = options_.WineLoader;
    } else {
        launch_.Loader = FindLoader(bits);
        if (launch_.Loader.empty())
            throw EncoderLoadError("Wine for " + std::to_string(bits) +
                                   "-bit Windows is missing, and the encoder libraries " +
                                   primaryName + " and " + usbName +
                                   " need it; install it with: " + install);
    }
    launch_.LibraryFolder = directory;
    if (options_.WinePrefix.empty())
        throw EncoderLoadError("No Wine prefix was given for the encoder libraries " + primaryName +
                               " and " + usbName);
    launch_.Prefix = options_.WinePrefix;
    launch_.ShowWineOutput = options_.ShowWineOutput;
    // For example "a.dll, b.dll (32-bit, /usr/lib/wine/wine)".
    libraries_ =
        primaryDll + ", " + usbDll + " (" + std::to_string(bits) + "-bit, " + launch_.Loader + ")";
    // Our simulated encoder keeps its card in a file, its device: the box shows it.
    if (std::find(primary.Exports.begin(), primary.Exports.end(), "EncoderSimulatorName") !=
        primary.Exports.end())
        launch_.SimulatorState = sim::LinuxStatePath();
    // Must come before StartHost, since it sets launch_.Sandbox, which decides how the host is
    // started.
    ChooseSandbox(primaryName + " and " + usbName);

    try {
        // Only WineHostError is rewrapped; an EncoderLoadError from a host that answered but was
        // not ready passes through unchanged.
        StartHost();
    } catch (const WineHostError& e) {
        throw EncoderLoadError(
            "The encoder libraries cannot be run under Wine: " + std::string(e.what()) +
            (bits == 32 ? std::string("; 32-bit Wine needs: ") + Install32 : std::string()));
    }
    simulatorName_ = host_->Hello().Text;
}

WineEncoder::~WineEncoder() = default;

// A separate mutex lets Call report while holding mutex_, and lets SetReporter swap the callback
// from another thread.
void WineEncoder::Report(const std::string& line) {
    std::lock_guard lock(reporterMutex_);
    if (reporter_)
        reporter_(line);
}

void WineEncoder::SetReporter(EncoderReporter reporter) {
    std::lock_guard lock(reporterMutex_);
    reporter_ = std::move(reporter);
}

// Takes mutex_, so it waits for any call in progress.
pid_t WineEncoder::HostPid() {
    std::lock_guard lock(mutex_);
    return host_ ? host_->Pid() : -1;
}

void WineEncoder::ChooseSandbox(const std::string& names) {
    launch_.Sandbox = options_.Sandbox;
    // The prefix must exist before the probe below, because Problem runs bubblewrap with the
    // prefix bound.
    WineSandbox::PreparePrefix(launch_.Prefix);
    if (!launch_.SimulatorState.empty()) {
        // A bind needs the file there; the simulator would make it at its first call.
        const int fd = ::open(launch_.SimulatorState.c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    // An empty reason means a trial box ran /usr/bin/true successfully.
    const std::string why = WineSandbox::Problem(launch_);
    if (why.empty()) {
        sandboxLine_ = "发卡器库在沙箱中运行（bubblewrap）：没有网络，只看得到Wine环境 " +
                       launch_.Prefix + "、库目录 " + launch_.LibraryFolder + " 和发卡器设备";
        return;
    }
    // Unboxed, the maker's closed code reads what this program reads.
    if (!options_.WithoutSandbox)
        throw EncoderLoadError(
            "The encoder libraries " + names + " cannot be run in their sandbox: " + why +
            ". Unboxed they could read every file that this program reads (its settings, logs "
            "and records, a database password) and reach the network" +
            (options_.SandboxSettingFile.empty()
                 ? std::string("; this program runs them in their sandbox only")
                 : "; to run them so all the same, set WineWithoutSandbox=1 under "
                   "[DoorlockOption] in " +
                       options_.SandboxSettingFile));
    // An empty Sandbox makes WineHost start the host unboxed, with the user's environment.
    launch_.Sandbox.clear();
    sandboxLine_ = "警告：发卡器库没有在沙箱中运行（WineWithoutSandbox=1）：" + why +
                   "；厂商的库能读取本程序能读取的所有文件，也能连接网络";
    Report(sandboxLine_);
}

void WineEncoder::StartHost() {
    // Wine's first boot leaves this file when it has made the prefix.
    std::error_code ec;
    // The error_code form counts an unreadable prefix as not made, which gives the longer
    // first-start limit.
    const bool made = fs::exists(fs::path(launch_.Prefix) / ".update-timestamp", ec);
    if (!made) {
        Report("正在创建Wine环境（首次启动，需要几秒钟）: " + launch_.Prefix);
        fs::create_directories(fs::path(launch_.Prefix).parent_path(), ec);
    }
    const auto startedAt = std::chrono::steady_clock::now();
    const auto limit = std::max<std::chrono::milliseconds>(made ? StartLimit : FirstStartLimit,
                                                           options_.CallTimeout);
    // Started on the launcher, whose end is the box's end.
    std::packaged_task<std::unique_ptr<WineHost>()> start(
        [&] { return std::make_unique<WineHost>(launch_, limit); });
    std::future<std::unique_ptr<WineHost>> started = start.get_future();
    // If TryRun refuses the job, the task never runs and the load or restart fails as a busy
    // launcher.
    if (!launcher_.TryRun(0, [&start] {
            start();
            return std::function<void()>();
        }))
        throw WineHostError("the encoder host's launcher is busy");
    // Rethrows any WineHostError thrown while the host started.
    auto host = started.get();
    if (!made) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
        char took[32];
        std::snprintf(took, sizeof took, "%.1f", seconds);
        Report("Wine环境已创建，用时" + std::string(took) + "秒: " + launch_.Prefix);
    }
    // The host is not yet stored, so a host that is not ready is destroyed when this throws, and
    // host_ stays as it was.
    if (host->Hello().Status != KV_READY)
        throw EncoderLoadError(host->Hello().Text);
    host_ = std::move(host);
}

int WineEncoder::Call(KvCall& call, char* buffer, char* issueTime, char* checkOut, char* room) {
    // Filled before the lock, into the caller's own KvCall.
    Take(call.Buffer, buffer, call.Nulls, KV_NULL_BUFFER);
    Take(call.IssueTime, issueTime, call.Nulls, KV_NULL_ISSUE_TIME);
    Take(call.CheckOut, checkOut, call.Nulls, KV_NULL_CHECK_OUT);
    Take(call.Room, room, call.Nulls, KV_NULL_ROOM);
    const char* name = FunctionName(call.Function);

    // Held across restart and exchange, so calls take turns and none sees host_ being replaced.
    std::lock_guard lock(mutex_);
    if (!host_) {
        try {
            StartHost();
            Report("发卡器桥接程序已重新启动");
        } catch (const std::exception& e) {
            Report("发卡器桥接程序无法启动，" + std::string(name) + " 调用失败: " + e.what());
            // host_ stays null, so the next call tries another start.
            return BridgeFailure;
        }
    }
    KvReply reply{};
    switch (host_->Exchange(call, reply, options_.CallTimeout)) {
    case WineHost::Outcome::Answered:
        // The caller's buffers change only on an answer whose magic and function matched.
        GiveBack(buffer, reply.Buffer);
        GiveBack(issueTime, reply.IssueTime);
        GiveBack(checkOut, reply.CheckOut);
        GiveBack(room, reply.Room);
        return reply.Result;
    case WineHost::Outcome::TimedOut:
        Report("发卡器调用 " + std::string(name) + " 超过" +
               std::to_string(options_.CallTimeout.count()) +
               "毫秒无应答，已结束桥接程序，下次调用时重新启动");
        break;
    case WineHost::Outcome::Died:
        Report("发卡器桥接程序在调用 " + std::string(name) + " 时意外退出，下次调用时重新启动");
        break;
    }
    // Exchange has already killed the process; resetting here makes the next call start a new
    // host.
    host_.reset();
    return BridgeFailure;
}

int WineEncoder::IniUsb() {
    KvCall call = NewCall(KV_CALL_IniUsb);
    return Call(call, nullptr, nullptr, nullptr, nullptr);
}

int WineEncoder::IniUsbDevice() {
    KvCall call = NewCall(KV_CALL_IniUsbDevice);
    return Call(call, nullptr, nullptr, nullptr, nullptr);
}

int WineEncoder::ReadBianHaoID(char* identity81) {
    KvCall call = NewCall(KV_CALL_ReadBianHaoID);
    return Call(call, identity81, nullptr, nullptr, nullptr);
}

int WineEncoder::Buzzer(int hotelId, int customerNo) {
    KvCall call = NewCall(KV_CALL_Buzzer);
    call.HotelId = hotelId;
    call.CustomerNo = customerNo;
    return Call(call, nullptr, nullptr, nullptr, nullptr);
}

int WineEncoder::RoomCard(int hotelId, int customerNo, char* issueTime13, unsigned char deadbolt,
                          char* checkOut11, char* room9, int constant2, char* result81) {
    KvCall call = NewCall(KV_CALL_RoomCard);
    call.HotelId = hotelId;
    call.CustomerNo = customerNo;
    call.Deadbolt = deadbolt;
    call.Constant2 = constant2;
    // The `result81` output travels in the Buffer slot, and the other three strings go in their
    // own fields.
    return Call(call, result81, issueTime13, checkOut11, room9);
}

int WineEncoder::GetCardInfo(char* result81, int hotelId, int customerNo) {
    KvCall call = NewCall(KV_CALL_GetCardInfo);
    call.HotelId = hotelId;
    call.CustomerNo = customerNo;
    return Call(call, result81, nullptr, nullptr, nullptr);
}

} // namespace keyvane
