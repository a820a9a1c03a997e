// Faults of the machine around a running keyvaned: a database that cannot
// be written, is locked or is deleted; a log that cannot be written; the
// encoder unplugged; the server killed in the middle of an issue.

#include "support/DaemonHome.h"
#include "support/EncoderHold.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LogFiles.h"
#include "support/LoopbackClient.h"
#include "support/Sql.h"
#include "support/WireTexts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::test {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// The immutable attribute on files or directories, which stops even root
// from writing through descriptors already open; cleared when it goes.
class Immutable {
  public:
    explicit Immutable(std::vector<std::string> paths) : paths_(std::move(paths)) {
        for (const std::string& p : paths_)
            if (Set(p, true))
                set_.push_back(p);
    }
    ~Immutable() {
        for (const std::string& p : set_)
            Set(p, false);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;

    bool Applied() const { return set_.size() == paths_.size(); }

  private:
    static bool Set(const std::string& path, bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    std::vector<std::string> paths_, set_;
};

// The messages (without time stamps) of the lines added to the log since
// the last call.
class LogReader {
  public:
    explicit LogReader(DaemonHome& server) : server_(server) {}

    std::vector<std::string> NewMessages() {
        const std::string text = server_.LogText();
        if (text.size() < seen_)
            seen_ = 0; // a new file
        std::vector<std::string> messages;
        for (std::size_t at = seen_; at < text.size();) {
            std::size_t end = text.find("\r\n", at);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(at, end - at);
            messages.push_back(line.size() >= 20 ? line.substr(20) : line);
            at = end + 2;
        }
        seen_ = text.size();
        return messages;
    }

  private:
    DaemonHome& server_;
    std::size_t seen_ = 0;
};

bool Has(const std::vector<std::string>& messages, const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
}

std::size_t Count(const std::vector<std::string>& messages, const std::string& m) {
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), m));
}

std::string Integrity(const std::string& db) {
    return SqlRows(db, "pragma integrity_check").at(0).at(0);
}

Rows Records(const std::string& db) {
    return SqlRows(db, "select RoomNo, CardNo, IsCopy from T_IssueCardRecord order by rowid");
}

class FaultTest : public ::testing::Test {
  protected:
    // Issues a card and expects it written: the reply carries the number of
    // the card now on the encoder.
    std::string IssueOk(DaemonHome& server, const std::string& room, bool copy = false,
                        bool awaitLog = true) {
        const RunResult r = server.Client(ClientIssueArgs("05", room, copy), awaitLog);
        EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
        const std::int64_t cardNo = server.Encoder().CardNo();
        EXPECT_EQ(r.Out, IssueOkReply(cardNo) + "\n");
        return std::to_string(cardNo);
    }
    void ReadOk(DaemonHome& server, const std::string& cardNo, bool awaitLog = true) {
        const RunResult r = server.Client({"read"}, awaitLog);
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Out, ReadOkReply(std::stoll(cardNo)) + "\n");
    }
    void StopCleanly(DaemonHome& server) {
        EXPECT_EQ(server.Stop(), 0) << server.DaemonErr();
        EXPECT_EQ(server.DaemonErr(), "");
    }
};

TEST_F(FaultTest, DatabaseThatCannotBeWritten) {
    DaemonHome server;
    server.Start();
    LogReader log(server);
    const std::string a = IssueOk(server, "0301");
    log.NewMessages();

    // As root, permission bits stop nothing; the immutable attribute does.
    const std::string db = server.Database();
    std::optional<Immutable> readOnly(std::in_place, std::vector<std::string>{db, db + "-wal"});
    if (!readOnly->Applied())
        GTEST_SKIP() << "this file system cannot make a file immutable";

    // No card without its record: the card's intent cannot be stored, so the
    // card is refused before the encoder is asked, with the database's own
    // text and why; the card on the encoder stays as it was.
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "copy" : "first card");
        const std::string room = copy ? "0301" : "0302";
        const RunResult r = server.Client(ClientIssueArgs("05", room, copy));
        EXPECT_EQ(r.Status, 1);
        EXPECT_EQ(r.Out, IssueFailedReply() + "\n");
        const auto m = log.NewMessages();
        EXPECT_EQ(Count(m, "disk I/O error"), 1u);
        EXPECT_TRUE(Has(m, "发卡意图无法保存，不能发卡: 房间0005" + room));
        EXPECT_TRUE(Has(m, "房间(" + room + ")发卡失败"));
        EXPECT_FALSE(Has(m, "新建房间0005" + room)) << "the stored start was not found";
        EXPECT_EQ(std::to_string(server.Encoder().CardNo()), a);
    }
    ReadOk(server, a);
    EXPECT_EQ(Records(db), (Rows{{"00050301", a, "0"}}));

    readOnly.reset();
    const std::string d = IssueOk(server, "0303");
    const auto m = log.NewMessages();
    EXPECT_TRUE(Has(m, "新建房间00050303"));
    EXPECT_EQ(Count(m, "disk I/O error"), 0u);

    EXPECT_EQ(Integrity(db), "ok");
    EXPECT_EQ(Records(db), (Rows{{"00050301", a, "0"}, {"00050303", d, "0"}}));
    EXPECT_EQ(SqlRows(db, "select RoomNo from T_Room order by rowid"),
              (Rows{{"00050301"}, {"00050303"}}));
    StopCleanly(server);
}

TEST_F(FaultTest, DatabaseLockedByAnotherProcess) {
    DaemonHome server;
    server.Start();
    LogReader log(server);
    const std::string a = IssueOk(server, "0401");

    // This test process holds the write lock, as a backup or a report tool might.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(server.Database().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
    log.NewMessages();

    // The copy's look-up reads past the lock; its intent waits for the
    // store's busy timeout and is not stored, so the card is refused with
    // the database's text and why, and the card on the encoder stays.
    const RunResult r = server.Client(ClientIssueArgs("05", "0401", true));
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, IssueFailedReply() + "\n");
    EXPECT_EQ(std::to_string(server.Encoder().CardNo()), a);
    auto m = log.NewMessages();
    EXPECT_EQ(Count(m, "database is locked"), 1u);
    EXPECT_TRUE(Has(m, "发卡意图无法保存，不能发卡: 房间00050401"));
    EXPECT_FALSE(Has(m, "新建房间00050401"));
    EXPECT_TRUE(Has(m, "完成一次操作"));

    ASSERT_EQ(sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    const std::string c = IssueOk(server, "0402");
    m = log.NewMessages();
    EXPECT_EQ(Count(m, "database is locked"), 0u);
    EXPECT_TRUE(Has(m, "新建房间00050402"));
    EXPECT_EQ(Integrity(server.Database()), "ok");
    EXPECT_EQ(Records(server.Database()), (Rows{{"00050401", a, "0"}, {"00050402", c, "0"}}));
    StopCleanly(server);
}

TEST_F(FaultTest, DatabaseDeletedWhileRunning) {
    DaemonHome server;
    server.Start();
    LogReader log(server);
    log.NewMessages();
    IssueOk(server, "0501");
    EXPECT_EQ(SqlCount(server.Database(), "T_IssueCardRecord"), 1);

    // The store notices that its file is gone, says so, and starts a new
    // one at the same path: nothing recorded from then on goes to the
    // unlinked file. The deleted records are the deleter's loss.
    fs::remove(server.Database());
    IssueOk(server, "0501", true);
    auto m = log.NewMessages();
    EXPECT_TRUE(Has(m, "数据库文件已不在原处，重新打开: " + server.Database()));
    EXPECT_TRUE(Has(m, "新建房间00050501")) << "a copy for a room the new store does not know";
    EXPECT_TRUE(Has(m, "房间(0501)发卡成功"));
    IssueOk(server, "0502");
    m = log.NewMessages();
    EXPECT_TRUE(Has(m, "新建房间00050502"));
    EXPECT_FALSE(Has(m, "数据库文件已不在原处，重新打开: " + server.Database()));
    EXPECT_TRUE(fs::exists(server.Database()));
    StopCleanly(server);

    server.Start();
    EXPECT_EQ(Integrity(server.Database()), "ok");
    EXPECT_EQ(SqlCount(server.Database(), "T_IssueCardRecord"), 2);
    EXPECT_EQ(SqlCount(server.Database(), "T_Room"), 2);
    IssueOk(server, "0503");
    EXPECT_EQ(SqlCount(server.Database(), "T_IssueCardRecord"), 3);
    StopCleanly(server);
}

TEST_F(FaultTest, LogThatCannotBeWritten) {
    DaemonHome server;
    server.Start();
    const std::string logPath = server.LogPath();
    ASSERT_FALSE(logPath.empty());
    IssueOk(server, "0601");

    // A directory where the day's log file should be: lines are dropped,
    // standard error says so once, and the requests are served all the same.
    fs::rename(logPath, server.File("before.txt"));
    fs::create_directory(logPath);
    const std::string b = IssueOk(server, "0602", false, false);
    ReadOk(server, b, false);
    EXPECT_EQ(SqlCount(server.Database(), "T_IssueCardRecord"), 2);
    fs::remove(logPath);
    ReadOk(server, b);
    std::string text = ReadFile(logPath);
    EXPECT_TRUE(text.find(" 收到消息: \r\n  <DoorRequest type=\"ReadCard\"/>\r\n") !=
                std::string::npos)
        << text;
    EXPECT_EQ(CountOf(text, " 收到消息: \r\n  "), 1u) << "lines of the fault came back";
    EXPECT_EQ(CountOf(text, "读卡成功，卡号为：" + b + "\r\n"), 1u);
    EXPECT_EQ(CountOf(text, "房间(0602)"), 0u);

    // Another process's lock on the file is advice the log does not take
    // (Linux has no share-deny-write): the lines go in all the same.
    {
        const int fd = ::open(logPath.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        ReadOk(server, b);
        ::close(fd);
    }
    text = ReadFile(logPath);
    EXPECT_EQ(CountOf(text, " 收到消息: \r\n  "), 2u);

    // The whole directory unwritable: no file can be made for the log, while
    // the store writes on into the files it has open.
    fs::rename(logPath, server.File("after.txt"));
    {
        Immutable directory({server.Home()});
        if (directory.Applied()) {
            const std::string c = IssueOk(server, "0603", false, false);
            ReadOk(server, c, false);
            EXPECT_EQ(server.LogPath(), "");
            EXPECT_EQ(SqlCount(server.Database(), "T_IssueCardRecord"), 3);
        } else {
            std::cout << "[ skipped  ] this file system cannot make a directory immutable\n";
        }
    }
    const RunResult erased = server.Client({"erase"});
    EXPECT_EQ(erased.Out, EraseOkReply() + "\n");
    text = ReadFile(logPath);
    EXPECT_EQ(CountOf(text, " 收到消息: \r\n  "), 1u);
    EXPECT_EQ(CountOf(text, " 注销卡成功\r\n"), 1u);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.DaemonErr(),
              "The log file " + logPath + " is not a regular file: its lines are dropped.\n");
}

TEST_F(FaultTest, EncoderUnpluggedAndPluggedBackInTheMiddleOfARun) {
    DaemonHome server;
    server.Start();
    LogReader log(server);
    const std::string a = IssueOk(server, "0701");
    ReadOk(server, a);
    log.NewMessages();

    ASSERT_EQ(server.Sim({"detach"}).Status, 0);
    RunResult r = server.Client(ClientIssueArgs("05", "0702"));
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, IssueFailedReply() + "\n");
    auto m = log.NewMessages();
    const std::vector<std::string> issueLines(m.begin() + 3, m.end());
    EXPECT_EQ(issueLines, (std::vector<std::string>{"此卡不是有效卡！", "发卡失败",
                                                    "房间(0702)发卡失败", "完成一次操作"}));

    // A read gets nothing back in the buffer it gave the library: a failed
    // read that says so, answered.
    r = server.Client({"read"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, ReplyText("500", "读卡失败", 0) + "\n");
    m = log.NewMessages();
    const std::vector<std::string> readLines(m.begin() + 3, m.end());
    EXPECT_EQ(readLines, (std::vector<std::string>{"发卡器没有返回卡片数据，请检查发卡器是否连接！",
                                                   "读卡失败", "读卡失败", "完成一次操作"}));

    // Nor can a card be erased: the PMS hears that it was not.
    r = server.Client({"erase"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, ReplyText("500", "注销卡失败 ", 0) + "\n");
    m = log.NewMessages();
    const std::vector<std::string> eraseLines(m.begin() + 3, m.end());
    EXPECT_EQ(eraseLines,
              (std::vector<std::string>{"注销卡：发卡器没有返回卡片数据，请检查发卡器是否连接！",
                                        "注销卡失败", "完成一次操作"}));

    ASSERT_EQ(server.Sim({"attach"}).Status, 0);
    ReadOk(server, a); // the failed issue left the card as it was
    const std::string c = IssueOk(server, "0703");
    ReadOk(server, c);
    EXPECT_EQ(Records(server.Database()),
              (Rows{{"00050701", a, "0"}, {"00050702", "0", "0"}, {"00050703", c, "0"}}));
    EXPECT_EQ(server.Encoder().Overlaps, 0);
    StopCleanly(server);
}

TEST_F(FaultTest, KilledDuringAnIssueThenRestarted) {
    // Slow enough that the kill lands inside the device's work.
    DaemonHome server({.LatencyMs = 150});
    server.Start();
    const std::string a = IssueOk(server, "0801");
    const std::string b = IssueOk(server, "0802");
    const std::string ini = ReadFile(server.File("Option.ini"));
    const Rows committed = {{"00050801", a, "0"}, {"00050802", b, "0"}};

    const std::size_t started = CountOf(server.LogText(), " 执行操作->\r\n");
    LoopbackClient issue(server.Port());
    std::vector<std::string> values = IssueValues();
    values[4] = "0803";
    issue.Send(WithZero(IssueXml(values)));
    Eventually([&] { return CountOf(server.LogText(), " 执行操作->\r\n") != started; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.Kill();
    const WireResult cut = issue.ReadToClose();
    EXPECT_TRUE(cut.Closed);
    EXPECT_EQ(cut.Received, "");
    EXPECT_EQ(CountOf(server.LogText(), "房间(0803)"), 0u) << "the kill came too late";

    server.Start();
    EXPECT_EQ(ReadFile(server.File("Option.ini")), ini);
    EXPECT_EQ(Integrity(server.Database()), "ok");
    EXPECT_EQ(Records(server.Database()), committed);
    EXPECT_EQ(SqlRows(server.Database(), "select RoomNo from T_Room order by rowid"),
              (Rows{{"00050801"}, {"00050802"}}));

    const std::string c = IssueOk(server, "0804");
    ReadOk(server, c);
    EXPECT_EQ(SqlCount(server.Database(), "T_IssueCardRecord"), 3);
    EXPECT_EQ(server.Encoder().Overlaps, 0);
    StopCleanly(server);
}

// An issue sent on its own connection; returns once the server has begun
// to work on it.
std::unique_ptr<LoopbackClient> IssueUnderWay(DaemonHome& server, const std::string& room) {
    const std::size_t started = CountOf(server.LogText(), " 执行操作->\r\n");
    auto issue = std::make_unique<LoopbackClient>(server.Port());
    std::vector<std::string> values = IssueValues();
    values[4] = room;
    issue->Send(WithZero(IssueXml(values)));
    Eventually([&] { return CountOf(server.LogText(), " 执行操作->\r\n") != started; });
    return issue;
}

TEST_F(FaultTest, StopAnswersTheRequestInTheEncoderAndClosesTheSilentOnes) {
    // SIGHUP (the terminal closes) stops in order like the other two.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        // Slow encoder calls: the issue is still in the encoder when the
        // stop begins, and ends well inside the stop's wait.
        DaemonHome server({.LatencyMs = 150});
        server.Start();
        LoopbackClient silent(server.Port());
        LoopbackClient halfway(server.Port());
        halfway.Send("<DoorRequest type=\"Rea");
        const auto issue = IssueUnderWay(server, "0901");

        server.Signal(signal);
        const WireResult answered = issue->ReadToClose();
        EXPECT_TRUE(answered.Closed);
        const std::int64_t cardNo = server.Encoder().CardNo();
        EXPECT_EQ(answered.Received, WithZero(IssueOkReply(cardNo)));
        for (LoopbackClient* c : {&silent, &halfway}) {
            const WireResult cut = c->ReadToClose();
            EXPECT_TRUE(cut.Closed);
            EXPECT_EQ(cut.Received, "");
        }
        EXPECT_EQ(server.WaitForExit(), 0);
        EXPECT_EQ(server.DaemonOut(), "门锁接口监听服务器已经启动...\n接口监听服务器已经停止。\n");
        EXPECT_EQ(server.DaemonErr(), "");
        EXPECT_EQ(Records(server.Database()), (Rows{{"00020901", std::to_string(cardNo), "0"}}));
        EXPECT_EQ(CountOf(server.LogText(), " 执行操作->\r\n"), 1u);
    }
}

TEST_F(FaultTest, StopWithIssuesQueuedStartsNoCardAndCutsNoneOff) {
    // Each issue takes about 0.8 s in the encoder: 30 of them queue up.
    DaemonHome server({.LatencyMs = 100});
    server.Start();
    const std::int64_t callsBefore = server.Encoder().Calls;
    constexpr int Issues = 30;
    std::vector<std::future<WireResult>> replies;
    for (int i = 0; i < Issues; ++i) {
        std::vector<std::string> values = IssueValues();
        values[4] = std::to_string(1001 + i);
        const std::string request = IssueXml(values) + std::string(1, '\0');
        // From 5 addresses: one address's requests wait for the encoder
        // 8 at a time at most.
        const std::string from = "127.0.0." + std::to_string(1 + i % 5);
        replies.push_back(std::async(std::launch::async, [&server, request, from] {
            return Exchange(server.Port(), request, std::chrono::seconds(60), from);
        }));
    }
    // Every one has been read and waits for the encoder, or is in it.
    ASSERT_TRUE(Eventually(
        [&] { return CountOf(server.LogText(), " 执行操作->\r\n") == std::size_t{Issues}; }));

    server.Terminate();
    EXPECT_EQ(server.WaitForExit(), 0) << server.DaemonErr();
    int written = 0, failed = 0, unanswered = 0;
    std::vector<std::string> writtenNumbers;
    for (auto& reply : replies) {
        const WireResult r = reply.get();
        const std::string cardNo = Between(r.Received, "<CardNo>", "</CardNo>");
        if (r.Received == IssueFailedReply() + std::string(1, '\0')) {
            ++failed;
        } else if (!cardNo.empty() && r.Received == IssueOkReply(std::stoll(cardNo)) + '\0') {
            ++written;
            writtenNumbers.push_back(cardNo);
        } else {
            ++unanswered;
            EXPECT_EQ(r.Received, "");
        }
    }
    const SimState encoder = server.Encoder();
    // A card written and answered took four library calls: IniUsb, RoomCard,
    // GetCardInfo and the beep.
    const std::int64_t calls = encoder.Calls - callsBefore;
    const Rows records = SqlRows(server.Database(), "select CardNo from T_IssueCardRecord");
    const auto recordedCards =
        std::count_if(records.begin(), records.end(), [](const auto& r) { return r[0] != "0"; });
    std::cout << "replies of 200: " << written << ", of 500: " << failed << ", none: " << unanswered
              << "; records: " << records.size() << " (" << recordedCards
              << " with a card); encoder calls: " << calls << '\n';

    // The one in the encoder when the stop came finished with its reply and
    // its record; every other issue failed at once, with its record.
    EXPECT_GE(written, 1);
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(written + failed, Issues);
    EXPECT_EQ(records.size(), std::size_t{Issues});
    EXPECT_EQ(recordedCards, written);
    EXPECT_EQ(calls, 4 * written) << "a card was begun and not finished";
    // The card left on the encoder is one that was answered.
    EXPECT_NE(
        std::find(writtenNumbers.begin(), writtenNumbers.end(), std::to_string(encoder.CardNo())),
        writtenNumbers.end());
}

TEST_F(FaultTest, StoppedWhileTheEncoderHangsInAnIssue) {
    DaemonHome server;
    server.Start();
    // The encoder hangs: the next library call waits until the test lets go.
    EncoderHold hung(server.File("encoder.state"));
    const auto issue = IssueUnderWay(server, "0901");

    server.Terminate();
    // The stop waits its five seconds for the issue, says so, and then the
    // program ends although the encoder still hangs.
    EXPECT_EQ(server.WaitForExit(), 1);
    EXPECT_EQ(server.DaemonErr(), "Terminate Thread Timeout\n");
    EXPECT_EQ(server.DaemonOut(), "门锁接口监听服务器已经启动...\n") << "the stop line was written";
    const WireResult cut = issue->ReadToClose();
    EXPECT_TRUE(cut.Closed);
    EXPECT_EQ(cut.Received, "");
    hung.Release();

    // Nothing reached the card or the store; the database is whole.
    EXPECT_EQ(server.Encoder().Card, "blank");
    EXPECT_EQ(SqlCount(server.Database(), "T_IssueCardRecord"), 0);
    EXPECT_EQ(Integrity(server.Database()), "ok");
}

// Killed while the encoder writes: the card's intent was stored before the
// encoder was asked, so the next start says which card may be out there
// without its number, and the store keeps the intent for the audit.
TEST_F(FaultTest, KilledWhileTheEncoderWritesLeavesAnIntentTheNextStartReports) {
    DaemonHome server;
    server.Start();
    const std::string a = IssueOk(server, "0901");
    {
        EncoderHold hung(server.File("encoder.state"));
        const auto issue = IssueUnderWay(server, "0902");
        // Open: stored, with no outcome yet.
        Eventually([&] {
            return SqlRows(server.Database(),
                           "select count(*) from T_IssueIntent where ClosedAt is null") ==
                   Rows{{"1"}};
        });
        server.Kill();
        hung.Release();
    }
    EXPECT_EQ(Integrity(server.Database()), "ok");

    server.Start();
    LogReader log(server);
    const auto m = log.NewMessages();
    const auto reported = std::count_if(m.begin(), m.end(), [](const std::string& line) {
        return line.starts_with("上次运行未完成的发卡，卡片可能已写入而卡号未记录: 房间00020902 ");
    });
    EXPECT_EQ(reported, 1) << server.LogText();
    EXPECT_EQ(SqlRows(server.Database(), "select RoomNo, coalesce(CardNo, 'null'), Outcome from "
                                         "T_IssueIntent order by rowid"),
              (Rows{{"00050901", a, "已写卡"}, {"00020902", "", "中断"}}));
    StopCleanly(server);
}

TEST_F(FaultTest, StoppedWhileTheEncoderHangsAtStartUp) {
    struct Case {
        const char* Name;
        bool Answers; // within the stop's wait
        int Status;
        std::string Err;
    };
    const Case cases[] = {
        {"the encoder answers soon after", true, 0, ""},
        {"the encoder never answers", false, 1,
         "Stopped during start-up: the card encoder had not answered 5 seconds after the "
         "stop\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        DaemonHome server;
        // The encoder's Open, the first library call, waits for the test.
        EncoderHold hung(server.File("encoder.state"));
        server.Launch();
        ASSERT_TRUE(Eventually([&] { return CountOf(server.LogText(), "发卡器为模拟器") == 1; }));

        server.Terminate();
        if (c.Answers) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            hung.Release();
        }
        EXPECT_EQ(server.WaitForExit(), c.Status);
        EXPECT_EQ(server.DaemonErr(), c.Err);
        // It never served.
        EXPECT_EQ(server.DaemonOut(), "");
        hung.Release();
    }
}

TEST_F(FaultTest, ASecondSignalEndsTheProgramAtOnce) {
    for (const int second : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(second);
        DaemonHome server;
        server.Start();
        EncoderHold hung(server.File("encoder.state"));
        const auto issue = IssueUnderWay(server, "0902");
        server.Terminate();
        // Wait until the stop is under way: nothing more is accepted.
        Eventually([&] { return !Accepts(server.Port()); });
        server.Signal(second);
        EXPECT_EQ(server.WaitForExit(), 1);
        // Gone before the stop's wait ran out, with the encoder still hung.
        EXPECT_EQ(server.DaemonErr(), "");
        EXPECT_EQ(server.DaemonOut(), "门锁接口监听服务器已经启动...\n");
    }
}

} // namespace
} // namespace keyvane::test
