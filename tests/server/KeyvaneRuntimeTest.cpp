#include "runtime/KeyvaneRuntime.h"

#include "common/AppPaths.h"
#include "device/BaseDoorlock.h"
#include "encoder/EncoderLibrary.h"
#include "server/DoorlockServer.h"
#include "server/MessageSink.h"
#include "store/DoorlockRecordManager.h"
#include "store/LogFile.h"
#include "store/SysOption.h"

#include "ServerTestEnv.h"
#include "support/FreePort.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace keyvane::test {
namespace {

class LinesSink : public MessageSink {
  public:
    void AddLine(const std::string& line) override { Lines.push_back(line); }
    std::vector<std::string> Lines;
};

TEST(KeyvaneRuntimeTest, StartsAndStopsInOrder) {
    TempDir home;
    ::setenv("ENCODER_SIM_STATE", home.File("encoder.state").c_str(), 1);
    WriteFile(home.File("Option.ini"),
              "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreePort()) +
                  "\r\n"
                  "[DoorlockOption]\r\nDelayMinutes=7\r\n");
    const auto encoder = EncoderLibrary::Load(ProgramDirectory());
    const FixedClock clock(At("2024-01-31 23:59:00"));
    const std::string logPath = home.File("20240131.LOG");
    {
        // The home directory is taken with or without its trailing separator.
        std::string dir = home.Path();
        dir.pop_back();
        KeyvaneRuntime runtime(dir, *encoder, clock);
        EXPECT_EQ(runtime.HomeDirectory(), home.Path());
        EXPECT_EQ(runtime.SysOption().DelayMinutes, 7);
        EXPECT_EQ(runtime.LogFile().FileName, logPath);
        EXPECT_EQ(runtime.RecordManager().DatabasePath, home.File("Client.db"));
        EXPECT_TRUE(runtime.RecordManager().IsOpen());
        EXPECT_EQ(Doorlock, runtime.Doorlock());
        EXPECT_EQ(runtime.Context().Doorlock, runtime.Doorlock());
        EXPECT_EQ(&runtime.Context().Gate, &runtime.Gate());

        const auto log = LogEntries(logPath);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0], "发卡器为模拟器: " + encoder->SimulatorName());
        EXPECT_EQ(log.back(), "发卡器打开成功"); // the device was opened

        LinesSink sink;
        runtime.Server().StartServer(sink);
        EXPECT_NE(runtime.Server().Port(), 0);
        // Left running: the runtime's end stops it before the device goes.
    }
    EXPECT_EQ(Doorlock, nullptr);
    EXPECT_TRUE(std::filesystem::exists(home.File("Client.db")));
    ::unsetenv("ENCODER_SIM_STATE");
}

} // namespace
} // namespace keyvane::test
