// keyvaned on the simulated encoder, driven by keyvane-client over loopback,
// as a hotel's PMS and its IT staff would use them.

#include "support/BuildPrograms.h"
#include "support/DaemonHome.h"
#include "support/LogFiles.h"
#include "support/Sql.h"
#include "support/TempDir.h"
#include "support/WireTexts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;

// The daemon's stdout must hold exactly this start line and the stop line below, and nothing else.
constexpr const char* StartLine = "门锁接口监听服务器已经启动...";
constexpr const char* StopLine = "接口监听服务器已经停止。";

class DaemonTest : public ::testing::Test {
  protected:
    DaemonHome home;
    // Each test gets its own daemon home and a temporary directory. Nothing is shared between
    // tests.
    TempDir files; // requests to send, a program to run
};

// The check-out is in 2030 so the issue is not refused as past when the test runs. "R0001" and
// "Test Guest" are looked for again in T_IssueCardRecord.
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

// One daemon serves every step in order: issue, reads, erase, raw requests, the encoder detached,
// a card removed, then stop. At the end the database and the log are checked against all of them.
TEST_F(DaemonTest, ServesThePmsAndStopsOnSigterm) {
    home.Start();

    const RunResult issued = home.Client(IssueArgs);
    EXPECT_EQ(issued.Status, 0) << issued.Out << issued.Err;
    EXPECT_NE(issued.Out.find("<ResultCode>200</ResultCode><ResultMessage>发卡成功"),
              std::string::npos)
        << issued.Out;
    // The issued card number is kept to compare with the reads, the database row and the log line.
    const std::string cardNo = Between(issued.Out, "<CardNo>", "</CardNo>");
    EXPECT_NE(cardNo, "0");
    EXPECT_FALSE(cardNo.empty());

    // The card stays on the simulated encoder, so a plain read returns the same number.
    const RunResult read = home.Client({"read"});
    EXPECT_EQ(read.Status, 0) << read.Out << read.Err;
    EXPECT_EQ(Between(read.Out, "<CardNo>", "</CardNo>"), cardNo);
    // The options may follow the command.
    const RunResult readAgain = home.Run(
        "keyvane-client", {"read", "--timeout", "60", "--port", std::to_string(home.Port())});
    // Options given after the command must work like those before it.
    EXPECT_EQ(readAgain.Status, 0) << readAgain.Err;
    EXPECT_EQ(Between(readAgain.Out, "<CardNo>", "</CardNo>"), cardNo);

    // The erased card stays on the encoder, for its room, expired long ago.
    const RunResult erased = home.Client({"erase"});
    // The erase result message ends with a space before its closing tag, and the match is exact.
    EXPECT_EQ(erased.Status, 0);
    EXPECT_NE(erased.Out.find("<ResultMessage>注销卡成功 </ResultMessage>"), std::string::npos);
    // The simulator's own view of the card: a check-out of 2000-01-01 00:00 and the room field
    // with "0208" padded by zero bytes.
    const RunResult shown = home.Sim({"show"});
    EXPECT_NE(shown.Out.find("check-out: 0001010000  (2000-01-01 00:00)"), std::string::npos)
        << shown.Out;
    EXPECT_NE(shown.Out.find("room:      3032303800000000  (\"0208\")"), std::string::npos)
        << shown.Out;

    // A raw request file without its zero byte.
    WriteFile(files.File("request.xml"), "<DoorRequest type=\"ReadCard\"/>");
    // The client still receives an answer to the file without its terminating zero byte, and exits
    // 0.
    EXPECT_EQ(home.Client({"send", files.File("request.xml")}).Status, 0);

    // A request the server drops answers nothing.
    WriteFile(files.File("broken.xml"), "<DoorRequest type=\"ReadCard\">");
    // An unclosed element gets no answer, and the client exits 2, the same status it gives when
    // nobody listens.
    EXPECT_EQ(home.Client({"send", files.File("broken.xml")}).Status, 2);

    // Detached, the encoder answers nothing. The copy issue fails with 500 and card number 0, yet
    // a row with IsCopy 1 and CardNo 0 is still stored, as the expected records show.
    ASSERT_EQ(home.Sim({"detach"}).Status, 0);
    std::vector<std::string> copyArgs = IssueArgs;
    copyArgs.push_back("--copy");
    const RunResult failedIssue = home.Client(copyArgs);
    EXPECT_EQ(failedIssue.Status, 1) << failedIssue.Out << failedIssue.Err;
    EXPECT_NE(failedIssue.Out.find("<ResultCode>500</ResultCode><ResultMessage>发卡失败"
                                   "</ResultMessage><CardNo>0</CardNo>"),
              std::string::npos);
    // Without an encoder nothing comes back: a failed read, answered.
    const RunResult unplugged = home.Client({"read"});
    // A read with no encoder is still answered, with 500, and exit status 1, not 2.
    EXPECT_EQ(unplugged.Status, 1);
    EXPECT_NE(unplugged.Out.find("<ResultCode>500</ResultCode><ResultMessage>读卡失败"),
              std::string::npos)
        << unplugged.Out;

    // Nothing can be cancelled without an encoder: the PMS must not think so.
    const RunResult unpluggedErase = home.Client({"erase"});
    // The erase must report failure, with the message's trailing space, rather than success.
    EXPECT_EQ(unpluggedErase.Status, 1);
    EXPECT_NE(unpluggedErase.Out.find("<ResultCode>500</ResultCode><ResultMessage>注销卡失败 "),
              std::string::npos)
        << unpluggedErase.Out;

    // Reattaching and then removing the card makes the read fail on a missing card, answered with
    // 500 and card number 0.
    ASSERT_EQ(home.Sim({"attach"}).Status, 0);
    ASSERT_EQ(home.Sim({"remove"}).Status, 0);
    const RunResult failedRead = home.Client({"read"});
    EXPECT_EQ(failedRead.Status, 1);
    EXPECT_NE(failedRead.Out.find("<ResultCode>500</ResultCode><ResultMessage>读卡失败"
                                  "</ResultMessage><CardNo>0</CardNo>"),
              std::string::npos)
        << failedRead.Out;

    // Stopping must end the daemon with exit status 0, with stdout holding only the start and stop
    // lines and stderr nothing.
    EXPECT_EQ(home.Stop(), 0) << home.DaemonErr();
    EXPECT_EQ(home.DaemonOut(), std::string(StartLine) + "\n" + StopLine + "\n");
    EXPECT_EQ(home.DaemonErr(), "");

    // Once the daemon is gone, the client exits 2.
    EXPECT_EQ(home.Client({"read"}).Status, 2); // nobody listens any more

    const std::string db = home.Database();
    const auto records =
        SqlRows(db, "select RegisterId, CardNo, RoomNo, CardType, IsCopy, "
                    "GuestName, CheckOutTime from T_IssueCardRecord order by rowid");
    // There are two rows in issue order: the successful issue and the failed copy. The check-out
    // is stored with milliseconds.
    const std::vector<std::vector<std::string>> expected = {
        {"R0001", cardNo, "00020208", "1", "0", "Test Guest", "2030-05-03 12:00:00.000"},
        {"R0001", "0", "00020208", "1", "1", "Test Guest", "2030-05-03 12:00:00.000"},
    };
    EXPECT_EQ(records, expected);
    // Both issues were for one room, so there is one row, whose LastCheckInTime both records must
    // repeat.
    const auto rooms = SqlRows(db, "select RoomNo, LastCheckInTime from T_Room");
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0][0], "00020208");
    // The copy took the stored start of the first card.
    EXPECT_EQ(SqlRows(db, "select LastCheckInTime from T_IssueCardRecord order by rowid"),
              (std::vector<std::vector<std::string>>{{rooms[0][1]}, {rooms[0][1]}}));

    // Each line is searched for separately, so their order is not checked. Most end in "\r\n".
    const std::string log = home.LogText();
    const std::vector<std::string> lines = {
        "发卡器为模拟器: ",       "收到消息: \r\n  <DoorRequest type=\"IssueCard\">",
        "房间(0208)发卡成功\r\n", "读卡成功，卡号为：" + cardNo + "\r\n",
        "注销卡成功\r\n",         "房间(0208)发卡失败\r\n",
        "注销卡失败\r\n",         "读卡失败\r\n",
        "完成一次操作\r\n"};
    for (const std::string& line : lines)
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The second daemon fails before printing anything, with the exact bind message on stderr. The
// daily log in the shared home names the port as taken.
TEST_F(DaemonTest, SecondDaemonOnTheSamePortFailsWithTheBindError) {
    home.Start();
    const RunResult second = home.Run("keyvaned", {"--home", home.Home()});
    EXPECT_NE(second.Status, 0);
    EXPECT_EQ(second.Err, "Could not bind socket. Address and port are already in use.\n");
    EXPECT_EQ(second.Out, "") << "said to have started";
    EXPECT_NE(DayLogText(home.Home())
                  .find("门锁接口监听服务器没有启动：端口 " + std::to_string(home.Port()) +
                        " 已被其他程序占用。\r\n"),
              std::string::npos);

    // The first one is unharmed.
    EXPECT_EQ(home.Client({"erase"}).Status, 0);
    // The first daemon keeps serving, and SIGINT also ends it with status 0.
    home.Signal(SIGINT);
    EXPECT_EQ(home.WaitForExit(), 0);
}

// The program copied away from its libraries must fail on a missing .so before it creates
// Client.db in the home.
TEST_F(DaemonTest, RefusesToStartWithoutTheEncoderLibraries) {
    // A copy of the program in a directory without the libraries beside it.
    const std::string lonely = files.File("keyvaned");
    fs::copy_file(BuildProgram("keyvaned"), lonely);
    const RunResult o = home.Run(lonely, {"--home", home.Home()});
    EXPECT_NE(o.Status, 0);
    EXPECT_NE(o.Err.find(".so"), std::string::npos) << o.Err;
    EXPECT_EQ(o.Out, "");
    EXPECT_FALSE(fs::exists(home.File("Client.db")));
}

// Status 64 marks a command-line mistake, 0 help or version, and 2 a client with nobody listening.
// The cases include a nonexistent home, an out-of-range port, a date without a time, an extra
// argument and an unknown option.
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
        {"keyvane-client", {"read", "--prot", "8886"}, 64},
        {"keyvane-client", {"--help"}, 0},
        {"keyvane-client", {"--port", std::to_string(home.Port()), "read"}, 2}, // nobody listens
    };
    for (const Case& c : cases) {
        // The trace names the program and its first argument, since several cases share a program.
        SCOPED_TRACE(std::string(c.Program) + " " + (c.Args.empty() ? "" : c.Args[0]));
        const RunResult o = home.Run(c.Program, c.Args);
        EXPECT_EQ(o.Status, c.Status) << o.Err;
        // The client's mistakes are one line, and where to find the help.
        if (c.Status == 64 && c.Program == std::string("keyvane-client")) {
            // A client mistake fills exactly one stderr line, pointing at the help, and writes
            // nothing to stdout.
            EXPECT_EQ(CountOf(o.Err, "\n"), 1u) << o.Err;
            EXPECT_NE(o.Err.find("; see keyvane-client"), std::string::npos) << o.Err;
            EXPECT_EQ(o.Out, "");
        }
    }
}

} // namespace
} // namespace keyvane::test
