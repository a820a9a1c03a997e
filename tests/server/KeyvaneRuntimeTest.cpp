/*
 * Checks that the runtime starts from a home directory's Option.ini, encoder library and clock,
 * and stops in order. It also checks the messages it gives when that start goes wrong. Each test
 * writes its own Option.ini into a temporary home, with a free port for the door-lock server. Each
 * test points the simulated encoder's state at that home through ENCODER_SIM_STATE and unsets it
 * at the end. Each test then builds a KeyvaneRuntime in a scope, so its destructor runs before the
 * log, files and global Doorlock pointer are checked.
 */
#include "runtime/KeyvaneRuntime.h"

#include "common/AppPaths.h"
#include "desk/MessageSink.h"
#include "device/BaseDoorlock.h"
#include "encoder/EncoderLibrary.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"
#include "settings/SysOption.h"
#include "xml/DoorlockServer.h"

#include "ServerTestEnv.h"
#include "support/Eventually.h"
#include "support/FreePort.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace keyvane::test {
namespace {

// Collects every line the server gives its sink, so StartServer has somewhere to report without a
// terminal.
class LinesSink : public MessageSink {
  public:
    void AddLine(const std::string& line) override { Lines.push_back(line); }
    std::vector<std::string> Lines;
};

TEST(KeyvaneRuntimeTest, StartsAndStopsInOrder) {
    TempDir home;
    ::setenv("ENCODER_SIM_STATE", home.File("encoder.state").c_str(), 1);
    // Lines end in CR LF and the port comes from FreePort, so parallel tests do not collide;
    // DelayMinutes=7 is read back through SysOption() to show this file was the one loaded.
    WriteFile(home.File("Option.ini"),
              "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreePort()) +
                  "\r\n"
                  "[DoorlockOption]\r\nDelayMinutes=7\r\n");
    const auto encoder = EncoderLibrary::Load(ProgramDirectory());
    const FixedClock clock(At("2024-01-31 23:59:00"));
    // The day log is named after the fixed clock's date, so the expected name is known before the
    // runtime exists.
    const std::string logPath = home.File("20240131.LOG");
    {
        // The home directory is taken with or without its trailing separator.
        std::string dir = home.Path();
        // Dropping the last character removes the trailing separator from the temporary path;
        // HomeDirectory() is still expected to return it with the separator.
        dir.pop_back();
        KeyvaneRuntime runtime(dir, *encoder, clock);
        EXPECT_EQ(runtime.HomeDirectory(), home.Path());
        EXPECT_EQ(runtime.SysOption().DelayMinutes, 7);
        EXPECT_EQ(runtime.LogFile().FileName, logPath);
        EXPECT_EQ(runtime.RecordManager().DatabasePath, home.File("Client.db"));
        EXPECT_TRUE(runtime.RecordManager().IsOpen());
        // The global Doorlock pointer is the runtime's device while the runtime lives and must be
        // null once it ends, as checked after the scope.
        EXPECT_EQ(Doorlock, runtime.Doorlock());
        EXPECT_EQ(runtime.Context().Doorlock, runtime.Doorlock());
        EXPECT_EQ(&runtime.Context().Gate, &runtime.Gate());

        const auto log = LogEntries(logPath);
        ASSERT_FALSE(log.empty());
        // The first log entry names the simulator, and the last one at this point is the device's
        // successful opening.
        EXPECT_EQ(log[0], "发卡器为模拟器: " + encoder->SimulatorName());
        EXPECT_EQ(log.back(), "发卡器打开成功"); // the device was opened

        LinesSink sink;
        // StartServer must bind a real port, so Port() is non-zero afterwards.
        runtime.Server().StartServer(sink);
        EXPECT_NE(runtime.Server().Port(), 0);
        // Left running: the runtime's end stops it before the device goes.
    }
    // Past the runtime's end, the device has been released and Client.db remains on disk.
    EXPECT_EQ(Doorlock, nullptr);
    EXPECT_TRUE(std::filesystem::exists(home.File("Client.db")));
    ::unsetenv("ENCODER_SIM_STATE");
}

// A value that would read as another stops the start before anything is
// opened, naming the key, in the log as well.
TEST(KeyvaneRuntimeTest, SettingThatReadsAsAnotherStopsTheStart) {
    TempDir home;
    ::setenv("ENCODER_SIM_STATE", home.File("encoder.state").c_str(), 1);
    // HotelID=99999999 is out of the 0 to 65535 range and must be refused.
    WriteFile(home.File("Option.ini"),
              "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreePort()) +
                  "\r\n[DoorlockOption]\r\nHotelID=99999999\r\n");
    const auto encoder = EncoderLibrary::Load(ProgramDirectory());
    const FixedClock clock(At("2024-01-31 23:59:00"));
    // The same message is expected both as the exception's text and as a log entry.
    const std::string expected = "The setting HotelID=99999999 in " + home.File("Option.ini") +
                                 " is invalid: HotelID is a number from 0 to 65535.";
    // The constructor must throw; reaching the next line means it accepted the value. Kept to 16
    // bits, 99999999 wraps to 57599 (99999999 − 1525 × 65536), which is why the failure text names
    // that number.
    try {
        KeyvaneRuntime runtime(home.Path(), *encoder, clock);
        ADD_FAILURE() << "started with a hotel that the card would hold as 57599";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), expected);
    }
    const auto log = LogEntries(home.File("20240131.LOG"));
    EXPECT_NE(std::find(log.begin(), log.end(), expected), log.end());
    // The failure comes before the device is opened, so the global pointer never becomes non-null.
    EXPECT_EQ(Doorlock, nullptr);
    ::unsetenv("ENCODER_SIM_STATE");
}

// A file whose shape leaves AllowedClients unread: the start says so (log
// and standard error) and logs the filter that is in force.
TEST(KeyvaneRuntimeTest, ShapeWarningsAndTheFilterInForceAreSaid) {
    TempDir home;
    ::setenv("ENCODER_SIM_STATE", home.File("encoder.state").c_str(), 1);
    const std::string ini = home.File("Option.ini");
    // The first AllowedClients is empty and the second is ignored, and the second [SysOption]
    // section is ignored too. So AllowedClient is not read, and the filter in force is the empty
    // one.
    WriteFile(ini, "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreePort()) +
                       "\r\nAllowedClients=\r\nAllowedClients=127.0.0.2\r\n"
                       "[SysOption]\r\nAllowedClient=127.0.0.3\r\n");
    const auto encoder = EncoderLibrary::Load(ProgramDirectory());
    const FixedClock clock(At("2024-01-31 23:59:00"));
    const std::vector<std::string> warnings = {
        "Key AllowedClients appears more than once under [SysOption] in " + ini +
            "; only the first is read.",
        "Section [SysOption] appears more than once in " + ini + "; only the first is read.",
        "Key AllowedClient under [SysOption] in " + ini +
            " is read by nothing: misspelled, or under another section?",
    };
    // Capture starts before the runtime is built, because the shape warnings are given during
    // construction.
    testing::internal::CaptureStderr();
    {
        KeyvaneRuntime runtime(home.Path(), *encoder, clock);
        LinesSink sink;
        runtime.Server().StartServer(sink);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const auto log = LogEntries(home.File("20240131.LOG"));
    for (const std::string& warning : warnings) {
        EXPECT_NE(std::find(log.begin(), log.end(), warning), log.end()) << warning;
        EXPECT_NE(err.find("keyvane: " + warning + "\n"), std::string::npos) << err;
    }
    // With AllowedClients empty, the logged filter is the loopback-only one.
    EXPECT_NE(std::find(log.begin(), log.end(), "AllowedClients: 未设置，只服务本机（回环地址）"),
              log.end());
    ::unsetenv("ENCODER_SIM_STATE");
}

// Keys misspelled under the link's and the API's sections leave them off
// without a word but for these: said at the start, in the log and on
// standard error, as for [SysOption].
TEST(KeyvaneRuntimeTest, MisspelledKeysOfTheLinkAndTheApiAreSaid) {
    TempDir home;
    ::setenv("ENCODER_SIM_STATE", home.File("encoder.state").c_str(), 1);
    const std::string ini = home.File("Option.ini");
    // Each key under [FiasOption] and [HttpOption] is a near miss of a real key, so each must give
    // its own "read by nothing" warning.
    WriteFile(ini, "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreePort()) +
                       "\r\n[FiasOption]\r\nPmsAdress=127.0.0.1:5010\r\nListenPrt=5010\r\n"
                       "[HttpOption]\r\nListn=127.0.0.1:8887\r\n");
    const auto encoder = EncoderLibrary::Load(ProgramDirectory());
    const FixedClock clock(At("2024-01-31 23:59:00"));
    testing::internal::CaptureStderr();
    {
        KeyvaneRuntime runtime(home.Path(), *encoder, clock);
        LinesSink sink;
        runtime.Server().StartServer(sink);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const auto log = LogEntries(home.File("20240131.LOG"));
    for (const char* where : {"PmsAdress under [FiasOption]", "ListenPrt under [FiasOption]",
                              "Listn under [HttpOption]"}) {
        const std::string warning = std::string("Key ") + where + " in " + ini +
                                    " is read by nothing: misspelled, or under another section?";
        EXPECT_NE(std::find(log.begin(), log.end(), warning), log.end()) << warning;
        EXPECT_NE(err.find("keyvane: " + warning + "\n"), std::string::npos) << err;
    }
    ::unsetenv("ENCODER_SIM_STATE");
}

} // namespace
} // namespace keyvane::test

namespace keyvane::test {
namespace {

// [SysOption] LogReserveMiB and RetentionDays are applied at start: a
// reserve larger than any disk drops every line after it (said on standard
// error), and the keeping period deletes an old day log at once.
TEST(KeyvaneRuntimeTest, TheLogsReserveAndTheKeepingPeriodAreTakenFromTheSettings) {
    TempDir home;
    ::setenv("ENCODER_SIM_STATE", home.File("encoder.state").c_str(), 1);
    // 1073741824 MiB is far more than any disk has free, so every log line after the reserve check
    // is dropped. RetentionDays=30 makes a 40-day-old day log due for deletion.
    WriteFile(home.File("Option.ini"),
              "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreePort()) +
                  "\r\nLogReserveMiB=1073741824\r\nRetentionDays=30\r\n");
    WriteFile(home.File("20231201.LOG"), "an old day's log\r\n");
    std::filesystem::last_write_time(home.File("20231201.LOG"),
                                     std::filesystem::file_time_type::clock::now() -
                                         std::chrono::hours(24 * 40));
    const auto encoder = EncoderLibrary::Load(ProgramDirectory());
    // Buffered output is flushed before fd 2 is swapped, so earlier text does not land in the
    // file, and again before restoring it, so the runtime's text does.
    std::fflush(stderr);
    // The original standard error is kept in `saved`, the file is put on fd 2 with dup2, and the
    // extra descriptor is closed.
    const int saved = ::dup(2);
    const int err = ::open(home.File("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::dup2(err, 2);
    ::close(err);
    {
        // No clock is passed, so the old log's age is measured against the file time set above,
        // with the day log taking today's name.
        KeyvaneRuntime runtime(home.Path(), *encoder);
        EXPECT_EQ(runtime.SysOption().RetentionDays, 30);
        // Polled with Eventually rather than checked once, so the deletion need not be done by the
        // time the constructor returns.
        EXPECT_TRUE(
            Eventually([&] { return !std::filesystem::exists(home.File("20231201.LOG")); }));
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // The reserve drops the deletion's own log line as well, so the day log's text is empty.
    EXPECT_EQ(DayLogText(home.Path()), "") << "every line dropped, the deletion's too";
    EXPECT_NE(ReadFile(home.File("stderr")).find("MiB kept for the records: log lines are dropped"),
              std::string::npos);
    ::unsetenv("ENCODER_SIM_STATE");
}

} // namespace
} // namespace keyvane::test
