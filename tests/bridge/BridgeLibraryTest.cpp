// The binding with the simulated encoder built as Windows libraries, run
// under Wine in this process, against the same simulator built for Linux.

#include "common/AppPaths.h"
#include "encoder/EncoderLibrary.h"
#include "encoder/bridge/PeImage.h"
#include "encoder/simulator/SimulatorState.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/WineBridge.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Buffer = std::array<char, 81>;

Buffer Filled(char c) {
    Buffer b;
    b.fill(c);
    return b;
}

// The binding's lines, as a program's log would get them.
struct Lines {
    std::mutex Mutex;
    std::vector<std::string> All;

    EncoderReporter Reporter() {
        return [this](const std::string& line) {
            std::lock_guard lock(Mutex);
            All.push_back(line);
        };
    }
    bool Has(const std::string& part) {
        std::lock_guard lock(Mutex);
        return std::any_of(All.begin(), All.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
};

EncoderLoadOptions SharedPrefix() {
    EncoderLoadOptions options;
    options.WinePrefix = SharedWinePrefix();
    return options;
}

// Made first in every run (a ctest fixture), so that Wine's first start,
// which makes the prefix, is paid once; the other tests share the prefix.
TEST(WinePrefix, MadeOnFirstStartInItsOwnPlace) {
    const std::string arch = RunnableWindowsArch();
    if (arch.empty())
        GTEST_SKIP() << "no Wine that runs here for a Windows set of this build";
    TempDir dir, user;
    MakeProgramDirectory(dir.Path(), {}, WindowsSimulatorDir(arch));
    ::setenv("ENCODER_SIM_STATE", dir.File("encoder.state").c_str(), 1);
    // The user's own Wine set-up, which the binding must leave alone.
    ::setenv("HOME", user.Path().c_str(), 1);
    ::setenv("WINEPREFIX", user.File("own-prefix").c_str(), 1);
    fs::remove_all(SharedWinePrefix());

    Lines lines;
    const auto started = std::chrono::steady_clock::now();
    auto encoder = EncoderLibrary::Load(dir.Path(), SharedPrefix(), lines.Reporter());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("first_start_seconds", std::to_string(seconds));
    std::printf("first start with a new prefix: %.1f s\n", seconds);

    EXPECT_TRUE(lines.Has("正在创建Wine环境（首次启动，需要几秒钟）: " + SharedWinePrefix()));
    EXPECT_TRUE(lines.Has("Wine环境已创建"));
    EXPECT_TRUE(fs::exists(SharedWinePrefix() + "/.update-timestamp"));
    // No drive Z:, which would show the libraries the Linux root.
    EXPECT_FALSE(fs::is_symlink(SharedWinePrefix() + "/dosdevices/z:"));
    EXPECT_TRUE(fs::is_symlink(SharedWinePrefix() + "/dosdevices/c:"));
    EXPECT_EQ(encoder->IniUsbDevice(), 0);
    EXPECT_FALSE(fs::exists(user.File("own-prefix")));
    EXPECT_FALSE(fs::exists(user.File(".wine")));
    // Wine's server saved the prefix's registry before its box went.
    encoder.reset();
    EXPECT_TRUE(fs::exists(SharedWinePrefix() + "/system.reg"));
    EXPECT_TRUE(fs::exists(SharedWinePrefix() + "/user.reg"));
}

class BridgedSimulator : public ::testing::Test {
  protected:
    void SetUp() override {
        arch_ = RunnableWindowsArch();
        if (arch_.empty())
            GTEST_SKIP() << "no Wine that runs here for a Windows set of this build";
        statePath_ = dir_.File("encoder.state");
        ::setenv("ENCODER_SIM_STATE", statePath_.c_str(), 1);
        ::unsetenv("ENCODER_SIM_LATENCY_MS");
        MakeProgramDirectory(dir_.Path(), {}, WindowsSimulatorDir(arch_));
        Change([](sim::State& s) { s = sim::State{}; });
    }
    void TearDown() override { ::unsetenv("ENCODER_SIM_LATENCY_MS"); }

    std::unique_ptr<EncoderLibrary> Bridge(EncoderLoadOptions options = SharedPrefix()) {
        return EncoderLibrary::Load(dir_.Path(), options, lines_.Reporter());
    }
    std::unique_ptr<EncoderLibrary> Native() { return EncoderLibrary::Load(ProgramDirectory()); }

    sim::State State() const {
        sim::StateFile file(statePath_);
        return file.Get();
    }
    void Change(const std::function<void(sim::State&)>& change) const {
        sim::StateFile file(statePath_);
        change(file.Get());
        file.Save();
    }
    bool WaitUntilBusy() const {
        return Eventually([&] { return !State().Busy.empty(); });
    }

    std::string arch_;
    TempDir dir_;
    std::string statePath_;
    Lines lines_;
};

// What one call left: its result and every buffer it was given.
struct Outcome {
    int Result = 0;
    Buffer Main{};
    std::array<char, 13> IssueTime{};
    std::array<char, 11> CheckOut{};
    std::array<char, 9> Room{};
    sim::State After;
    bool operator==(const Outcome&) const = default;
};

using Call = std::function<int(EncoderLibrary&, Outcome&)>;

struct CallCase {
    const char* Name;
    Call Run;
};

const CallCase Calls[] = {
    {"IniUsb", [](EncoderLibrary& e, Outcome&) { return e.IniUsb(); }},
    {"IniUsbDevice", [](EncoderLibrary& e, Outcome&) { return e.IniUsbDevice(); }},
    {"ReadBianHaoID", [](EncoderLibrary& e, Outcome& o) { return e.ReadBianHaoID(o.Main.data()); }},
    {"Buzzer", [](EncoderLibrary& e, Outcome&) { return e.Buzzer(7, 9); }},
    {"RoomCard",
     [](EncoderLibrary& e, Outcome& o) {
         return e.RoomCard(0x12, 0x34, o.IssueTime.data(), 1, o.CheckOut.data(), o.Room.data(), 2,
                           o.Main.data());
     }},
    {"GetCardInfo",
     [](EncoderLibrary& e, Outcome& o) { return e.GetCardInfo(o.Main.data(), 0, 1); }},
};

const std::pair<const char*, std::function<void(sim::State&)>> States[] = {
    {"blank card", [](sim::State& s) { s.Card = sim::CardKind::Blank; }},
    {"guest card",
     [](sim::State& s) {
         s.Card = sim::CardKind::Text;
         s.CardText =
             sim::GuestCardText(0x12, 0x34, "240305140709", true, "2403071200", "01002003", 2);
     }},
    {"no card", [](sim::State& s) { s.Card = sim::CardKind::None; }},
    {"detached", [](sim::State& s) { s.Attached = false; }},
    {"failing write", [](sim::State& s) { s.FailNextWrite = true; }},
};

// Every function, on every kind of encoder state, answers through Wine
// exactly as the Linux build of the same simulator does, buffers byte for byte.
TEST_F(BridgedSimulator, AnswersAsTheLinuxLibrariesDo) {
    const auto bridge = Bridge();
    const auto native = Native();
    EXPECT_EQ(bridge->SimulatorName(), native->SimulatorName());
    EXPECT_NE(bridge->ThroughWine().find(dir_.File("PRORFL32.dll")), std::string::npos);
    EXPECT_TRUE(native->ThroughWine().empty());

    for (const auto& [stateName, setup] : States) {
        for (const CallCase& call : Calls) {
            SCOPED_TRACE(std::string(call.Name) + " on " + stateName);
            Outcome outcome[2];
            EncoderLibrary* library[2] = {native.get(), bridge.get()};
            for (int i = 0; i < 2; ++i) {
                Change([&](sim::State& s) {
                    s = sim::State{};
                    setup(s);
                });
                Outcome& o = outcome[i];
                o.Main = Filled('x');
                std::snprintf(o.IssueTime.data(), o.IssueTime.size(), "240305140709");
                std::snprintf(o.CheckOut.data(), o.CheckOut.size(), "2403071200");
                std::snprintf(o.Room.data(), o.Room.size(), "01002003");
                o.Result = call.Run(*library[i], o);
                o.After = State();
            }
            EXPECT_EQ(outcome[0], outcome[1]);
            EXPECT_EQ(outcome[1].After.Calls, 1);
            EXPECT_EQ(outcome[1].After.Overlaps, 0);
        }
    }
}

TEST_F(BridgedSimulator, CallsFromSeveralThreadsTakeTurns) {
    ::setenv("ENCODER_SIM_LATENCY_MS", "5", 1); // so that calls let each other in
    const auto bridge = Bridge();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                bridge->Buzzer(0, 0);
        });
    for (auto& t : threads)
        t.join();
    const sim::State s = State();
    EXPECT_EQ(s.Beeps, 40);
    EXPECT_EQ(s.Overlaps, 0);
    EXPECT_TRUE(s.Busy.empty());
}

// Linux and Windows callers share the one encoder, and a call of one
// that meets a call of the other is counted.
TEST_F(BridgedSimulator, OverlapsAcrossTheBridgeAreCounted) {
    ::setenv("ENCODER_SIM_LATENCY_MS", "1500", 1);
    const auto bridge = Bridge();
    const auto native = Native();

    std::thread windows([&] { bridge->Buzzer(0, 0); });
    ASSERT_TRUE(WaitUntilBusy());
    native->Buzzer(0, 0);
    windows.join();
    EXPECT_EQ(State().Overlaps, 1);

    std::thread linux([&] { native->Buzzer(0, 0); });
    ASSERT_TRUE(WaitUntilBusy());
    bridge->Buzzer(0, 0);
    linux.join();
    const sim::State s = State();
    EXPECT_EQ(s.Overlaps, 2);
    EXPECT_EQ(s.Beeps, 4);
    EXPECT_TRUE(s.Busy.empty());
}

TEST_F(BridgedSimulator, HostKilledMidCallFailsThatCallAndTheNextSucceeds) {
    ::setenv("ENCODER_SIM_LATENCY_MS", "60000", 1);
    const auto bridge = Bridge();
    ::unsetenv("ENCODER_SIM_LATENCY_MS"); // for the host that replaces it

    Buffer identity = Filled('x');
    int result = 0;
    std::thread call([&] { result = bridge->ReadBianHaoID(identity.data()); });
    const bool busy = WaitUntilBusy();
    const std::vector<pid_t> hosts = EncoderHostsOf(::getpid());
    ASSERT_EQ(hosts.size(), 1u);
    ::kill(hosts[0], SIGKILL);
    call.join();
    ASSERT_TRUE(busy);
    EXPECT_NE(result, 0);
    EXPECT_EQ(identity, Filled('x'));
    EXPECT_TRUE(lines_.Has("发卡器桥接程序在调用 ReadBianHaoID 时意外退出"));

    EXPECT_EQ(bridge->ReadBianHaoID(identity.data()), 0);
    EXPECT_EQ(std::string(identity.data()), "USBENC00010001");
    EXPECT_TRUE(lines_.Has("发卡器桥接程序已重新启动"));
    const sim::State s = State();
    EXPECT_EQ(s.Overlaps, 0); // the killed call no longer counts as running
    EXPECT_TRUE(s.Busy.empty());
}

// A host that a call restarts outlives that call's thread (a connection's,
// which ends with its request): the box dies with the thread that made it.
TEST_F(BridgedSimulator, HostStartedOnAThreadThatEndsServesOn) {
    ::setenv("ENCODER_SIM_LATENCY_MS", "60000", 1);
    const auto bridge = Bridge();
    ::unsetenv("ENCODER_SIM_LATENCY_MS"); // for the host that replaces it
    std::thread hung([&] { EXPECT_NE(bridge->Buzzer(0, 0), 0); });
    const bool busy = WaitUntilBusy();
    const std::vector<pid_t> first = EncoderHostsOf(::getpid());
    ASSERT_EQ(first.size(), 1u);
    ::kill(first[0], SIGKILL);
    hung.join();
    ASSERT_TRUE(busy);

    std::thread([&] { EXPECT_EQ(bridge->IniUsbDevice(), 0); }).join();
    EXPECT_TRUE(lines_.Has("发卡器桥接程序已重新启动"));
    const std::vector<pid_t> second = EncoderHostsOf(::getpid());
    ASSERT_EQ(second.size(), 1u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(bridge->IniUsbDevice(), 0);
    EXPECT_EQ(EncoderHostsOf(::getpid()), second);
}

TEST_F(BridgedSimulator, HungCallHitsTheTimeLimit) {
    ::setenv("ENCODER_SIM_LATENCY_MS", "60000", 1);
    EncoderLoadOptions options = SharedPrefix();
    // Also the limit of the next call, the first of a new host: on a busy
    // machine that can take more than a second.
    options.CallTimeout = 5000ms;
    const auto bridge = Bridge(options);
    ::unsetenv("ENCODER_SIM_LATENCY_MS");

    EXPECT_NE(bridge->IniUsbDevice(), 0);
    EXPECT_TRUE(lines_.Has("发卡器调用 IniUsbDevice 超过5000毫秒无应答"));
    EXPECT_TRUE(EncoderHostsOf(::getpid()).empty()); // the hung host is gone

    EXPECT_EQ(bridge->IniUsbDevice(), 0);
    EXPECT_EQ(EncoderHostsOf(::getpid()).size(), 1u);
}

// The host ends with its program, even while a call hangs in the library:
// in its box with the box, unboxed by watching the program's process.
TEST_F(BridgedSimulator, HostEndsWhenItsProgramIsKilled) {
    EncoderLoadOptions unboxed = SharedPrefix();
    unboxed.Sandbox.clear();
    unboxed.WithoutSandbox = true;
    for (const auto& [name, options] :
         {std::pair{"boxed", SharedPrefix()}, std::pair{"unboxed", unboxed}}) {
        SCOPED_TRACE(name);
        Change([](sim::State& s) { s = sim::State{}; });
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            ::setenv("ENCODER_SIM_LATENCY_MS", "60000", 1);
            const auto bridge = Bridge(options);
            const std::vector<pid_t> hosts = EncoderHostsOf(::getpid());
            const pid_t host = hosts.empty() ? -1 : hosts[0];
            if (::write(pipeFds[1], &host, sizeof host) != sizeof host)
                ::_exit(1);
            bridge->Buzzer(0, 0); // hangs in the library
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        pid_t host = -1;
        ASSERT_EQ(::read(pipeFds[0], &host, sizeof host), static_cast<ssize_t>(sizeof host));
        ::close(pipeFds[0]);
        ASSERT_GT(host, 0);
        ASSERT_TRUE(WaitUntilBusy());
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);

        // Well before the hung call's minute is up, after which any host
        // would read the end of its input.
        const bool ended = Eventually(
            [&] {
                std::ifstream stat("/proc/" + std::to_string(host) + "/stat");
                const std::string text((std::istreambuf_iterator<char>(stat)), {});
                return text.empty() || text.find(") Z") != std::string::npos;
            },
            30s);
        EXPECT_TRUE(ended) << "the host " << host << " outlived its program";
    }
}

// The maker's names are plain: no "_" before, no "@n" after, for either kind.
TEST(WindowsLibraries, ExportTheSixFunctionsUnderTheirPlainNames) {
    int built = 0;
    for (const auto& [arch, machine] :
         {std::pair{"i686", PeImage::MachineI386}, std::pair{"x86_64", PeImage::MachineAmd64}}) {
        const std::string dir = WindowsSimulatorDir(arch);
        if (!fs::exists(dir + "PRORFL32.dll"))
            continue;
        ++built;
        SCOPED_TRACE(arch);
        const PeImage primary = PeImage::Read(dir + "PRORFL32.dll");
        const PeImage usb = PeImage::Read(dir + "d12c.dll");
        EXPECT_EQ(primary.Machine, machine);
        EXPECT_EQ(usb.Machine, machine);
        std::vector<std::string> names = primary.Exports;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Buzzer", "EncoderSimulatorName", "GetCardInfo",
                                                   "IniUsbDevice", "ReadBianHaoID", "RoomCard"}));
        EXPECT_EQ(usb.Exports, std::vector<std::string>{"IniUsb"});
        const int bits = machine == PeImage::MachineI386 ? 32 : 64;
        EXPECT_EQ(PeImage::Read(ProgramDirectory() + "encoder-host" + std::to_string(bits) + ".exe")
                      .Machine,
                  machine);
    }
    EXPECT_GT(built, 0);
}

// Every real maker's set is 32-bit; where 32-bit Wine runs, it is driven
// end to end like the 64-bit one.
TEST(WindowsLibraries, ThirtyTwoBitSetRunsUnderWine) {
    if (!fs::exists(WindowsSimulatorDir("i686") + "PRORFL32.dll"))
        GTEST_SKIP() << "the 32-bit cross compiler is not installed";
    if (const std::string why = WineCannotRun(32); !why.empty())
        GTEST_SKIP() << "32-bit Wine cannot run on this machine (" << why
                     << "); only the 64-bit set is tested here";
    TempDir dir;
    MakeProgramDirectory(dir.Path(), {}, WindowsSimulatorDir("i686"));
    ::setenv("ENCODER_SIM_STATE", dir.File("encoder.state").c_str(), 1);
    const auto bridge = EncoderLibrary::Load(dir.Path(), SharedPrefix());
    EXPECT_EQ(bridge->IniUsbDevice(), 0);
    Buffer identity = Filled(' ');
    identity[80] = '\0';
    EXPECT_EQ(bridge->ReadBianHaoID(identity.data()), 0);
    EXPECT_EQ(std::string(identity.data()), "USBENC00010001");
    EXPECT_FALSE(bridge->SimulatorName().empty());
}

} // namespace
} // namespace keyvane::test
