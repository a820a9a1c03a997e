// keyvaned serving the PMS through the maker's libraries under Wine (our
// simulator built as them), from a program directory that also holds the
// Linux libraries: the Windows ones must win. encoder-sim plays the person
// at the encoder, on the same one encoder.

#include "support/DaemonHome.h"
#include "support/Eventually.h"
#include "support/WineBridge.h"
#include "support/WireTexts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <memory>

namespace keyvane::test {
namespace {

class BridgeDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        arch_ = RunnableWindowsArch();
        if (arch_.empty())
            GTEST_SKIP() << "no Wine that runs here for a Windows set of this build";
    }
    void TearDown() override {
        if (home_ && home_->Running())
            home_->Stop();
    }

    // The Linux libraries lie in the program directory too; the Windows ones
    // are used.
    void StartDaemon(int latencyMs = 0) {
        home_ = std::make_unique<DaemonHome>(DaemonHome::Settings{
            .LatencyMs = latencyMs, .WindowsLibraryDir = WindowsSimulatorDir(arch_)});
        home_->Start();
    }
    RunResult Sim(const std::vector<std::string>& args) { return home_->Sim(args); }
    RunResult Client(const std::vector<std::string>& args) { return home_->Client(args); }
    std::string EncoderShows() { return Sim({"show"}).Out; }
    // The library calls the encoder has seen.
    long Calls(const std::string& shown) {
        const auto at = shown.find("calls:");
        return at == std::string::npos ? -1 : std::stol(shown.substr(at + 6));
    }
    long Calls() { return Calls(EncoderShows()); }
    // Waits (bounded) until an issue begun after `before` calls is inside
    // RoomCard, its second library call; false when it never got there.
    bool WaitUntilWriting(long before) {
        return Eventually([&] {
            const std::string shown = EncoderShows();
            return Calls(shown) == before + 2 && shown.find("busy:       pid") != std::string::npos;
        });
    }

    std::string arch_;
    std::unique_ptr<DaemonHome> home_;
};

TEST_F(BridgeDaemon, IssuesReadsAndErasesThroughWine) {
    StartDaemon();
    const RunResult issued = Client(ClientIssueArgs("02", "0208"));
    ASSERT_EQ(issued.Status, 0) << issued.Out << issued.Err;
    const std::string cardNo = Between(issued.Out, "<CardNo>", "</CardNo>");
    EXPECT_NE(cardNo, "0");
    // The person at the encoder sees the card that the Windows library wrote.
    const std::string shown = EncoderShows();
    EXPECT_NE(shown.find("card:       card text"), std::string::npos) << shown;
    EXPECT_NE(shown.find("(card number, positions 4-7 "), std::string::npos);
    EXPECT_NE(shown.find(": " + cardNo + ")"), std::string::npos) << shown;
    EXPECT_NE(shown.find("(\"0208\")"), std::string::npos) << shown;

    const RunResult read = Client({"read"});
    EXPECT_EQ(read.Status, 0) << read.Out;
    EXPECT_EQ(Between(read.Out, "<CardNo>", "</CardNo>"), cardNo);
    EXPECT_EQ(Client({"erase"}).Status, 0);

    // A copy card for the same stay.
    const RunResult copy = Client(ClientIssueArgs("02", "0208", true));
    EXPECT_EQ(copy.Status, 0) << copy.Out;

    // A write that does not read back the same fails: the guest card on the
    // encoder keeps what it had.
    ASSERT_EQ(Sim({"fail-next-write"}).Status, 0);
    const RunResult unverified = Client(ClientIssueArgs("02", "0301"));
    EXPECT_EQ(unverified.Status, 1) << unverified.Out;

    // The card taken off: the read fails with its reply.
    ASSERT_EQ(Sim({"remove"}).Status, 0);
    const RunResult noCard = Client({"read"});
    EXPECT_EQ(noCard.Status, 1);
    EXPECT_NE(noCard.Out.find("<ResultCode>500</ResultCode><ResultMessage>读卡失败"),
              std::string::npos)
        << noCard.Out;
    ASSERT_EQ(Sim({"blank"}).Status, 0);

    // Unplugged, then plugged in again.
    ASSERT_EQ(Sim({"detach"}).Status, 0);
    EXPECT_EQ(Client(ClientIssueArgs("02", "0302")).Status, 1);
    ASSERT_EQ(Sim({"attach"}).Status, 0);
    const RunResult again = Client(ClientIssueArgs("02", "0302"));
    EXPECT_EQ(again.Status, 0) << again.Out;
    EXPECT_EQ(Between(Client({"read"}).Out, "<CardNo>", "</CardNo>"),
              Between(again.Out, "<CardNo>", "</CardNo>"));

    EXPECT_EQ(home_->Stop(), 0);
    EXPECT_EQ(home_->DaemonErr(), ""); // nothing of Wine's own
    EXPECT_NE(home_->DaemonOut().find("接口监听服务器已经停止。"), std::string::npos);

    const std::string log = home_->LogText();
    for (const std::string& line :
         {"发卡器库经Wine使用: " + home_->DaemonDirectory() + "PRORFL32.dll",
          std::string("发卡器库在沙箱中运行（bubblewrap）：没有网络"),
          std::string("发卡器为模拟器: "), std::string("连接USB发卡器成功"),
          std::string("房间(0208)发卡成功"), "读卡成功，卡号为：" + cardNo,
          std::string("注销卡成功"), std::string("发卡器读卡失败！"), std::string("发卡失败！\r\n"),
          std::string("此卡不是有效卡！"), std::string("房间(0302)发卡成功")})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(Sim({"show"}).Out.find("overlaps:   0") != std::string::npos, true);
}

TEST_F(BridgeDaemon, HostKilledDuringAnIssueFailsThatIssueOnly) {
    StartDaemon(700); // long enough to kill the host inside a call
    const std::vector<pid_t> hosts = EncoderHostsOf(home_->DaemonPid());
    ASSERT_EQ(hosts.size(), 1u);

    // The issue calls IniUsb, then RoomCard: the host dies inside RoomCard,
    // whose failure shows in the card read back (a failed IniUsb would not).
    const long before = Calls();
    auto issue =
        std::async(std::launch::async, [&] { return Client(ClientIssueArgs("02", "0401")); });
    ASSERT_TRUE(WaitUntilWriting(before));
    ::kill(hosts[0], SIGKILL);
    const RunResult failed = issue.get();
    EXPECT_EQ(failed.Status, 1) << failed.Out;

    const RunResult next = Client(ClientIssueArgs("02", "0402"));
    EXPECT_EQ(next.Status, 0) << next.Out;
    const std::string log = home_->LogText();
    EXPECT_NE(log.find("时意外退出，下次调用时重新启动"), std::string::npos);
    EXPECT_NE(log.find("发卡器桥接程序已重新启动"), std::string::npos);
    EXPECT_NE(log.find("房间(0401)发卡失败"), std::string::npos);
    EXPECT_NE(log.find("房间(0402)发卡成功"), std::string::npos);
}

TEST_F(BridgeDaemon, StopLetsTheCardInTheEncoderFinish) {
    StartDaemon(700); // the stop lands inside the card's write
    const std::vector<pid_t> hosts = EncoderHostsOf(home_->DaemonPid());
    ASSERT_EQ(hosts.size(), 1u);

    const long before = Calls();
    auto issue =
        std::async(std::launch::async, [&] { return Client(ClientIssueArgs("02", "0501")); });
    ASSERT_TRUE(WaitUntilWriting(before));
    // As systemd stops the service with KillMode=mixed: keyvaned alone is
    // signalled, and nothing of keyvaned's passes it on to the host.
    home_->Signal(SIGTERM);

    const RunResult issued = issue.get();
    EXPECT_EQ(issued.Status, 0) << issued.Out;
    const std::string cardNo = Between(issued.Out, "<CardNo>", "</CardNo>");
    EXPECT_EQ(home_->WaitForExit(), 0) << home_->DaemonErr();
    EXPECT_EQ(home_->DaemonErr(), "");
    EXPECT_NE(home_->DaemonOut().find("接口监听服务器已经停止。"), std::string::npos);
    // The card on the encoder is the one answered, and it is recorded.
    EXPECT_NE(EncoderShows().find(": " + cardNo + ")"), std::string::npos) << cardNo;
    const std::string log = home_->LogText();
    EXPECT_NE(log.find("房间(0501)发卡成功"), std::string::npos);
    EXPECT_EQ(log.find("时意外退出"), std::string::npos) << "the host was cut off";
}

} // namespace
} // namespace keyvane::test
