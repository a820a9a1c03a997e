// The Debian package that scripts/package.sh makes, met the way a Debian
// maintainer and a hotel's IT person meet it: its files and dependencies,
// lintian, systemd's view of the unit, the daemon served from the unpacked
// tree, and a real install and purge where that is safe.

#include "common/AppPaths.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LogFiles.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

const std::string Deb = KEYVANE_DEB;
const std::string UnitPath = KEYVANE_UNIT_PATH;
const std::string UnitDir = UnitPath.substr(0, UnitPath.rfind('/') + 1);
// The package's hourly run of its logrotate rule.
const std::string RotateTimer = "keyvane-logrotate.timer";
const std::string RotateService = "keyvane-logrotate.service";
const std::string TimerLink = "/etc/systemd/system/timers.target.wants/" + RotateTimer;
const std::string ProgramDir = "/usr/lib/keyvane/";
const std::string Home = "/var/lib/keyvane/";
constexpr const char* StartLine = "门锁接口监听服务器已经启动...";
constexpr const char* StopLine = "接口监听服务器已经停止。";

struct Command {
    std::string Name;
    std::string Section;
    // Something of the command's own that its --help and its manual page say.
    std::string Phrase;
};
const std::vector<Command> Commands = {
    {"keyvaned", "8", "Option.ini"},         {"keyvane-client", "1", "timeout"},
    {"keyvane-migrate", "8", "RecordStore"}, {"encoder-sim", "1", "ENCODER_SIM_STATE"},
    {"keyvane", "1", "XDG_DATA_HOME"},       {"guestcard", "1", "customer number"},
};
const std::vector<std::string> Libraries = {"libPRORFL32.so", "libd12c.so"};
// Manual pages of no command.
struct Page {
    std::string Name;
    std::string Section;
};
const std::vector<Page> Pages = {{"keyvane-options", "5"}};
// The commented Option.ini that postinst puts in place.
const std::string TemplatePath = "usr/share/keyvane/Option.ini";

std::string ManPage(const Page& p) {
    return "usr/share/man/man" + p.Section + "/" + p.Name + "." + p.Section + ".gz";
}
std::string ManPage(const Command& c) {
    return ManPage(Page{c.Name, c.Section});
}

// A program found on PATH, as a shell finds it; empty when there is none.
std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return {};
}

std::string Which(const std::string& name) {
    std::string path = FindProgram(name);
    if (path.empty())
        throw std::runtime_error(name + " is not on PATH");
    return path;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string CardNo(const std::string& reply) {
    const auto from = reply.find("<CardNo>");
    const auto to = reply.find("</CardNo>");
    return from == std::string::npos || to == std::string::npos
               ? ""
               : reply.substr(from + 8, to - from - 8);
}

std::string OptionIni(std::uint16_t port) {
    return "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
           "\r\n[DoorlockOption]\r\nHotelID=1\r\nBianhao=1\r\nSaveDoorlockRecord=1\r\n";
}

// The template's settings by section: each commented "Key=default" line.
using Keys = std::map<std::string, std::set<std::string>>;
Keys TemplateKeys(const std::string& text) {
    Keys keys;
    std::string section;
    for (const std::string& line : Lines(text)) {
        if (line.starts_with("["))
            section = line.substr(1, line.find(']') - 1);
        else if (line.starts_with(";") && line.find('=') != std::string::npos &&
                 line.find(' ') > line.find('='))
            keys[section].insert(line.substr(1, line.find('=') - 1));
    }
    return keys;
}

// The template with every key set: each "Key=default" taken out of its comment.
std::string Uncommented(const std::string& text) {
    std::string out;
    for (const std::string& line : Lines(text)) {
        const bool setting = line.starts_with(";") && line.find('=') != std::string::npos &&
                             line.find(' ') > line.find('=');
        out += (setting ? line.substr(1) : line) + "\n";
    }
    return out;
}

// The keys keyvane-options(5) documents, by section, from the page as man
// renders it: a section "[Name]" at the margin, each key's entry "Key
// (default ...)" or "Key, Key2 (default ...)" beneath it.
Keys PageKeys(const std::string& rendered) {
    Keys keys;
    std::string section;
    for (const std::string& line : Lines(rendered)) {
        if (line.starts_with("[") && line.ends_with("]")) {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        if (!line.starts_with("       ") || line[7] == ' ')
            continue;
        const std::size_t paren = line.find(" (default");
        if (section.empty() || paren == std::string::npos)
            continue;
        std::istringstream names(line.substr(7, paren - 7));
        for (std::string name; std::getline(names, name, ',');) {
            name.erase(0, name.find_first_not_of(' '));
            keys[section].insert(name);
        }
    }
    return keys;
}

bool WaitUntilAccepts(std::uint16_t port, Child& server) {
    Eventually([&] { return !server.Running() || Accepts(port); });
    return Accepts(port);
}

// Every file and link below `dir` with its size, time and target: what a
// program writing there would change.
std::map<std::string, std::string> Listing(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_symlink())
            files[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            files[e.path().string()] =
                std::to_string(e.file_size()) + " " +
                std::to_string(e.last_write_time().time_since_epoch().count());
        else
            files[e.path().string()] = "dir";
    }
    return files;
}

// What systemd gives a Type=notify service: a datagram socket whose path
// goes to the service in NOTIFY_SOCKET.
class NotifySocket {
  public:
    explicit NotifySocket(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd_ < 0 || path_.size() >= sizeof addr.sun_path)
            throw std::runtime_error("no notify socket at " + path_);
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot bind " + path_ + ": " + std::strerror(errno));
    }
    ~NotifySocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& Path() const { return path_; }
    // The next message, or empty when none came within `limit`.
    std::string Next(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
            return {};
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// The package unpacked into a folder of its own.
class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(Deb)) << Deb << " is missing; the test package_build makes it";
        const RunResult x = Run(Which("dpkg-deb"), {"--extract", Deb, root.Path()});
        ASSERT_EQ(x.Status, 0) << x.Err;
    }

    RunResult Run(const std::string& program, const std::vector<std::string>& args,
                  const Env& env = {}, std::chrono::milliseconds limit = 300s) {
        return Child(program, args, env, scratch.Path()).Finish(limit);
    }
    // A path of the package, such as "usr/bin/keyvaned", in the unpacked tree.
    std::string Unpacked(const std::string& path) const {
        return root.Path() + (path.starts_with("/") ? path.substr(1) : path);
    }

    // Once `server` listens on `port`, one erase through the installed
    // client as the PMS would send it; then SIGTERM, and how it ended.
    RunResult EraseOnceAndStop(Child& server, std::uint16_t port) {
        if (!WaitUntilAccepts(port, server)) {
            ADD_FAILURE() << "nothing listens on " << port;
            server.Signal(SIGTERM);
            return server.Finish();
        }
        const RunResult erased =
            Run("/usr/bin/keyvane-client", {"--port", std::to_string(port), "erase"});
        EXPECT_EQ(erased.Status, 0) << erased.Out << erased.Err;
        server.Signal(SIGTERM);
        return server.Finish();
    }

    TempDir root;    // the unpacked package
    TempDir scratch; // the processes' output and files made for them
};

TEST_F(PackageTest, HoldsTheServiceLayout) {
    const RunResult list = Run(Which("dpkg-deb"), {"--contents", Deb});
    ASSERT_EQ(list.Status, 0) << list.Err;
    std::map<std::string, std::string> files; // path: mode, and the target of a link
    for (const std::string& line : Lines(list.Out)) {
        std::istringstream in(line);
        std::string mode, owner, size, date, time, path, rest;
        in >> mode >> owner >> size >> date >> time >> path;
        std::getline(in, rest);
        EXPECT_EQ(owner, "root/root") << line;
        if (!mode.starts_with("d"))
            files[path.substr(1)] = mode + rest;
    }

    std::map<std::string, std::string> expected = {
        {UnitPath, "-rw-r--r--"},
        {UnitDir + RotateTimer, "-rw-r--r--"},
        {UnitDir + RotateService, "-rw-r--r--"},
        {"/usr/share/applications/keyvane.desktop", "-rw-r--r--"},
        {"/usr/share/applications/guestcard.desktop", "-rw-r--r--"},
        {"/usr/share/icons/hicolor/scalable/apps/keyvane.svg", "-rw-r--r--"},
        {"/usr/share/icons/hicolor/scalable/apps/guestcard.svg", "-rw-r--r--"},
        {"/usr/share/doc/keyvane/copyright", "-rw-r--r--"},
        {"/usr/share/doc/keyvane/changelog.gz", "-rw-r--r--"},
        {"/usr/share/doc/keyvane/README.md", "-rw-r--r--"},
        {"/etc/logrotate.d/keyvane", "-rw-r--r--"},
        {"/" + TemplatePath, "-rw-r--r--"},
    };
    for (const Page& page : Pages)
        expected["/" + ManPage(page)] = "-rw-r--r--";
    // The README's links into docs/ hold in the installed folder.
    for (const auto& e : fs::directory_iterator(KEYVANE_DOCS_DIR))
        if (e.path().extension() == ".md")
            expected["/usr/share/doc/keyvane/docs/" + e.path().filename().string()] = "-rw-r--r--";
    for (const Command& c : Commands) {
        expected[ProgramDir + c.Name] = "-rwxr-xr-x";
        expected["/usr/bin/" + c.Name] = "lrwxrwxrwx -> ../lib/keyvane/" + c.Name;
        expected["/" + ManPage(c)] = "-rw-r--r--";
    }
    for (const std::string& lib : Libraries)
        expected[ProgramDir + lib] = "-rw-r--r--";
    // The Wine hosts, one for each architecture the build could make.
    for (const char* host : {"encoder-host32.exe", "encoder-host64.exe"})
        if (std::filesystem::exists(ProgramDirectory() + host))
            expected[ProgramDir + host] = "-rw-r--r--";
    EXPECT_EQ(files, expected);
}

TEST_F(PackageTest, DependsOnTheLibrariesItLinks) {
    auto field = [&](const std::string& name) {
        const RunResult r = Run(Which("dpkg-deb"), {"--field", Deb, name});
        EXPECT_EQ(r.Status, 0) << r.Err;
        return r.Out.substr(0, r.Out.find_last_not_of('\n') + 1);
    };
    EXPECT_EQ(field("Package"), "keyvane");
    EXPECT_EQ(field("Version"), KEYVANE_VERSION);
    EXPECT_EQ(field("Architecture"), KEYVANE_DEB_ARCH);

    const std::string depends = field("Depends");
    std::cout << "Depends: " << depends << '\n';
    std::set<std::string> names;
    std::istringstream in(depends);
    for (std::string item; std::getline(in, item, ',');) {
        item.erase(0, item.find_first_not_of(' '));
        names.insert(item.substr(0, item.find_first_of(" (|")));
    }
    // The Debian package of every library the programs link (found by
    // dpkg-shlibdeps, so these name the runtime packages, never -dev ones),
    // adduser for postinst, and Qt's translations for the windows' buttons.
    for (const char* prefix :
         {"adduser", "libc6", "libstdc++6", "libsystemd0", "libsqlite3-", "libsodium", "libpugixml",
          "libqt6core6", "libqt6gui6", "libqt6widgets6", "qt6-translations-l10n"}) {
        bool found = false;
        for (const std::string& name : names)
            found = found || name.starts_with(prefix);
        EXPECT_TRUE(found) << prefix << " missing from Depends: " << depends;
    }
    for (const std::string& name : names)
        EXPECT_FALSE(name.ends_with("-dev")) << depends;
    EXPECT_TRUE(Contains(field("Recommends"), "fonts-wqy-zenhei"));
}

TEST_F(PackageTest, LintianReportsNoErrors) {
    const RunResult r =
        Run(Which("lintian"), {"--fail-on", "error", "--tag-display-limit", "0", Deb}, {}, 900s);
    std::cout << "lintian:\n" << r.Out;
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    for (const std::string& line : Lines(r.Out))
        EXPECT_FALSE(line.starts_with("E: ")) << line;
}

TEST_F(PackageTest, LogrotateRotatesTheServiceLogsBySize) {
    const RunResult conffiles = Run(Which("dpkg-deb"), {"--info", Deb, "conffiles"});
    EXPECT_EQ(conffiles.Out, "/etc/logrotate.d/keyvane\n") << conffiles.Err;

    // The package's rule, on a folder of the test's own and as this user.
    std::string rule = ReadFile(Unpacked("etc/logrotate.d/keyvane"));
    const std::string folder = "/var/lib/keyvane/";
    ASSERT_NE(rule.find(folder), std::string::npos) << rule;
    rule.replace(rule.find(folder), folder.size(), scratch.Path());
    const std::string su = "su keyvane keyvane";
    ASSERT_NE(rule.find(su), std::string::npos) << rule;
    const passwd* user = ::getpwuid(::geteuid());
    const group* userGroup = ::getgrgid(::getegid());
    ASSERT_TRUE(user && userGroup);
    rule.replace(rule.find(su), su.size(),
                 std::string("su ") + user->pw_name + " " + userGroup->gr_name);
    WriteFile(scratch.File("rule"), rule);
    // A start day's log that grew past the size, and one that did not.
    const std::string big = scratch.File("20261201.LOG"), small = scratch.File("20261215.LOG");
    WriteFile(big, "");
    std::filesystem::resize_file(big, std::uintmax_t{21} << 20);
    WriteFile(small, "2026-12-15 09:00:00 x\r\n");

    const RunResult r =
        Run(Which("logrotate"), {"-d", "-s", scratch.File("state"), scratch.File("rule")});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    const std::string said = r.Out + r.Err;
    const auto verdict = [&](const std::string& log) {
        const std::size_t at = said.find("considering log " + log + "\n");
        const std::size_t end = said.find("considering log ", at + 1);
        return at == std::string::npos ? std::string() : said.substr(at, end - at);
    };
    EXPECT_TRUE(Contains(verdict(big), "  log needs rotating\n")) << said;
    EXPECT_TRUE(Contains(verdict(small), "  log does not need rotating")) << said;
    EXPECT_TRUE(Contains(said, "renaming " + big + " to " + big + ".1")) << said;
    EXPECT_FALSE(Contains(said, "error")) << said;
}

// The rule's size holds only when it is looked at often: the package's own
// timer runs it every hour (Debian runs logrotate once a day), with a state
// file of its own, and the service it starts is one systemd takes.
TEST_F(PackageTest, TheLogsAreRotatedHourly) {
    const std::string timer = ReadFile(Unpacked(UnitDir + RotateTimer));
    for (const char* line : {"OnCalendar=hourly", "Persistent=true", "WantedBy=timers.target"})
        EXPECT_TRUE(Contains(timer, std::string("\n") + line + "\n")) << line;
    const std::string service = ReadFile(Unpacked(UnitDir + RotateService));
    const std::string exec = "ExecStart=/usr/sbin/logrotate --state "
                             "/var/lib/logrotate/keyvane.status /etc/logrotate.d/keyvane\n";
    EXPECT_TRUE(Contains(service, "\nType=oneshot\n")) << service;
    ASSERT_TRUE(Contains(service, "\n" + exec)) << service;

    // Offline, with the units side by side in a folder of the test's own.
    WriteFile(scratch.File(RotateTimer), timer);
    WriteFile(scratch.File(RotateService), service);
    const RunResult verify = Run(Which("systemd-analyze"), {"verify", scratch.File(RotateTimer),
                                                            scratch.File(RotateService)});
    EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
    EXPECT_EQ(verify.Out + verify.Err, "");

    // The service's own command, on a copy of the rule for a folder of the
    // test's, as this user: a log past the size is rotated, once.
    std::string rule = ReadFile(Unpacked("etc/logrotate.d/keyvane"));
    rule.replace(rule.find("/var/lib/keyvane/"), 17, scratch.Path());
    const passwd* user = ::getpwuid(::geteuid());
    const group* userGroup = ::getgrgid(::getegid());
    ASSERT_TRUE(user && userGroup);
    rule.replace(rule.find("su keyvane keyvane"), 18,
                 std::string("su ") + user->pw_name + " " + userGroup->gr_name);
    WriteFile(scratch.File("rule"), rule);
    const std::string big = scratch.File("20261201.LOG");
    WriteFile(big, "");
    std::filesystem::resize_file(big, std::uintmax_t{21} << 20);
    const auto run = [&] {
        return Run(Which("logrotate"),
                   {"--state", scratch.File("keyvane.status"), scratch.File("rule")});
    };
    const RunResult first = run();
    EXPECT_EQ(first.Status, 0) << first.Out << first.Err;
    EXPECT_TRUE(fs::exists(big + ".1"));
    EXPECT_FALSE(fs::exists(big)) << "keyvaned makes the next one itself";
    const RunResult second = run();
    EXPECT_EQ(second.Status, 0) << second.Err;
    EXPECT_FALSE(fs::exists(big + ".2")) << "nothing to rotate an hour later";
    EXPECT_TRUE(fs::exists(scratch.File("keyvane.status")));
}

TEST_F(PackageTest, SystemdAcceptsTheHardenedUnit) {
    const std::string unit = ReadFile(Unpacked(UnitPath));
    // What the service must be (a stop signals keyvaned alone, so that the
    // Wine host finishes the card in the encoder), and the lines that keep
    // the encoder working under Wine (writable+executable memory, i386
    // system calls, modify_ldt) in its bubblewrap box (the namespaces, the
    // mount calls, a /proc that no mount covers a part of).
    for (const char* line :
         {"Type=notify", "ExecStart=/usr/bin/keyvaned --home /var/lib/keyvane", "User=keyvane",
          "Restart=on-failure", "LimitNOFILE=32768", "KillMode=mixed", "NoNewPrivileges=yes",
          "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
          "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX", "DevicePolicy=closed",
          "DeviceAllow=char-usb_device rw", "DeviceAllow=char-hidraw rw",
          "SystemCallArchitectures=native x86", "SystemCallFilter=@system-service modify_ldt",
          "RestrictNamespaces=user mnt pid net ipc",
          "SystemCallFilter=capset mount umount2 pivot_root"})
        EXPECT_TRUE(Contains(unit, std::string("\n") + line + "\n")) << line;
    for (const char* line : {"MemoryDenyWriteExecute=", "ProcSubset=", "PrivateDevices=",
                             "ProtectKernelTunables=", "ProtectKernelLogs="})
        EXPECT_FALSE(Contains(unit, std::string("\n") + line)) << line;

    // Offline, systemd-analyze looks for the command the unit names, and
    // for its manual page: both are in the unpacked tree.
    std::string local = unit;
    const std::string exec = "ExecStart=/usr/bin/";
    local.replace(local.find(exec), exec.size(), "ExecStart=" + Unpacked("usr/bin/"));
    WriteFile(scratch.File("keyvaned.service"), local);
    const RunResult verify =
        Run(Which("systemd-analyze"), {"verify", scratch.File("keyvaned.service")},
            {{"MANPATH", Unpacked("usr/share/man")}});
    EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
    EXPECT_EQ(verify.Out + verify.Err, "");

    // systemd's own measure of the lock-down: 3.0 or better ("OK"). Making
    // the maker's libraries' box (namespaces, mounts, an uncovered /proc)
    // took it from 1.7 to 3.0; the libraries lost the network and every file
    // of the service for it.
    const RunResult security =
        Run(Which("systemd-analyze"),
            {"security", "--offline=yes", "--threshold=30", scratch.File("keyvaned.service")});
    for (const std::string& line : Lines(security.Out))
        if (Contains(line, "Overall exposure level"))
            std::cout << line << '\n';
    EXPECT_EQ(security.Status, 0) << security.Out << security.Err;
}

TEST_F(PackageTest, EveryCommandAnswersHelpAndHasAManualPage) {
    // No display: the desktop programs must answer before they need one.
    const Env noDisplay = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}};
    for (const Command& c : Commands) {
        SCOPED_TRACE(c.Name);
        const RunResult help = Run(Unpacked("usr/bin/" + c.Name), {"--help"}, noDisplay, 60s);
        EXPECT_EQ(help.Status, 0) << help.Err;
        EXPECT_TRUE(help.Out.starts_with("Usage: " + c.Name)) << help.Out;
        EXPECT_TRUE(Contains(help.Out, c.Phrase));

        const RunResult man =
            Run(Which("man"), {"--warnings", "--local-file", Unpacked(ManPage(c))},
                {{"MANWIDTH", "200"}, {"LC_ALL", "C.UTF-8"}}, 60s);
        EXPECT_EQ(man.Status, 0) << man.Err;
        EXPECT_EQ(man.Err, "");
        EXPECT_TRUE(Contains(man.Out, c.Phrase)) << man.Out;
        // Every character as written: no form feed from a mistyped font
        // change, no font letter shown as text.
        EXPECT_EQ(man.Out.find('\f'), std::string::npos) << man.Out;
        if (c.Name == "keyvaned") {
            EXPECT_TRUE(Contains(man.Out, "record database Client.db, with")) << man.Out;
        }
    }
}

TEST_F(PackageTest, EveryManualPageOfTheSourceIsInstalled) {
    std::set<std::string> sources;
    for (const auto& e : fs::directory_iterator(KEYVANE_MAN_DIR))
        sources.insert(e.path().filename().string());
    std::set<std::string> installed;
    for (const Command& c : Commands)
        if (sources.erase(c.Name + ".h2m"))
            installed.insert(ManPage(c));
    for (const Page& p : Pages)
        if (sources.erase(p.Name + "." + p.Section))
            installed.insert(ManPage(p));
    EXPECT_EQ(sources, std::set<std::string>()) << "pages in packaging/man that the test knows not";
    for (const std::string& page : installed)
        EXPECT_TRUE(fs::exists(Unpacked(page))) << page;
}

TEST_F(PackageTest, SettingsPageRendersAndDocumentsEveryKeyOfTheTemplate) {
    const RunResult man =
        Run(Which("man"), {"--warnings", "--local-file", Unpacked(ManPage(Pages.front()))},
            {{"MANWIDTH", "200"}, {"LC_ALL", "C.UTF-8"}}, 60s);
    ASSERT_EQ(man.Status, 0) << man.Err;
    EXPECT_EQ(man.Err, "");
    EXPECT_EQ(man.Out.find('\f'), std::string::npos) << man.Out;
    EXPECT_TRUE(Contains(man.Out, "keyvane-options - settings of the keyvane")) << man.Out;

    // The page and the template name the same keys, but the password,
    // which the window sets and the template only mentions.
    Keys documented = PageKeys(man.Out);
    EXPECT_EQ(documented["SysOption"].erase("Password"), 1u) << man.Out;
    const Keys templated = TemplateKeys(ReadFile(Unpacked(TemplatePath)));
    EXPECT_EQ(documented, templated);
    for (const char* section : {"SysOption", "DoorlockOption", "FiasOption", "HttpOption"})
        EXPECT_FALSE(templated.count(section) == 0 || templated.at(section).empty()) << section;
}

// Every key of the template set to the default it names: keyvaned reads
// each (a key no reader knows is said on standard error), and serves.
TEST_F(PackageTest, TemplateWithEveryKeySetIsReadWithoutAWord) {
    const std::string every = Uncommented(ReadFile(Unpacked(TemplatePath)));
    const std::string portLine = "DoorlockPortNo=8886\n";
    ASSERT_NE(every.find(portLine), std::string::npos) << every;
    TempDir home;
    const std::uint16_t port = FreePort();
    std::string ini = every;
    ini.replace(ini.find(portLine), portLine.size(),
                "DoorlockPortNo=" + std::to_string(port) + "\n");
    WriteFile(home.File("Option.ini"), ini);
    const Env env = {{"ENCODER_SIM_STATE", home.File("encoder.state")}};
    const std::string bin = Unpacked("usr/bin/");
    ASSERT_EQ(Run(bin + "encoder-sim", {"blank"}, env).Status, 0);

    Child daemon(bin + "keyvaned", {"--home", home.Path()}, env, scratch.Path());
    EXPECT_TRUE(WaitUntilAccepts(port, daemon)) << daemon.Err();
    const RunResult erased =
        Run(bin + "keyvane-client", {"--port", std::to_string(port), "erase"}, env);
    EXPECT_EQ(erased.Status, 0) << erased.Out << erased.Err;
    daemon.Signal(SIGTERM);
    const RunResult stopped = daemon.Finish();
    EXPECT_EQ(stopped.Status, 0) << stopped.Err;
    EXPECT_EQ(stopped.Out, std::string(StartLine) + "\n" + StopLine + "\n");
    EXPECT_EQ(stopped.Err, "");
    EXPECT_TRUE(Contains(DayLogText(home.Path()), "AllowedClients: 未设置，只服务本机（回环地址）"));
}

TEST_F(PackageTest, UnpackedDaemonServesOnTheSimulator) {
    TempDir home;
    const std::uint16_t port = FreePort();
    WriteFile(home.File("Option.ini"), OptionIni(port));
    NotifySocket notify(scratch.File("notify"));
    const Env env = {{"ENCODER_SIM_STATE", home.File("encoder.state")},
                     {"NOTIFY_SOCKET", notify.Path()}};
    // Through the links in usr/bin, as the commands on PATH are started.
    const std::string bin = Unpacked("usr/bin/");
    ASSERT_EQ(Run(bin + "encoder-sim", {"blank"}, env).Status, 0);
    const auto before = Listing(Unpacked("usr"));

    Child daemon(bin + "keyvaned", {"--home", home.Path()}, env, scratch.Path());
    // The service manager hears "ready" only once the port is open.
    ASSERT_EQ(notify.Next(120s), "READY=1") << daemon.Err();
    EXPECT_TRUE(Accepts(port));

    const std::string portArg = std::to_string(port);
    const RunResult issued =
        Run(bin + "keyvane-client",
            {"--port", portArg, "issue", "--building", "00", "--floor", "02", "--room", "0208",
             "--checkin", "2026-12-15 14:00:00", "--checkout", "2030-12-17 12:00:00"},
            env);
    EXPECT_EQ(issued.Status, 0) << issued.Out << issued.Err;
    const std::string cardNo = CardNo(issued.Out);
    EXPECT_NE(cardNo, "");
    EXPECT_NE(cardNo, "0");
    const RunResult read = Run(bin + "keyvane-client", {"--port", portArg, "read"}, env);
    EXPECT_EQ(read.Status, 0) << read.Out << read.Err;
    EXPECT_EQ(CardNo(read.Out), cardNo);

    daemon.Signal(SIGTERM);
    EXPECT_EQ(notify.Next(60s), "STOPPING=1");
    const RunResult stopped = daemon.Finish();
    EXPECT_EQ(stopped.Status, 0) << stopped.Err;
    EXPECT_EQ(stopped.Out, std::string(StartLine) + "\n" + StopLine + "\n");
    EXPECT_TRUE(Contains(DayLogText(home.Path()), "发卡器为模拟器"));
    EXPECT_TRUE(Contains(DayLogText(home.Path()), "房间(0208)发卡成功"));
    // Everything it kept went to its home, nothing beside the programs.
    EXPECT_EQ(Listing(Unpacked("usr")), before);
}

// Whether dpkg knows keyvane as installed, or removed with its files left.
bool PackagePresent() {
    TempDir out;
    const RunResult r =
        Child(Which("dpkg-query"), {"--show", "--showformat=${Status}", "keyvane"}, {}, out.Path())
            .Finish();
    return r.Status == 0 && !r.Out.empty() && !r.Out.ends_with("not-installed");
}

// One install test at a time on a machine, whichever tree runs it.
class MachineLock {
  public:
    MachineLock()
        : fd_(::open("/run/lock/keyvane-package-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock /run/lock/keyvane-package-test.lock");
    }
    ~MachineLock() { ::close(fd_); }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

  private:
    int fd_;
};

// Runs its function when it goes, also when an assertion ends the test.
class AtExit {
  public:
    explicit AtExit(std::function<void()> f) : f_(std::move(f)) {}
    ~AtExit() { f_(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

  private:
    std::function<void()> f_;
};

// Installs the package for real and purges it again, then takes away what a
// purge leaves (the user, the group, /var/lib/keyvane) unless it was there
// before. For a throw-away machine: it runs only as root, and not where
// keyvane is installed already.
TEST_F(PackageTest, InstallsWithAptAndPurges) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "installing needs root; the package was checked unpacked only";
    const std::string aptGet = FindProgram("apt-get");
    if (aptGet.empty())
        GTEST_SKIP() << "no apt-get on this machine";
    const MachineLock lock;
    if (PackagePresent())
        GTEST_SKIP() << "keyvane is installed on this machine; the test leaves it alone";

    const Env apt = {{"DEBIAN_FRONTEND", "noninteractive"}};
    const std::vector<std::string> aptOptions = {"-y", "-q", "-o", "DPkg::Lock::Timeout=600"};
    auto aptRun = [&](std::vector<std::string> args) {
        args.insert(args.begin() + 1, aptOptions.begin(), aptOptions.end());
        return Run(aptGet, args, apt, 900s);
    };
    const bool hadUser = ::getpwnam("keyvane") != nullptr;
    const bool hadGroup = ::getgrnam("keyvane") != nullptr;
    const bool hadHome = fs::exists(Home);
    const AtExit restore([&] {
        if (PackagePresent())
            aptRun({"purge", "keyvane"});
        std::error_code ec;
        if (!hadHome)
            fs::remove_all("/var/lib/keyvane", ec);
        if (!hadUser && ::getpwnam("keyvane"))
            Run(Which("deluser"), {"--system", "--quiet", "keyvane"});
        if (!hadGroup && ::getgrnam("keyvane"))
            Run(Which("delgroup"), {"--system", "--quiet", "keyvane"});
    });

    const RunResult installed = aptRun({"install", "--no-install-recommends", Deb});
    ASSERT_EQ(installed.Status, 0) << installed.Out << installed.Err;

    // The system user and its folder.
    const passwd* user = ::getpwnam("keyvane");
    ASSERT_NE(user, nullptr);
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    EXPECT_EQ(std::string(user->pw_dir), "/var/lib/keyvane");
    EXPECT_EQ(std::string(user->pw_shell), "/usr/sbin/nologin");
    EXPECT_LT(uid, 1000u);
    const group* grp = ::getgrnam("keyvane");
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(gid, grp->gr_gid);
    struct stat st {};
    ASSERT_EQ(::stat(Home.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    if (!hadHome) {
        EXPECT_EQ(st.st_mode & 07777, 0750u);
    }

    // The settings to edit before the first start, from the template.
    if (!hadHome) {
        const std::string ini = Home + "Option.ini";
        ASSERT_EQ(::lstat(ini.c_str(), &st), 0) << ini;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(ReadFile(ini), ReadFile("/" + TemplatePath));
    }

    // The commands on PATH lead into the one program folder.
    for (const Command& c : Commands)
        EXPECT_EQ(fs::canonical(Which(c.Name)).string(), ProgramDir + c.Name);
    EXPECT_EQ(Run(Which("keyvaned"), {"--version"}).Out,
              std::string("keyvaned ") + KEYVANE_VERSION + "\n");

    // The unit as installed, its manual page found by man.
    const RunResult verify = Run(Which("systemd-analyze"), {"verify", "keyvaned.service"});
    EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
    EXPECT_EQ(verify.Out + verify.Err, "");
    // The hourly rotation is on from the install, systemd running or not.
    EXPECT_EQ(fs::read_symlink(TimerLink).string(), UnitDir + RotateTimer);

    {
        SCOPED_TRACE("keyvaned as the service runs it: the keyvane user, its home");
        const std::uint16_t port = FreePort();
        WriteFile(Home + "Option.ini", OptionIni(port));
        ASSERT_EQ(::chown((Home + "Option.ini").c_str(), uid, gid), 0);
        Child daemon(Which("setpriv"),
                     {"--reuid=keyvane", "--regid=keyvane", "--init-groups", "--",
                      "/usr/bin/keyvaned", "--home", Home},
                     {{"HOME", Home}, {"ENCODER_SIM_STATE", Home + "encoder-sim.state"}},
                     scratch.Path());
        const RunResult stopped = EraseOnceAndStop(daemon, port);
        EXPECT_EQ(stopped.Status, 0) << stopped.Err;
        EXPECT_EQ(stopped.Out, std::string(StartLine) + "\n" + StopLine + "\n");
        for (const auto& e : fs::directory_iterator(Home)) {
            ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid) << e.path();
        }
        EXPECT_TRUE(Contains(DayLogText(Home), "注销卡成功"));
    }

    {
        SCOPED_TRACE("without --home, keyvaned and keyvane-client take the service's home");
        const auto asService = [&](std::vector<std::string> command) {
            command.insert(command.begin(),
                           {"--reuid=keyvane", "--regid=keyvane", "--init-groups", "--"});
            return command;
        };
        const Env env = {{"HOME", Home}, {"ENCODER_SIM_STATE", Home + "encoder-sim.state"}};
        const auto programs = Listing(ProgramDir);
        const std::string tokens = Home + "HttpTokens.ini";
        const std::string client = "package-test-" + std::to_string(::getpid());
        const bool hadTokens = fs::exists(tokens);
        const AtExit dropToken([&] {
            Run(Which("setpriv"), asService({"/usr/bin/keyvane-client", "token", "remove", client}),
                env);
            std::error_code ec;
            if (!hadTokens)
                fs::remove(tokens, ec);
        });
        const RunResult made =
            Run(Which("setpriv"),
                asService({"/usr/bin/keyvane-client", "token", "add", client, "--scopes", "read"}),
                env);
        EXPECT_EQ(made.Status, 0) << made.Err;
        EXPECT_TRUE(made.Out.starts_with("kv_")) << made.Out;
        EXPECT_TRUE(Contains(ReadFile(tokens), "[" + client + "]\nScopes=read\n"));
        EXPECT_TRUE(Contains(
            Run(Which("setpriv"), asService({"/usr/bin/keyvane-client", "token", "list"}), env).Out,
            client + " read\n"));

        const std::uint16_t port = FreePort();
        WriteFile(Home + "Option.ini", OptionIni(port));
        ASSERT_EQ(::chown((Home + "Option.ini").c_str(), uid, gid), 0);
        const std::size_t erased = CountOf(DayLogText(Home), "注销卡成功");
        Child daemon(Which("setpriv"), asService({"/usr/bin/keyvaned"}), env, scratch.Path());
        const RunResult stopped = EraseOnceAndStop(daemon, port);
        EXPECT_EQ(stopped.Status, 0) << stopped.Err;
        EXPECT_EQ(CountOf(DayLogText(Home), "注销卡成功"), erased + 1);
        // Nothing beside the programs, where a purge would leave it behind.
        EXPECT_EQ(Listing(ProgramDir), programs);
    }

    {
        SCOPED_TRACE("token add as root, as the README shows it, leaves the service its file");
        const std::string tokens = Home + "HttpTokens.ini";
        const std::string client = "package-root-" + std::to_string(::getpid());
        const bool hadTokens = fs::exists(tokens);
        const std::string kept = hadTokens ? ReadFile(tokens) : "";
        const std::string victim = scratch.File("victim");
        WriteFile(victim, "not the tokens\n");
        const AtExit putBack([&] {
            std::error_code ec;
            fs::remove(tokens + ".new", ec);
            fs::remove(tokens, ec);
            if (hadTokens) {
                WriteFile(tokens, kept);
                if (::chown(tokens.c_str(), uid, gid) != 0)
                    ADD_FAILURE() << "the token file could not be given back: " << tokens;
            }
        });
        const Env env = {{"HOME", "/root"}};
        const auto tokenAdd = [&](const std::string& name) {
            return Run("/usr/bin/keyvane-client", {"token", "add", name, "--scopes", "read"}, env);
        };
        // A link planted where the writer's new file once went is not followed.
        ASSERT_EQ(::symlink(victim.c_str(), (tokens + ".new").c_str()), 0);
        const RunResult made = tokenAdd(client);
        ASSERT_EQ(made.Status, 0) << made.Err;
        const std::string token = made.Out.substr(0, made.Out.find('\n'));
        EXPECT_EQ(ReadFile(victim), "not the tokens\n");
        ASSERT_EQ(::lstat(tokens.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, uid) << "the home's owner, not root";
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // A link in the file's place is refused, nothing written through it.
        const std::string text = ReadFile(tokens);
        fs::remove(tokens);
        ASSERT_EQ(::symlink(victim.c_str(), tokens.c_str()), 0);
        EXPECT_EQ(tokenAdd(client + "-b").Status, 1);
        EXPECT_EQ(ReadFile(victim), "not the tokens\n");
        fs::remove(tokens);
        WriteFile(tokens, text);
        ASSERT_EQ(::chown(tokens.c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(tokens.c_str(), 0600), 0);

        // The service reads it; made root's, it answers 503 and serves on
        // the XML port; given back with chown alone, it reads it again.
        const std::uint16_t port = FreePort(), api = FreePort();
        WriteFile(Home + "Option.ini", OptionIni(port) + "[HttpOption]\r\nListen=127.0.0.1:" +
                                           std::to_string(api) + "\r\n");
        ASSERT_EQ(::chown((Home + "Option.ini").c_str(), uid, gid), 0);
        Child daemon(Which("setpriv"),
                     {"--reuid=keyvane", "--regid=keyvane", "--init-groups", "--",
                      "/usr/bin/keyvaned", "--home", Home},
                     {{"HOME", Home}, {"ENCODER_SIM_STATE", Home + "encoder-sim.state"}},
                     scratch.Path());
        ASSERT_TRUE(WaitUntilAccepts(api, daemon)) << daemon.Err();
        const auto status = [&] {
            return Run("/usr/bin/curl",
                       {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                        "Authorization: Bearer " + token,
                        "http://127.0.0.1:" + std::to_string(api) + "/v1/encoders/1/card"})
                .Out;
        };
        EXPECT_NE(status(), "401");
        EXPECT_NE(status(), "503");
        ASSERT_EQ(::chown(tokens.c_str(), 0, 0), 0);
        EXPECT_EQ(status(), "503");
        EXPECT_EQ(Run("/usr/bin/keyvane-client", {"--port", std::to_string(port), "erase"}).Status,
                  0)
            << "the XML port serves";
        ASSERT_EQ(::chown(tokens.c_str(), uid, gid), 0);
        EXPECT_NE(status(), "503");
        EXPECT_NE(status(), "401");
        daemon.Signal(SIGTERM);
        const RunResult stopped = daemon.Finish();
        EXPECT_EQ(stopped.Status, 0) << stopped.Err;
        EXPECT_TRUE(Contains(DayLogText(Home), "HTTP token file does not read"));
    }

    {
        SCOPED_TRACE("keyvane from the menu keeps its files in the user's data folder");
        TempDir userHome;
        const std::string data = userHome.Path() + "data/";
        fs::create_directories(data + "keyvane");
        const std::uint16_t port = FreePort();
        WriteFile(data + "keyvane/Option.ini", OptionIni(port));
        const auto programs = Listing(ProgramDir);
        Child desktop("/usr/bin/keyvane", {},
                      {{"QT_QPA_PLATFORM", "offscreen"},
                       {"HOME", userHome.Path()},
                       {"XDG_DATA_HOME", data},
                       {"ENCODER_SIM_STATE", userHome.File("encoder.state")}},
                      scratch.Path());
        const RunResult stopped = EraseOnceAndStop(desktop, port);
        EXPECT_EQ(stopped.Status, 0) << stopped.Err;
        EXPECT_TRUE(Contains(DayLogText(data + "keyvane"), "注销卡成功"));
        EXPECT_EQ(Listing(ProgramDir), programs);
    }

    // Purged: the programs go; the user and the hotel's records stay.
    const RunResult purged = aptRun({"purge", "keyvane"});
    ASSERT_EQ(purged.Status, 0) << purged.Out << purged.Err;
    EXPECT_FALSE(PackagePresent());
    EXPECT_FALSE(fs::exists(ProgramDir));
    EXPECT_FALSE(fs::exists(fs::symlink_status("/usr/bin/keyvaned")));
    EXPECT_FALSE(fs::exists(UnitPath));
    EXPECT_FALSE(fs::exists(fs::symlink_status(TimerLink)));
    EXPECT_FALSE(fs::exists(fs::symlink_status("/etc/systemd/system/" + RotateTimer)))
        << "no mask left behind";
    EXPECT_NE(::getpwnam("keyvane"), nullptr);
    EXPECT_TRUE(fs::exists(Home + "Option.ini"));
}

} // namespace
} // namespace keyvane::test
