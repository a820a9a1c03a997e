/*
 * Tests the option classes TSysOption and TOption, which load and save the settings file, along
 * with CheckSettings over OptionSections, which reports problems and warnings, and the admin
 * password helpers. Each fixture gets its own temporary directory and an Option.ini path inside
 * it. Cases write a file, then load, check or save it, and compare the values, the reports or the
 * file's bytes. Write failures are forced in a forked child, either with a file size limit or
 * without read access. The parent can then check the child's exit code and see that the file on
 * disk was left whole.
 */
#include "common/ClientFilter.h"
#include "runtime/OptionSections.h"
#include "settings/AdminPassword.h"
#include "settings/IniFile.h"
#include "settings/Option.h"
#include "settings/SettingsCheck.h"
#include "settings/SysOption.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <optional>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace keyvane;
using keyvane::test::ReadFile;
using keyvane::test::TempDir;
using keyvane::test::WriteFile;
namespace fs = std::filesystem;

namespace {

// dir is declared before path, so it exists by the time path is made from it.
struct Settings : testing::Test {
    TempDir dir;
    std::string path = dir.File("Option.ini");
};

// Runs `body` in a child whose files may grow to at most `limit` bytes;
// returns the child's exit code.
template <class F> int InChildWithFileLimit(rlim_t limit, F body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child. Save can then throw, and the child can report the outcome through its exit code.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit r{limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
        // _exit ends the child without running the handlers it inherited from the test process
        // through fork.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 stands for a child that did not exit normally, for example one killed by a signal, so it
    // never matches a code a body returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child that cannot read `file` (mode 0200) but may write
// it and its directory. Root reads anything, so a root test process gives
// the child the unprivileged "nobody" user and hands it the two.
template <class F>
int InChildWithoutReadAccess(const std::string& dir, const std::string& file, F body) {
    constexpr uid_t Nobody = 65534;
    const bool root = ::geteuid() == 0;
    // -2 when the file's mode or owner cannot be set, before any child is forked. As root, the
    // directory is also handed to nobody, so the child may still create files beside Option.ini.
    if (::chmod(file.c_str(), 0200) != 0 || (root && (::chown(dir.c_str(), Nobody, Nobody) != 0 ||
                                                      ::chown(file.c_str(), Nobody, Nobody) != 0)))
        return -2;
    const pid_t pid = fork();
    if (pid == 0) {
        // The group is dropped before the user; once the uid is no longer root, setgid would fail.
        // Exit code 99 marks a child that could not drop its rights.
        if (root && (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
            _exit(99);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// With no file present, every field holds its default, and loading must not create the file.
TEST_F(Settings, DefaultsWithoutAFileAndLoadingCreatesNothing) {
    TSysOption sys(path);
    TOption lock(path);
    sys.Load();
    lock.Load();
    EXPECT_EQ(sys.Password, "kestra");
    EXPECT_EQ(sys.DoorlockPortNo, 8886);
    EXPECT_EQ(sys.PolicePortNo, 8885);
    EXPECT_EQ(sys.MemberPortNo, 8883);
    EXPECT_EQ(sys.ScanPortNo, 8881);
    EXPECT_EQ(sys.DelayMinutes, 0);
    EXPECT_EQ(sys.DelayMinutes2, 0);
    EXPECT_FALSE(sys.UseNativeDoorlockDb);
    EXPECT_FALSE(sys.SaveDoorlockRecord);
    EXPECT_EQ(sys.AllowedClients, "");
    EXPECT_EQ(lock.PortName, "COM1");
    EXPECT_EQ(lock.HotelID, 0);
    EXPECT_EQ(lock.Bianhao, 0);
    EXPECT_FALSE(lock.LLock);
    EXPECT_EQ(lock.CurrentCardNo, 1);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Traces: "0x1F" and "$1F" both read 31, while "12a", an empty value and the overflowing
// 99999999999 each leave HotelID at 0. " 77 " under "hotelid" reads 77. -12 is kept, since loading
// checks no range; CheckSettings does that. LLock is on for 2, 1 and -1, and stays off for "yes",
// for "" and for "$0".
TEST_F(Settings, ValueConversionTable) {
    const struct {
        const char* line;
        std::int32_t hotel;
        bool llock;
    } cases[] = {
        {"HotelID=0x1F\nLLock=2", 31, true},   {"HotelID=$1F\nLLock=yes", 31, false},
        {"HotelID=12a\nLLock=1", 0, true},     {"HotelID=\nLLock=0", 0, false},
        {"hotelid = 77 \nllock=-1", 77, true}, {"HotelID=99999999999\nLLock=", 0, false},
        {"HotelID=-12\nLLock=$0", -12, false},
    };
    for (const auto& c : cases) {
        WriteFile(path, std::string("[DoorlockOption]\n") + c.line + "\n");
        TOption lock(path);
        lock.Load();
        EXPECT_EQ(lock.HotelID, c.hotel) << c.line;
        EXPECT_EQ(lock.LLock, c.llock) << c.line;
    }
}

// A value that would be taken as another (cut to 16 bits on the card, a
// shift of centuries, a value cut at a zero byte) stops start-up, naming the
// key; the ends of each range are taken.
TEST_F(Settings, ValuesThatReadAsAnotherStopStartUpNamingTheKey) {
    // Problems are named in the order the keys are declared, not their order in the file. That is
    // why HotelID's comes before Bianhao's in the second case. The values at the very ends of each
    // range, in the sixth case, and an empty file give no problems at all.
    const std::string in = " in " + path + " is invalid: ";
    const struct {
        std::string body;
        std::vector<std::string> problems;
    } cases[] = {
        {"[DoorlockOption]\nHotelID=99999999\n",
         {"The setting HotelID=99999999" + in + "HotelID is a number from 0 to 65535."}},
        {"[DoorlockOption]\nBianhao=70000\nHotelID=-5\n",
         {"The setting HotelID=-5" + in + "HotelID is a number from 0 to 65535.",
          "The setting Bianhao=70000" + in + "Bianhao is a number from 0 to 65535."}},
        {"[DoorlockOption]\nDelayMinutes=-2147483648\nDelayMinutes2=$7FFFFFFF\n",
         {"The setting DelayMinutes=-2147483648" + in +
              "DelayMinutes is a number from -527040 to 527040.",
          "The setting DelayMinutes2=2147483647" + in +
              "DelayMinutes2 is a number from -527040 to 527040."}},
        {std::string("[SysOption]\nDoorlockPortNo=40333\0abc\n", 37),
         {"The setting DoorlockPortNo=40333#0abc" + in + "it holds a zero byte."}},
        {std::string("[DoorlockOption]\nRecordStore=host=db\0x\n", 39),
         {"The setting RecordStore=host=db#0x" + in + "it holds a zero byte."}},
        {"[DoorlockOption]\nHotelID=65535\nBianhao=0\nDelayMinutes=527040\n"
         "DelayMinutes2=-527040\n",
         {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        WriteFile(path, c.body);
        EXPECT_EQ(CheckSettings(IniFile(path), OptionSections()).Problems, c.problems);
    }
}

// The log's reserve and the keeping period: a whole number in its range,
// else start-up stops, naming the key; absent, the defaults.
TEST_F(Settings, KeepingSettingsReadWholeOrStopStartUp) {
    // Both rules appear whole in the expected messages, ending with their period.
    const std::string in = " in " + path + " is invalid: ";
    const std::string reserveRule = "LogReserveMiB is a number of MiB from 0 to 1073741824.";
    const std::string daysRule = "RetentionDays is a number of days from 0 to 36600.";
    // Traces: absent keys give nullopt and 0. "3O", with a letter O, and -1 and 36601 are all
    // refused, and so is an empty RetentionDays. A refused value leaves the loaded field at its
    // default, nullopt or 0, while CheckSettings names the key.
    const struct {
        std::string Body;
        std::optional<std::int64_t> Reserve;
        std::int32_t Days;
        std::vector<std::string> Problems;
    } cases[] = {
        {"", std::nullopt, 0, {}},
        {"[SysOption]\nLogReserveMiB=0\nRetentionDays=0\n", 0, 0, {}},
        {"[SysOption]\nlogreservemib = 512 \nRetentionDays=36600\n", 512, 36600, {}},
        {"[SysOption]\nLogReserveMiB=1073741824\nRetentionDays=3650\n", 1073741824, 3650, {}},
        {"[SysOption]\nLogReserveMiB=abc\nRetentionDays=3O\n",
         std::nullopt,
         0,
         {"The setting LogReserveMiB=abc" + in + reserveRule,
          "The setting RetentionDays=3O" + in + daysRule}},
        {"[SysOption]\nLogReserveMiB=-1\nRetentionDays=36601\n",
         std::nullopt,
         0,
         {"The setting LogReserveMiB=-1" + in + reserveRule,
          "The setting RetentionDays=36601" + in + daysRule}},
        {"[SysOption]\nRetentionDays=\n",
         std::nullopt,
         0,
         {"The setting RetentionDays=" + in + daysRule}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        WriteFile(path, c.Body);
        TSysOption sys(path);
        sys.Load();
        EXPECT_EQ(sys.LogReserveMiB, c.Reserve);
        EXPECT_EQ(sys.RetentionDays, c.Days);
        EXPECT_EQ(CheckSettings(IniFile(path), OptionSections()).Problems, c.Problems);
        // These keys are declared, so finding them in [SysOption] must never raise a warning.
        EXPECT_EQ(CheckSettings(IniFile(path), OptionSections()).Warnings, std::vector<std::string>{})
            << "keys that a reader knows";
    }
}

// A file whose shape leaves a setting unread (AllowedClients above all) is
// said: a repeated section or key (the first is read), a key that no reader
// knows (misspelled, or under another section). Names match without case.
TEST_F(Settings, ShapesThatLeaveASettingUnreadAreWarnedAbout) {
    const std::string in = " in " + path;
    // Section and key names are compared without case, so [DoorLockOption] repeats
    // [DoorlockOption], and allowedclients repeats AllowedClients. A key placed before any section
    // is named as such. The last case puts known keys, in mixed case, under their right sections
    // and expects no warning.
    const struct {
        std::string body;
        std::vector<std::string> warnings;
    } cases[] = {
        {"[SysOption]\nDoorlockPortNo=8886\n[SysOption]\nAllowedClients=127.0.0.2\n",
         {"Section [SysOption] appears more than once" + in + "; only the first is read."}},
        {"[SysOption]\nAllowedClients=\nallowedclients=127.0.0.2\n",
         {"Key allowedclients appears more than once under [SysOption]" + in +
          "; only the first is read."}},
        {"[DoorlockOption]\nAllowedClients=127.0.0.2\n",
         {"Key AllowedClients under [DoorlockOption]" + in +
          " is read by nothing: misspelled, or under another section?"}},
        {"[SysOption]\nAllowedClient=127.0.0.2\n[Options]\nHotelID=3\n",
         {"Key AllowedClient under [SysOption]" + in +
              " is read by nothing: misspelled, or under another section?",
          "Key HotelID under [Options]" + in +
              " is read by nothing: misspelled, or under another section?"}},
        {"AllowedClients=127.0.0.2\n[SysOption]\n",
         {"Key AllowedClients before any section" + in +
          " is read by nothing: misspelled, or under another section?"}},
        {"[DoorlockOption]\nHotelID=1\n[DoorLockOption]\nCurrentCardNo=3\n",
         {"Section [DoorLockOption] appears more than once" + in + "; only the first is read."}},
        {"[SYSOPTION]\nallowedclients=127.0.0.2\nPassword=x\n[DoorlockOption]\nCurrentCardNo=3\n"
         "WineDebug=1\nRecordStore=\n[FiasOption]\nListenPort=5010\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        WriteFile(path, c.body);
        EXPECT_EQ(CheckSettings(IniFile(path), OptionSections()).Warnings, c.warnings);
    }
}

// Every declared section is checked alike: a misspelled key of the FIAS link
// or the API is said as one of [SysOption] is; their values are refused by
// their own readers, not here, but for a zero byte.
TEST_F(Settings, KeysOfEveryDeclaredSectionAreChecked) {
    const std::string in = " in " + path;
    // Builds the expected warning for a key that no reader knows under a given section.
    const auto unread = [&](const std::string& key, const std::string& section) {
        return "Key " + key + " under [" + section + "]" + in +
               " is read by nothing: misspelled, or under another section?";
    };
    // The FIAS and HTTP sections are checked for repeats and unknown keys like the others, CRLF
    // files included. Every known key set to "x" raises no problem here, because their values are
    // checked by their own readers. A zero byte in a value is still named by CheckSettings.
    const struct {
        std::string body;
        std::vector<std::string> warnings, problems;
    } cases[] = {
        {"[FiasOption]\r\nPmsAdress=10.0.0.5:5010\r\nListenPrt=5010\r\n[HttpOption]\r\n"
         "Listn=127.0.0.1:8887\r\n",
         {unread("PmsAdress", "FiasOption"), unread("ListenPrt", "FiasOption"),
          unread("Listn", "HttpOption")},
         {}},
        {"[FiasOption]\nListenPort=5010\nlistenport=5011\n[httpoption]\nListen=a:1\nListen=b:1\n",
         {"Key listenport appears more than once under [FiasOption]" + in +
              "; only the first is read.",
          "Key Listen appears more than once under [httpoption]" + in +
              "; only the first is read."},
         {}},
        {"[FiasOption]\nListen=127.0.0.1:8887\n[HttpOption]\nEncoderId=2\n",
         {unread("Listen", "FiasOption"), unread("EncoderId", "HttpOption")},
         {}},
        {"[fiasoption]\nPMSADDRESS=a:1\nListenPort=x\nPmsAllowed=x\nEncoderId=x\n"
         "RemoteEncoders=x\nCodePage=x\nFiasLanguage=x\nDepartureTime=x\nAnswerWithinMs=x\n"
         "DeskName=desk1\nDeskAddress=x\n[HttpOption]\nListen=x\nCertificateFile=x\nKeyFile=x\n"
         "TokensFile=x\nRequestTimeoutMs=x\nMaxConnections=x\nMaxConnectionsPerClient=x\n",
         {},
         {}},
        {std::string("[HttpOption]\nTokensFile=/a\0b\n", 29),
         {},
         {"The setting TokensFile=/a#0b" + in + " is invalid: it holds a zero byte."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        WriteFile(path, c.body);
        const SettingsReport report = CheckSettings(IniFile(path), OptionSections());
        EXPECT_EQ(report.Warnings, c.warnings);
        EXPECT_EQ(report.Problems, c.problems);
    }
}

TEST_F(Settings, SectionNamesMatchWithoutCaseAndBothSpellingsShareOneSection) {
    WriteFile(path,
              "[DOORLOCKOPTION]\r\nHotelID=5\r\nCurrentCardNo=-5\r\n[SYSOPTION]\r\nPASSWORD=\r\n");
    TOption lock(path);
    lock.Load();
    EXPECT_EQ(lock.HotelID, 5);
    EXPECT_EQ(lock.CurrentCardNo, -5);
    TSysOption sys(path);
    sys.Load();
    EXPECT_EQ(sys.Password, ""); // present but empty: not the factory default

    // The save writes into the existing [DOORLOCKOPTION], keeping its spelling, its CRLF line ends
    // and the keys already there. It then adds the missing PortName, Bianhao and LLock after them,
    // and leaves [SYSOPTION] untouched.
    lock.Bianhao = 9;
    lock.Save();
    const std::string content = ReadFile(path);
    EXPECT_EQ(content, "[DOORLOCKOPTION]\r\nHotelID=5\r\nCurrentCardNo=-5\r\nPortName=COM1\r\n"
                       "Bianhao=9\r\nLLock=0\r\n[SYSOPTION]\r\nPASSWORD=\r\n");
}

// With no file to start from, the save writes every key of TSysOption in this fixed order. Its
// delay and doorlock keys go under [DoorlockOption], with LF line ends.
TEST_F(Settings, FirstPasswordSaveWritesEveryKeyInOrder) {
    TSysOption sys(path);
    sys.Load();
    sys.Password = "secret";
    sys.Save();
    EXPECT_EQ(ReadFile(path),
              "[SysOption]\nPassword=secret\nDoorlockPortNo=8886\nPolicePortNo=8885\n"
              "MemberPortNo=8883\nScanPortNo=8881\nAllowedClients=\n"
              "[DoorlockOption]\nDelayMinutes=0\nDelayMinutes2=0\n"
              "UseNativeDoorlockDb=0\nSaveDoorlockRecord=0\n");
}

TEST_F(Settings, OptionsSaveKeepsOtherKeysCommentsAndSections) {
    // The leading comment line, the blank lines and the unknown [Other] section must all come
    // through the save untouched.
    WriteFile(path, "; front desk 2\n[SysOption]\nPassword=old\nDoorlockPortNo=9001\n\n"
                    "[DoorlockOption]\nDelayMinutes=10\nPortName=usb\n\n[Other]\nx=1\n");
    TOption lock(path);
    lock.Load();
    EXPECT_EQ(lock.PortName, "usb");
    EXPECT_EQ(lock.CurrentCardNo, 1);
    lock.PortName = "USB";
    lock.HotelID = 26;
    // PortName is replaced where it stands, and the keys missing from [DoorlockOption] are added
    // after it, before the blank line that ends the section.
    lock.Save();
    EXPECT_EQ(ReadFile(path),
              "; front desk 2\n[SysOption]\nPassword=old\nDoorlockPortNo=9001\n\n"
              "[DoorlockOption]\nDelayMinutes=10\nPortName=USB\nHotelID=26\nBianhao=0\n"
              "LLock=0\nCurrentCardNo=1\n\n[Other]\nx=1\n");
    // TSysOption reads DelayMinutes from [DoorlockOption], which is why this value of 10 comes
    // from that section.
    TSysOption sys(path);
    sys.Load();
    EXPECT_EQ(sys.DoorlockPortNo, 9001);
    EXPECT_EQ(sys.DelayMinutes, 10);
}

TEST_F(Settings, LongValuesAreReadUpTo2047Characters) {
    WriteFile(path, "[SysOption]\nPassword=" + std::string(3000, 'p') + "\n");
    TSysOption sys(path);
    sys.Load();
    EXPECT_EQ(sys.Password, std::string(2047, 'p'));
}

TEST_F(Settings, AllowedClientsIsReadWholeAndNeverWidened) {
    // A long list whose last entry would read as a /3 if the value were cut.
    std::string list;
    // Each entry is "10.0.a.b/32," with b from 1 to 250, repeated until the list passes 2100
    // characters.
    for (int i = 0; list.size() < 2100; ++i)
        list += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32,";
    list += "127.0.0.2/32";
    ASSERT_GT(list.size(), IniFile::MaxValueLength);
    WriteFile(path, "[SysOption]\nAllowedClients=" + list + "\nPassword=" + std::string(3000, 'p') +
                        "\n");
    TSysOption sys(path);
    sys.Load();
    EXPECT_EQ(sys.AllowedClients, list);
    EXPECT_EQ(sys.Password.size(), IniFile::MaxValueLength); // other keys keep the old limit
    const ClientFilter filter = ClientFilter::Parse(sys.AllowedClients);
    EXPECT_TRUE(filter.Allows("127.0.0.2"));
    EXPECT_FALSE(filter.Allows("96.0.0.1")) << "the list reads as a wider range";
    EXPECT_FALSE(filter.Allows("127.0.0.3"));
    // A save writes it back whole.
    sys.Save();
    // A fresh load after the save must find exactly the same list.
    TSysOption again(path);
    again.Load();
    EXPECT_EQ(again.AllowedClients, list);
}

TEST_F(Settings, ByteOrderMarkIsSkippedOnReadingAndKeptOnWriting) {
    // A file that starts with a byte order mark and uses CRLF line ends.
    WriteFile(path, "\xEF\xBB\xBF[SysOption]\r\nDoorlockPortNo=9001\r\n[DoorlockOption]\r\n"
                    "HotelID=7\r\n");
    TSysOption sys(path);
    sys.Load();
    EXPECT_EQ(sys.DoorlockPortNo, 9001);
    TOption lock(path);
    lock.Load();
    EXPECT_EQ(lock.HotelID, 7);
    // On saving, the mark and the CRLF ends are kept, and the missing keys are added under
    // [DoorlockOption] in their fixed order.
    lock.Bianhao = 3;
    lock.Save();
    EXPECT_EQ(ReadFile(path),
              "\xEF\xBB\xBF[SysOption]\r\nDoorlockPortNo=9001\r\n[DoorlockOption]\r\n"
              "HotelID=7\r\nPortName=COM1\r\nBianhao=3\r\nLLock=0\r\n"
              "CurrentCardNo=1\r\n");
}

TEST_F(Settings, OnlyARegularFileOfSaneSizeIsRead) {
    // The file holds a client list, so a reading that wrongly took it would be seen at once.
    const std::string keys = "[SysOption]\nDoorlockPortNo=9001\nAllowedClients=10.0.0.1\n";
    const struct {
        const char* Name;
        std::function<void()> Make;
        const char* Problem;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); },
         "not a regular file"},
        {"a directory", [&] { fs::create_directory(path); }, "not a regular file"},
        {"a file of two megabytes", [&] { WriteFile(path, keys + std::string(2 << 20, ';')); },
         "larger than 1024 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removes whatever the last case left at the path, whether a FIFO, a link, a directory or
        // a file, before making this case's.
        fs::remove_all(path);
        c.Make();
        // Across both loads, stderr must hold exactly this one line.
        testing::internal::CaptureStderr();
        TOption lock(path);
        lock.Load();
        TSysOption sys(path);
        sys.Load();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err,
                  "keyvane: " + path + " is " + c.Problem + "; the default settings are used\n");
        EXPECT_EQ(sys.DoorlockPortNo, 8886);
        EXPECT_EQ(lock.PortName, "COM1");
        // Unread, the list of clients allows nobody rather than everyone.
        EXPECT_FALSE(ClientFilter::Parse(sys.AllowedClients).Allows("10.0.0.1"));
        EXPECT_FALSE(ClientFilter::Parse(sys.AllowedClients).AllowsEveryone());
        // Nor does a save replace it with one key.
        sys.Password = "new";
        // A save after a failed reading must throw rather than replace the file with only the keys
        // it knows.
        EXPECT_THROW(sys.Save(), IniWriteError);
    }
    fs::remove_all(path);
    // One reading per load: the values are those of the moment it was made.
    WriteFile(path, keys);
    // The IniFile keeps what it read when it was made; the rewrite after it must not change its
    // answer.
    const IniFile ini(path);
    WriteFile(path, "[SysOption]\nDoorlockPortNo=9002\n");
    EXPECT_EQ(ini.ReadString("SysOption", "DoorlockPortNo", ""), "9001");
}

TEST_F(Settings, FileThatCannotBeReadIsNotOverwritten) {
    const std::string original = "[SysOption]\nPassword=old\nDoorlockPortNo=9001\n";
    WriteFile(path, original);
    // Inside the child, the return codes tell the failures apart. 3 means the defaults were not
    // used, or the client list allowed everyone. 1 means the save went through, and 2 means it
    // threw with another message.
    const int code = InChildWithoutReadAccess(dir.Path(), path, [&] {
        TSysOption sys(path);
        sys.Load();
        if (sys.DoorlockPortNo != 8886 || ClientFilter::Parse(sys.AllowedClients).AllowsEveryone())
            return 3;
        sys.Password = "new";
        try {
            sys.Save();
        } catch (const IniWriteError& e) {
            return std::string(e.what()) == "Unable to write to " + path ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(code, 0);
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(ReadFile(path), original);
}

TEST_F(Settings, UnwritableFileNamesThePath) {
    WriteFile(dir.File("plain"), "x");
    // The parent of this path is a regular file, so nothing can be created at it, and the error
    // must name the full path.
    TSysOption sys(dir.File("plain") + "/Option.ini");
    sys.Load();
    try {
        sys.Save();
        FAIL() << "saved under a regular file";
    } catch (const IniWriteError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + dir.File("plain") + "/Option.ini");
    }
}

TEST_F(Settings, InterruptedWriteLeavesTheOldFileWhole) {
    const std::string original =
        "[SysOption]\nPassword=old\n[DoorlockOption]\nHotelID=7\n" + std::string(200, ';') + "\n";
    WriteFile(path, original);
    // Room for no more than the old file: the new copy cannot be written out.
    const int code = InChildWithFileLimit(original.size(), [&] {
        TOption lock(path);
        lock.Load();
        lock.PortName = std::string(500, 'P');
        try {
            lock.Save();
        } catch (const IniWriteError&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(path), original);
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_EQ(e.path().filename(), "Option.ini") << "left behind: " << e.path();
}

TEST_F(Settings, SaveStopsAtTheFirstKeyThatCannotBeWritten) {
    const std::string afterFirstKey = "[SysOption]\nPassword=new\n";
    // The limit lets through exactly the header and the first key. The test expects the file to
    // hold those bytes and nothing more. It also expects the save to throw, and the new Password
    // to stay in memory.
    const int code = InChildWithFileLimit(afterFirstKey.size(), [&] {
        TSysOption sys(path);
        sys.Load();
        sys.Password = "new";
        try {
            sys.Save();
        } catch (const IniWriteError&) {
            return sys.Password == "new" ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(path), afterFirstKey);
}

TEST(AdminPassword, HashFormAndPlainTextForm) {
    // A hash must not contain the password in plain text. Matching is case-sensitive, and even an
    // empty password can be hashed and matched.
    const std::string stored = HashAdminPassword("front desk");
    EXPECT_TRUE(IsAdminPasswordHash(stored));
    EXPECT_EQ(stored.find("front desk"), std::string::npos);
    EXPECT_NE(HashAdminPassword("front desk"), stored); // fresh salt
    EXPECT_TRUE(AdminPasswordMatches("front desk", stored));
    EXPECT_FALSE(AdminPasswordMatches("Front desk", stored));
    EXPECT_FALSE(AdminPasswordMatches("", stored));
    EXPECT_TRUE(AdminPasswordMatches("", HashAdminPassword("")));

    // A stored value that is not in hash form is compared as plain text, exactly, with no change
    // of case and no trimming.
    EXPECT_FALSE(IsAdminPasswordHash("kestra"));
    EXPECT_TRUE(AdminPasswordMatches("kestra", "kestra"));
    EXPECT_FALSE(AdminPasswordMatches("KESTRA", "kestra"));
    EXPECT_FALSE(AdminPasswordMatches("kestra", " kestra")); // stored value not trimmed
    EXPECT_EQ(DefaultAdminPassword(), "kestra");
}
