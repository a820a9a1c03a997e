// keyvaned serving the PMS through the maker's libraries under Wine (our
// simulator built as them), from a program directory that also holds the
// Linux libraries: the Windows ones must win. encoder-sim plays the person
// at the encoder, on the same one encoder.

#include "common/AppPaths.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/WineBridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BridgeDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        arch_ = RunnableWindowsArch();
        if (arch_.empty())
            GTEST_SKIP() << "no Wine that runs here for a Windows set of this build";
        // The Linux libraries lie there too; the Windows ones are used.
        MakeProgramDirectory(program_.Path(), {"keyvaned", "libPRORFL32.so", "libd12c.so"},
                             WindowsSimulatorDir(arch_));
        port_ = FreePort();
        WriteFile(home_.File("Option.ini"),
                  "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) +
                      "\r\n[DoorlockOption]\r\nHotelID=1\r\nBianhao=1\r\nUseNativeDoorlockDb=1\r\n"
                      "SaveDoorlockRecord=1\r\nWinePrefix=" +
                      SharedWinePrefix() + "\r\n");
        ASSERT_EQ(Sim({"reset"}).Status, 0);
        ASSERT_EQ(Sim({"blank"}).Status, 0);
    }
    void TearDown() override {
        if (daemon_) {
            daemon_->Signal(SIGTERM);
            daemon_->Wait();
        }
    }

    std::map<std::string, std::string> Env() const {
        std::map<std::string, std::string> env = {
            {"ENCODER_SIM_STATE", home_.File("encoder.state")}};
        if (latencyMs_)
            env["ENCODER_SIM_LATENCY_MS"] = std::to_string(latencyMs_);
        return env;
    }
    RunResult Run(const std::string& path, const std::vector<std::string>& args) {
        return Child(path, args, Env(), scratch_.Path()).Finish();
    }
    RunResult Sim(const std::vector<std::string>& args) {
        return Run(ProgramDirectory() + "encoder-sim", args);
    }
    RunResult Client(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", std::to_string(port_)});
        return Run(ProgramDirectory() + "keyvane-client", args);
    }
    void StartDaemon() {
        daemon_ = std::make_unique<Child>(program_.File("keyvaned"),
                                          std::vector<std::string>{"--home", home_.Path()}, Env(),
                                          scratch_.Path());
        for (int i = 0; i < 6000 && !Accepts(port_) && daemon_->Running(); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(Accepts(port_)) << daemon_->Err();
    }
    std::string LogText() const {
        std::string text;
        for (const auto& e : fs::directory_iterator(home_.Path()))
            if (e.path().extension() == ".LOG")
                text += ReadFile(e.path().string());
        return text;
    }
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
        for (int i = 0; i < 2000; ++i) {
            const std::string shown = EncoderShows();
            if (Calls(shown) == before + 2 && shown.find("busy:       pid") != std::string::npos)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::string arch_;
    TempDir program_, home_, scratch_;
    std::uint16_t port_ = 0;
    int latencyMs_ = 0;
    std::unique_ptr<Child> daemon_;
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

    daemon_->Signal(SIGTERM);
    const RunResult stopped = daemon_->Finish();
    daemon_.reset();
    EXPECT_EQ(stopped.Status, 0);
    EXPECT_EQ(stopped.Err, ""); // nothing of Wine's own
    EXPECT_NE(stopped.Out.find("接口监听服务器已经停止。"), std::string::npos);

    const std::string log = LogText();
    for (const std::string& line :
         {"发卡器库经Wine使用: " + program_.File("PRORFL32.dll"), std::string("发卡器为模拟器: "),
          std::string("连接USB发卡器成功"), std::string("房间(0208)发卡成功"),
          "读卡成功，卡号为：" + cardNo, std::string("注销卡成功"), std::string("发卡器读卡失败！"),
          std::string("发卡失败！\r\n"), std::string("此卡不是有效卡！"),
          std::string("房间(0302)发卡成功")})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(Sim({"show"}).Out.find("overlaps:   0") != std::string::npos, true);
}

TEST_F(BridgeDaemon, HostKilledDuringAnIssueFailsThatIssueOnly) {
    latencyMs_ = 700; // long enough to kill the host inside a call
    StartDaemon();
    const std::vector<pid_t> hosts = EncoderHostsOf(daemon_->Pid());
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
    const std::string log = LogText();
    EXPECT_NE(log.find("时意外退出，下次调用时重新启动"), std::string::npos);
    EXPECT_NE(log.find("发卡器桥接程序已重新启动"), std::string::npos);
    EXPECT_NE(log.find("房间(0401)发卡失败"), std::string::npos);
    EXPECT_NE(log.find("房间(0402)发卡成功"), std::string::npos);
}

TEST_F(BridgeDaemon, StopLetsTheCardInTheEncoderFinish) {
    latencyMs_ = 700; // the stop lands inside the card's write
    StartDaemon();
    const std::vector<pid_t> hosts = EncoderHostsOf(daemon_->Pid());
    ASSERT_EQ(hosts.size(), 1u);

    const long before = Calls();
    auto issue =
        std::async(std::launch::async, [&] { return Client(ClientIssueArgs("02", "0501")); });
    ASSERT_TRUE(WaitUntilWriting(before));
    // As systemd stops the service with KillMode=mixed: keyvaned alone is
    // signalled, and nothing of keyvaned's passes it on to the host.
    daemon_->Signal(SIGTERM);

    const RunResult issued = issue.get();
    EXPECT_EQ(issued.Status, 0) << issued.Out;
    const std::string cardNo = Between(issued.Out, "<CardNo>", "</CardNo>");
    const RunResult stopped = daemon_->Finish();
    daemon_.reset();
    EXPECT_EQ(stopped.Status, 0) << stopped.Err;
    EXPECT_EQ(stopped.Err, "");
    EXPECT_NE(stopped.Out.find("接口监听服务器已经停止。"), std::string::npos);
    // The card on the encoder is the one answered, and it is recorded.
    EXPECT_NE(EncoderShows().find(": " + cardNo + ")"), std::string::npos) << cardNo;
    const std::string log = LogText();
    EXPECT_NE(log.find("房间(0501)发卡成功"), std::string::npos);
    EXPECT_EQ(log.find("时意外退出"), std::string::npos) << "the host was cut off";
}

} // namespace
} // namespace keyvane::test
