// The maker's libraries in their box: what they can and cannot reach, the
// prefix's drives, and the refusal where no box can be made.

#include "common/AppPaths.h"
#include "encoder/EncoderLibrary.h"
#include "encoder/bridge/WineHost.h"
#include "encoder/bridge/WineSandbox.h"
#include "support/TempDir.h"
#include "support/WineBridge.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;

// A TCP port of this machine that takes connections, for as long as it lives.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size))
            throw std::runtime_error("no listening socket");
        port_ = ntohs(at.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int Port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

struct Lines {
    std::mutex Mutex;
    std::vector<std::string> All;
    EncoderReporter Reporter() {
        return [this](const std::string& line) {
            std::lock_guard lock(Mutex);
            All.push_back(line);
        };
    }
};

EncoderLoadOptions Options() {
    EncoderLoadOptions options;
    options.WinePrefix = SharedWinePrefix();
    return options;
}

std::string Pry(EncoderLibrary& library, const std::string& path, int port) {
    std::array<char, 81> buffer{};
    path.copy(buffer.data(), 80);
    library.GetCardInfo(buffer.data(), port, 0);
    return std::string(buffer.data());
}

class BridgeSandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        arch_ = RunnableWindowsArch();
        if (arch_.empty())
            GTEST_SKIP() << "no Wine that runs here for a Windows set of this build";
        MakeProgramDirectory(program_.Path(), {}, WindowsStubDir(arch_, "prying"));
        // What the service's home holds and the libraries must never see.
        WriteFile(home_.File("Option.ini"), "[SysOption]\r\nPassword=kestra\r\n");
        ::setenv("KEYVANE_TEST_SECRET", "PGPASSWORD", 1);
    }
    void TearDown() override { ::unsetenv("KEYVANE_TEST_SECRET"); }

    std::string arch_;
    TempDir program_, home_;
    Listener listener_;
};

// Boxed, the library reads no file of the service's home by any name that
// Wine knows, connects to nothing on this machine and gets none of the
// program's environment; unboxed, the same library does all three.
TEST_F(BridgeSandbox, TheLibrariesReachNoFileOfTheServiceNorTheNetwork) {
    // The service's home, and a file beside the prefix, outside /tmp.
    const std::string secret = home_.File("Option.ini");
    const std::string beside = (fs::path(SharedWinePrefix()).lexically_normal().parent_path() /
                                ("planted-" + std::to_string(::getpid())))
                                   .string();
    WriteFile(beside, "RecordStore=postgresql://keyvane:secret@db/keyvane\r\n");
    const struct Removed {
        std::string Path;
        ~Removed() { fs::remove(Path); }
    } removed{beside};
    ASSERT_LT(secret.size(), 80u);
    ASSERT_LT(beside.size(), 80u);
    {
        const auto boxed = EncoderLibrary::Load(program_.Path(), Options());
        EXPECT_EQ(Pry(*boxed, secret, listener_.Port()), "file:Z:0 unix:0 net:0 env:0");
        EXPECT_EQ(Pry(*boxed, beside, listener_.Port()), "file:Z:0 unix:0 net:0 env:0");
        const std::vector<std::string> lines = boxed->StartLines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("发卡器库在沙箱中运行（bubblewrap）：没有网络");
        })) << ::testing::PrintToString(lines);
    }
    EncoderLoadOptions unboxed = Options();
    unboxed.Sandbox.clear();
    unboxed.WithoutSandbox = true;
    Lines said;
    const auto open = EncoderLibrary::Load(program_.Path(), unboxed, said.Reporter());
    // Drive Z: is gone from the prefix even so; Wine's own names still lead out.
    EXPECT_EQ(Pry(*open, secret, listener_.Port()), "file:Z:0 unix:1 net:1 env:1");
    EXPECT_EQ(Pry(*open, beside, listener_.Port()), "file:Z:0 unix:1 net:1 env:1");
    ASSERT_EQ(said.All.size(), 1u);
    EXPECT_TRUE(said.All[0].starts_with("警告：发卡器库没有在沙箱中运行（WineWithoutSandbox=1）："))
        << said.All[0];
    const std::vector<std::string> lines = open->StartLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), said.All[0]), lines.end());
}

// Where bubblewrap is missing or cannot make its namespaces, the libraries
// are refused, saying why and what to do, unless the setting lets them run
// unboxed; no host is started for a refusal.
TEST_F(BridgeSandbox, NoBoxIsARefusalUnlessTheSettingAllowsNone) {
    TempDir tools;
    const std::string failing = tools.File("bwrap");
    WriteFile(failing, "#!/bin/sh\necho 'bwrap: No permissions to creating new namespace, likely "
                       "because the kernel does not allow non-privileged user namespaces.' >&2\n"
                       "exit 1\n");
    ::chmod(failing.c_str(), 0755);
    const struct {
        const char* Name;
        std::string Sandbox;
        std::string Why;
    } cases[] = {
        {"not installed", tools.File("missing/bwrap"),
         "is not installed; install it with: apt-get install bubblewrap"},
        {"no namespaces", failing,
         "cannot make its box here: bwrap: No permissions to creating new namespace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EncoderLoadOptions options = Options();
        options.Sandbox = c.Sandbox;
        // guestcard, which keeps no settings, has nothing to name.
        for (const std::string& settings : {home_.File("Option.ini"), std::string()}) {
            options.SandboxSettingFile = settings;
            try {
                EncoderLibrary::Load(program_.Path(), options);
                ADD_FAILURE() << "loaded without a box";
            } catch (const EncoderLoadError& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find("cannot be run in their sandbox"), std::string::npos) << what;
                EXPECT_NE(what.find(c.Why), std::string::npos) << what;
                EXPECT_EQ(what.find("set WineWithoutSandbox=1 under [DoorlockOption] in " +
                                    home_.File("Option.ini")) != std::string::npos,
                          !settings.empty())
                    << what;
                EXPECT_EQ(what.find('\n'), std::string::npos) << what;
            }
            EXPECT_TRUE(EncoderHostsOf(::getpid()).empty());
        }

        options.WithoutSandbox = true;
        Lines said;
        const auto library = EncoderLibrary::Load(program_.Path(), options, said.Reporter());
        EXPECT_EQ(library->IniUsbDevice(), 0);
        ASSERT_EQ(said.All.size(), 1u);
        EXPECT_NE(said.All[0].find(c.Why), std::string::npos) << said.All[0];
    }
}

// The host itself runs in the box when the launch names bubblewrap.
TEST(EncoderHostBoxed, SaysHelloFromItsBox) {
    const std::string arch = RunnableWindowsArch();
    if (arch.empty())
        GTEST_SKIP() << "no Wine that runs here for a Windows set of this build";
    const int bits = arch == "i686" ? 32 : 64;
    WineLaunch launch;
    launch.Loader = bits == 32 ? "/usr/lib/wine/wine" : "/usr/lib/wine/wine64";
    launch.Host = ProgramDirectory() + "encoder-host" + std::to_string(bits) + ".exe";
    launch.LibraryFolder = WindowsStubDir(arch, "whole");
    launch.Prefix = SharedWinePrefix();
    launch.Sandbox = EncoderLoadOptions{}.Sandbox;
    ASSERT_EQ(WineSandbox::Problem(launch), "");
    WineHost host(launch, std::chrono::seconds(120));
    const std::uint32_t status = host.Hello().Status;
    EXPECT_EQ(status, static_cast<std::uint32_t>(KV_READY));
    // The child is bubblewrap, whose command line names the host.
    std::string command = ReadFile("/proc/" + std::to_string(host.Pid()) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    EXPECT_TRUE(command.starts_with(launch.Sandbox + " --unshare-user-try --unshare-ipc "
                                                     "--unshare-pid --unshare-net"))
        << command;
}

// A prefix keeps drive C: and the drives inside it; a drive that maps a
// folder outside (Z: is the Linux root) goes, whoever made it. Ports stay.
TEST(WinePrefixDrives, OnlyTheDrivesInsideThePrefixStay) {
    TempDir dir, outside;
    const fs::path prefix = fs::path(dir.Path()) / "prefix";
    WineSandbox::PreparePrefix(prefix.string());
    const fs::path devices = prefix / "dosdevices";
    EXPECT_EQ(fs::read_symlink(devices / "c:"), "../drive_c");
    EXPECT_TRUE(fs::is_directory(prefix / "drive_c"));
    EXPECT_EQ(std::distance(fs::directory_iterator(devices), fs::directory_iterator()), 1);

    fs::create_directory(prefix / "drive_e");
    fs::create_directory_symlink("/", devices / "z:");
    fs::create_directory_symlink(outside.Path(), devices / "d:");
    fs::create_directory_symlink("../drive_c/../..", devices / "f:");
    fs::create_directory_symlink(prefix / "drive_e", devices / "e:");
    fs::create_symlink("/dev/ttyS0", devices / "com1");
    fs::remove(devices / "c:");
    WineSandbox::PreparePrefix(prefix.string());
    for (const char* gone : {"z:", "d:", "f:"})
        EXPECT_FALSE(fs::is_symlink(devices / gone)) << gone;
    for (const char* kept : {"c:", "e:", "com1"})
        EXPECT_TRUE(fs::is_symlink(devices / kept)) << kept;
}

} // namespace
} // namespace keyvane::test
