// keyvaned on the simulated encoder, driven by keyvane-client over loopback,
// as a hotel's PMS and its IT staff would use them.

#include "common/AppPaths.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/Sql.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;

const std::string Bin = ProgramDirectory();
constexpr const char* StartLine = "门锁接口监听服务器已经启动...";
constexpr const char* StopLine = "接口监听服务器已经停止。";

std::string PathOf(const std::string& program) {
    return program.find('/') == std::string::npos ? Bin + program : program;
}

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port = FreePort();
        WriteFile(home.File("Option.ini"),
                  "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                      "\r\n[DoorlockOption]\r\nHotelID=1\r\nBianhao=1\r\nUseNativeDoorlockDb=1\r\n"
                      "SaveDoorlockRecord=1\r\n");
        ASSERT_EQ(Sim({"reset"}).Status, 0);
        ASSERT_EQ(Sim({"blank"}).Status, 0);
    }

    std::map<std::string, std::string> Env() const {
        return {{"ENCODER_SIM_STATE", home.File("encoder.state")}};
    }
    // A program of this build by name, or any program by its path.
    RunResult Run(const std::string& program, const std::vector<std::string>& args) {
        return Child(PathOf(program), args, Env(), scratch.Path()).Finish();
    }
    RunResult Sim(const std::vector<std::string>& args) { return Run("encoder-sim", args); }
    RunResult Client(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", std::to_string(port)});
        return Run("keyvane-client", args);
    }
    std::unique_ptr<Child> StartDaemon() {
        auto daemon = std::make_unique<Child>(PathOf("keyvaned"),
                                              std::vector<std::string>{"--home", home.Path()},
                                              Env(), scratch.Path());
        for (int i = 0; i < 3000 && !Accepts(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(Accepts(port)) << "keyvaned does not listen on " << port;
        return daemon;
    }
    std::string LogText() const {
        std::string text;
        for (const auto& e : fs::directory_iterator(home.Path()))
            if (e.path().extension() == ".LOG")
                text += ReadFile(e.path().string());
        return text;
    }

    TempDir home;    // Option.ini, the log, Client.db, the encoder's state
    TempDir scratch; // the processes' captured output
    std::uint16_t port = 0;
};

const std::vector<std::string> IssueArgs = {"issue",
                                            "--building",
                                            "00",
                                            "--floor",
                                            "02",
                                            "--room",
                                            "0208",
                                            "--guest",
                                            "Test Guest",
                                            "--register",
                                            "R0001",
                                            "--checkin",
                                            "2024-05-01 14:00:00",
                                            "--checkout",
                                            "2030-05-03 12:00:00"};

TEST_F(DaemonTest, ServesThePmsAndStopsOnSigterm) {
    auto daemon = StartDaemon();

    const RunResult issued = Client(IssueArgs);
    EXPECT_EQ(issued.Status, 0) << issued.Out << issued.Err;
    EXPECT_NE(issued.Out.find("<ResultCode>200</ResultCode><ResultMessage>发卡成功"),
              std::string::npos)
        << issued.Out;
    const std::string cardNo = Between(issued.Out, "<CardNo>", "</CardNo>");
    EXPECT_NE(cardNo, "0");
    EXPECT_FALSE(cardNo.empty());

    const RunResult read = Client({"read"});
    EXPECT_EQ(read.Status, 0) << read.Out << read.Err;
    EXPECT_EQ(Between(read.Out, "<CardNo>", "</CardNo>"), cardNo);

    // The erased card stays on the encoder, for its room, expired long ago.
    const RunResult erased = Client({"erase"});
    EXPECT_EQ(erased.Status, 0);
    EXPECT_NE(erased.Out.find("<ResultMessage>注销卡成功 </ResultMessage>"), std::string::npos);
    const RunResult shown = Sim({"show"});
    EXPECT_NE(shown.Out.find("check-out: 0001010000  (2000-01-01 00:00)"), std::string::npos)
        << shown.Out;
    EXPECT_NE(shown.Out.find("room:      3032303800000000  (\"0208\")"), std::string::npos)
        << shown.Out;

    // A raw request file without its zero byte.
    WriteFile(scratch.File("request.xml"), "<DoorRequest type=\"ReadCard\"/>");
    EXPECT_EQ(Client({"send", scratch.File("request.xml")}).Status, 0);

    // A request the server drops answers nothing.
    WriteFile(scratch.File("broken.xml"), "<DoorRequest type=\"ReadCard\">");
    EXPECT_EQ(Client({"send", scratch.File("broken.xml")}).Status, 2);

    ASSERT_EQ(Sim({"detach"}).Status, 0);
    std::vector<std::string> copyArgs = IssueArgs;
    copyArgs.push_back("--copy");
    const RunResult failedIssue = Client(copyArgs);
    EXPECT_EQ(failedIssue.Status, 1) << failedIssue.Out << failedIssue.Err;
    EXPECT_NE(failedIssue.Out.find("<ResultCode>500</ResultCode><ResultMessage>发卡失败"
                                   "</ResultMessage><CardNo>0</CardNo>"),
              std::string::npos);
    // Without an encoder nothing comes back: a failed read, answered.
    const RunResult unplugged = Client({"read"});
    EXPECT_EQ(unplugged.Status, 1);
    EXPECT_NE(unplugged.Out.find("<ResultCode>500</ResultCode><ResultMessage>读卡失败"),
              std::string::npos)
        << unplugged.Out;

    // Nothing can be cancelled without an encoder: the PMS must not think so.
    const RunResult unpluggedErase = Client({"erase"});
    EXPECT_EQ(unpluggedErase.Status, 1);
    EXPECT_NE(unpluggedErase.Out.find("<ResultCode>500</ResultCode><ResultMessage>注销卡失败 "),
              std::string::npos)
        << unpluggedErase.Out;

    ASSERT_EQ(Sim({"attach"}).Status, 0);
    ASSERT_EQ(Sim({"remove"}).Status, 0);
    const RunResult failedRead = Client({"read"});
    EXPECT_EQ(failedRead.Status, 1);
    EXPECT_NE(failedRead.Out.find("<ResultCode>500</ResultCode><ResultMessage>读卡失败"
                                  "</ResultMessage><CardNo>0</CardNo>"),
              std::string::npos)
        << failedRead.Out;

    daemon->Signal(SIGTERM);
    const RunResult stopped = daemon->Finish();
    EXPECT_EQ(stopped.Status, 0) << stopped.Err;
    EXPECT_EQ(stopped.Out, std::string(StartLine) + "\n" + StopLine + "\n");
    EXPECT_EQ(stopped.Err, "");

    EXPECT_EQ(Client({"read"}).Status, 2); // nobody listens any more

    const std::string db = home.File("Client.db");
    const auto records =
        SqlRows(db, "select RegisterId, CardNo, RoomNo, CardType, IsCopy, "
                    "GuestName, CheckOutTime from T_IssueCardRecord order by rowid");
    const std::vector<std::vector<std::string>> expected = {
        {"R0001", cardNo, "00020208", "1", "0", "Test Guest", "2030-05-03 12:00:00.000"},
        {"R0001", "0", "00020208", "1", "1", "Test Guest", "2030-05-03 12:00:00.000"},
    };
    EXPECT_EQ(records, expected);
    const auto rooms = SqlRows(db, "select RoomNo, LastCheckInTime from T_Room");
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0][0], "00020208");
    // The copy took the stored start of the first card.
    EXPECT_EQ(SqlRows(db, "select LastCheckInTime from T_IssueCardRecord order by rowid"),
              (std::vector<std::vector<std::string>>{{rooms[0][1]}, {rooms[0][1]}}));

    const std::string log = LogText();
    const std::vector<std::string> lines = {
        "发卡器为模拟器: ",       "收到消息: \r\n<DoorRequest type=\"IssueCard\">",
        "房间(0208)发卡成功\r\n", "读卡成功，卡号为：" + cardNo + "\r\n",
        "注销卡成功\r\n",         "房间(0208)发卡失败\r\n",
        "注销卡失败\r\n",         "读卡失败\r\n",
        "完成一次操作\r\n"};
    for (const std::string& line : lines)
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(DaemonTest, SecondDaemonOnTheSamePortFailsWithTheBindError) {
    auto first = StartDaemon();
    const RunResult second = Run("keyvaned", {"--home", home.Path()});
    EXPECT_NE(second.Status, 0);
    EXPECT_EQ(second.Err, "Could not bind socket. Address and port are already in use.\n");
    EXPECT_EQ(second.Out, std::string(StartLine) + "\n");

    // The first one is unharmed.
    EXPECT_EQ(Client({"erase"}).Status, 0);
    first->Signal(SIGINT);
    EXPECT_EQ(first->Finish().Status, 0);
}

TEST_F(DaemonTest, RefusesToStartWithoutTheEncoderLibraries) {
    // A copy of the program in a directory without the libraries beside it.
    const std::string lonely = scratch.File("keyvaned");
    fs::copy_file(Bin + "keyvaned", lonely);
    const RunResult o = Run(lonely, {"--home", home.Path()});
    EXPECT_NE(o.Status, 0);
    EXPECT_NE(o.Err.find(".so"), std::string::npos) << o.Err;
    EXPECT_EQ(o.Out, "");
    EXPECT_FALSE(fs::exists(home.File("Client.db")));
}

TEST_F(DaemonTest, CommandLineMistakes) {
    struct Case {
        const char* Program;
        std::vector<std::string> Args;
        int Status;
    };
    const Case cases[] = {
        {"keyvaned", {"--home", home.File("missing")}, 64},
        {"keyvaned", {"--port", "1"}, 64},
        {"keyvaned", {"--version"}, 0},
        {"keyvaned", {"--help"}, 0},
        {"keyvane-client", {}, 64},
        {"keyvane-client", {"issue", "--room", "0208"}, 64},
        {"keyvane-client",
         {"issue", "--room", "1", "--checkin", "2024-05-01", "--checkout", "2024-05-02 12:00:00"},
         64},
        {"keyvane-client", {"--port", "70000", "read"}, 64},
        {"keyvane-client", {"read", "extra"}, 64},
        {"keyvane-client", {"--help"}, 0},
        {"keyvane-client", {"--port", std::to_string(port), "read"}, 2}, // nobody listens
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Program) + " " + (c.Args.empty() ? "" : c.Args[0]));
        const RunResult o = Run(c.Program, c.Args);
        EXPECT_EQ(o.Status, c.Status) << o.Err;
    }
}

} // namespace
} // namespace keyvane::test
