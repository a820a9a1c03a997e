#include "log/LogFile.h"
#include "common/PeerScope.h"
#include "support/Eventually.h"
#include "support/FixedClock.h"
#include "support/LogFiles.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sched.h>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace keyvane;
using namespace keyvane::test;

TEST(LogFile, LineFormatAndFileName) {
    TempDir dir;
    FixedClock clock(At(2024, 2, 1, 9, 5, 7));
    const std::string name = TLogFile::FileNameFor(dir.Path(), At(2024, 1, 31, 23, 59));
    EXPECT_EQ(name, dir.Path() + "20240131.LOG");
    TLogFile log(name, clock);
    EXPECT_FALSE(std::filesystem::exists(name)); // nothing touched before the first line
    log.WriteLog("abc");
    log.WriteLog("");
    log.WriteLog("收到消息: ", "<R type=\"ReadCard\"/>");
    EXPECT_EQ(ReadFile(name), "2024-02-01 09:05:07 abc\r\n2024-02-01 09:05:07 \r\n"
                              "2024-02-01 09:05:07 收到消息: \r\n  <R type=\"ReadCard\"/>\r\n");
}

// Every line that starts with a time stamp was stamped by the log: whatever
// a text holds, its control characters are written in the visible form,
// once, and a text received from outside never begins a line.
TEST(LogFile, TextsGivenCannotForgeALine) {
    const std::string forged = "2026-12-18 09:00:00 发卡成功,卡号为:9999";
    const struct {
        const char* Name;
        std::string Message, Received;
        bool Quoting;
        std::string Written;
    } cases[] = {
        {"a CR LF in a text", "房间(02\r\n" + forged + ")发卡失败", "", false,
         "房间(02#13#10" + forged + ")发卡失败\r\n"},
        {"a lone LF, a lone CR", "a\nb\rc", "", false, "a#10b#13c\r\n"},
        {"other control characters and bytes that are no UTF-8",
         std::string("t\tz\0e\x1b[2J\x7f\xc2\x85\xff", 13), "", false,
         "t#9z#0e#27[2J#127#133#255\r\n"},
        // Shown as it is, not escaped again: "#" itself is no control character.
        {"a text that holds #13 already", "a#13#10b", "", false, "a#13#10b\r\n"},
        {"a received text that begins with a time stamp", "收到消息: ", forged + "\r\n" + forged,
         true, "收到消息: \r\n  " + forged + "#13#10" + forged + "\r\n"},
        {"an empty received text", "收到消息: ", "", true, "收到消息: \r\n  \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        FixedClock clock(At(2024, 2, 1, 9, 5, 7));
        TLogFile log(dir.File("20240201.LOG"), clock);
        if (c.Quoting)
            log.WriteLog(c.Message, c.Received);
        else
            log.WriteLog(c.Message);
        EXPECT_EQ(ReadFile(log.FileName), "2024-02-01 09:05:07 " + c.Written);
    }
}

// The lines written while a thread serves a peer: at most 20 a second for
// each peer after a first 200, a long line counting once for each KiB
// begun; the others are counted, and the count said once the second is over.
TEST(LogFile, APeerGetsAFewLinesASecondAndTheCountOfTheRest) {
    ASSERT_EQ(TLogFile::PeerLinesPerSecond, 20u);
    ASSERT_EQ(TLogFile::PeerLinesAtOnce, 200u);
    TempDir dir;
    FixedClock clock(At(2024, 2, 1, 9, 5, 7));
    auto log = std::make_unique<TLogFile>(dir.File("20240201.LOG"), clock);
    const auto lines = [&](const std::string& text) {
        return CountOf(ReadFile(log->FileName), text);
    };
    const auto flood = [&](const std::string& peer, int count, const std::string& text) {
        const PeerScope scope(peer);
        for (int i = 0; i < count; ++i)
            log->WriteLog(text + " " + std::to_string(i));
    };
    flood("XML客户端 10.0.0.1", 250, "flood");
    flood("XML客户端 10.0.0.2", 5, "other");
    log->WriteLog("the program's own");
    EXPECT_EQ(lines(" flood "), 200u);
    EXPECT_EQ(lines(" flood 199\r\n"), 1u);
    EXPECT_EQ(lines(" other "), 5u);
    EXPECT_EQ(lines(" the program's own\r\n"), 1u);
    EXPECT_EQ(lines("未写入"), 0u) << "the second is not over";

    // A second on: the count first, one of the twenty lines of that second.
    clock.Set(At(2024, 2, 1, 9, 5, 8));
    flood("XML客户端 10.0.0.1", 30, "then");
    EXPECT_EQ(lines(" then "), 19u);
    EXPECT_TRUE(ReadFile(log->FileName)
                    .ends_with("2024-02-01 09:05:08 来自 XML客户端 10.0.0.1 的日志行过多（每秒至多 "
                               "20 行），另有 50 行未写入\r\n2024-02-01 09:05:08 then 0\r\n" +
                               [&] {
                                   std::string rest;
                                   for (int i = 1; i < 19; ++i)
                                       rest +=
                                           "2024-02-01 09:05:08 then " + std::to_string(i) + "\r\n";
                                   return rest;
                               }()));

    // Long lines weigh more: 3000 bytes count three times, and the first
    // that is more than what is left still goes.
    flood("HTTP客户端 10.0.0.3", 80, "long " + std::string(3000, 'x'));
    EXPECT_EQ(lines(" long "), 67u);

    // Once the peer is silent, its count is said without another line: by
    // the log's own thread, or as the log goes.
    clock.Set(At(2024, 2, 1, 9, 5, 9));
    const std::string counted =
        "来自 HTTP客户端 10.0.0.3 的日志行过多（每秒至多 20 行），另有 13 行未写入";
    EXPECT_TRUE(Eventually([&] { return lines(counted) == 1; }, std::chrono::seconds(10)));
    flood("FIAS对端 10.0.0.4", 201, "last");
    const std::string name = log->FileName;
    log.reset();
    EXPECT_EQ(CountOf(ReadFile(name),
                      "来自 FIAS对端 10.0.0.4 的日志行过多（每秒至多 20 行），另有 1 行未写入"),
              1u);
    EXPECT_EQ(CountOf(ReadFile(name), counted), 1u) << "said once";
}

// Standard error as the log writes to it, taken while `run` runs.
std::string StandardErrorOf(const std::function<void()>& run) {
    TempDir dir;
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int file =
        ::open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    ::close(file);
    run();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return ReadFile(dir.File("err"));
}

TEST(LogFile, BelowTheReserveLinesAreDroppedAndTheRecordsKeepTheRoom) {
    constexpr std::uint64_t MiB = 1 << 20;
    struct Case {
        const char* Name;
        std::optional<std::uint64_t> Reserve; // unset: the default
        std::uint64_t Total, Short, Room;     // file system, free below and above the reserve
        std::string Said;                     // the reserve in MiB, as said
    };
    const Case cases[] = {
        // 5 % of 1 GiB is less than 256 MiB.
        {"default, small file system", std::nullopt, 1024 * MiB, 51 * MiB, 52 * MiB, "51"},
        {"default, large file system", std::nullopt, 100000 * MiB, 255 * MiB, 256 * MiB, "256"},
        {"set", 10 * MiB, 100000 * MiB, 9 * MiB, 10 * MiB, "10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        FixedClock clock(At(2024, 2, 1, 9, 5, 7));
        std::uint64_t free = c.Room;
        int asked = 0;
        TLogFile log(dir.File("20240201.LOG"), clock, [&](const std::string& directory) {
            EXPECT_EQ(directory, dir.Path());
            ++asked;
            return std::optional<TLogFile::DiskSpace>(TLogFile::DiskSpace{free, c.Total});
        });
        if (c.Reserve)
            log.SetReserve(*c.Reserve);
        const std::string said = StandardErrorOf([&] {
            log.WriteLog("one");
            free = c.Short;
            log.WriteLog("same second: not looked at again");
            clock.Set(At(2024, 2, 1, 9, 5, 8));
            log.WriteLog("dropped");
            log.WriteLog("dropped");
            clock.Set(At(2024, 2, 1, 9, 5, 9));
            log.WriteLog("dropped");
            free = c.Room;
            clock.Set(At(2024, 2, 1, 9, 5, 10));
            log.WriteLog("two");
        });
        EXPECT_EQ(asked, 4) << "at most once a second";
        EXPECT_EQ(ReadFile(log.FileName), "2024-02-01 09:05:07 one\r\n"
                                          "2024-02-01 09:05:07 same second: not looked at again\r\n"
                                          "2024-02-01 09:05:10 磁盘可用空间曾低于为记录保留的 " +
                                              c.Said + " MiB，其间有 3 行日志未写入\r\n" +
                                              "2024-02-01 09:05:10 two\r\n");
        EXPECT_EQ(said, "keyvane: the file system of " + log.FileName + " has " +
                            std::to_string(c.Short / MiB) + " MiB free, less than the " + c.Said +
                            " MiB kept for the records: log lines are dropped until it has.\n"
                            "keyvane: the file system of " +
                            log.FileName +
                            " has room again: log lines are written (3 were dropped).\n");
    }
    // No reserve at all.
    TempDir dir;
    FixedClock clock(At(2024, 2, 1, 9, 5, 7));
    TLogFile log(dir.File("20240201.LOG"), clock, [](const std::string&) {
        return std::optional<TLogFile::DiskSpace>(TLogFile::DiskSpace{0, 1024});
    });
    log.SetReserve(0);
    log.WriteLog("written");
    EXPECT_EQ(ReadFile(log.FileName), "2024-02-01 09:05:07 written\r\n");
}

// A real file system of a few MiB, filled up to its reserve (5 % of it):
// the log stops writing there, and goes on once there is room. As root, in
// a mount namespace of its own.
TEST(LogFile, ASmallFileSystemKeepsItsReserve) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    TempDir dir;
    const std::string mount = dir.File("fs"), result = dir.File("result");
    std::filesystem::create_directory(mount);
    const pid_t pid = fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=4m") != 0)
            _exit(77);
        const int err = ::open(result.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(err, 2);
        {
            TLogFile log(mount + "/20240201.LOG");
            log.WriteLog("before");
            // Filled to less than 5 % of 4 MiB free.
            const std::string filler = mount + "/filler";
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const std::string block(64 * 1024, 'x');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            ::ftruncate(fd, 3900 * 1024);
            ::fsync(fd);
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // the next look
            log.WriteLog("dropped");
            ::unlink(filler.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            log.WriteLog("after");
            WriteFile(result + ".LOG", ReadFile(log.FileName));
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace or tmpfs to be had here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = ReadFile(result + ".LOG"), said = ReadFile(result);
    EXPECT_EQ(CountOf(said, "KiB kept for the records: log lines are dropped until it has.\n"), 1u)
        << said;
    EXPECT_EQ(CountOf(said, "has room again: log lines are written (1 were dropped).\n"), 1u)
        << said;
    EXPECT_NE(text.find(" before\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(" dropped\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("其间有 1 行日志未写入\r\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" after\r\n")) << text;
}

// The watch on the folder marks a moved file moments after the move: lines
// are written until one reaches a file at the path. Gives the lines that
// went elsewhere meanwhile.
int WriteUntilAtPath(TLogFile& log, const std::string& message) {
    int lines = 0;
    EXPECT_TRUE(Eventually([&] {
        ++lines;
        log.WriteLog(message);
        return std::filesystem::exists(log.FileName);
    }));
    return lines - 1;
}

TEST(LogFile, AppendsAcrossObjectsAndRecreatesADeletedFile) {
    TempDir dir;
    FixedClock clock(At(2024, 2, 1, 9, 5, 7));
    const std::string name = dir.File("20240201.LOG");
    TLogFile(name, clock).WriteLog("first run");
    TLogFile log(name, clock);
    log.WriteLog("second run");
    EXPECT_EQ(ReadFile(name),
              "2024-02-01 09:05:07 first run\r\n2024-02-01 09:05:07 second run\r\n");
    std::filesystem::remove(name);
    WriteUntilAtPath(log, "again");
    log.WriteLog("and on");
    EXPECT_EQ(ReadFile(name), "2024-02-01 09:05:07 again\r\n2024-02-01 09:05:07 and on\r\n");
}

TEST(LogFile, UnwritableLineIsDroppedAndTheNextOneGoesIn) {
    TempDir dir;
    FixedClock clock(At(2024, 2, 1));
    const std::string logDir = dir.File("logs");
    const std::string name = logDir + "/20240201.LOG";
    TLogFile log(name, clock);
    WriteFile(logDir, "a file where the directory should be");
    log.WriteLog("lost"); // no error reaches the caller
    std::filesystem::remove(logDir);
    std::filesystem::create_directory(logDir);
    log.WriteLog("kept");
    EXPECT_EQ(ReadFile(name), "2024-02-01 00:00:00 kept\r\n");
}

TEST(LogFile, ConcurrentCallsGiveWholeLinesOnly) {
    TempDir dir;
    const std::string name = dir.File("x.LOG");
    TLogFile log(name);
    constexpr int Threads = 8, Lines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < Lines; ++i)
                log.WriteLog("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                             std::string(static_cast<std::size_t>(50 + (i * 37) % 400), 'x'));
        });
    for (auto& th : threads)
        th.join();
    std::istringstream in(ReadFile(name));
    const std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d thread (\d) line (\d+) x+\r)");
    std::vector<int> perThread(Threads);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
        const std::size_t xs = line.size() - line.find(" x") - 2; // the blank and the CR
        EXPECT_EQ(xs, static_cast<std::size_t>(50 + (std::stoi(m[2]) * 37) % 400));
        ++perThread[static_cast<std::size_t>(std::stoi(m[1]))];
        ++count;
    }
    EXPECT_EQ(count, Threads * Lines);
    for (int n : perThread)
        EXPECT_EQ(n, Lines);
}

TEST(LogFile, MovedAwayTheNextLinesGoToANewFileAtThePath) {
    TempDir dir;
    FixedClock clock(At(2024, 2, 1, 9, 5, 7));
    const std::string name = dir.File("20240201.LOG");
    TLogFile log(name, clock);
    log.WriteLog("one");
    std::filesystem::rename(name, dir.File("copy.LOG"));
    const int late = WriteUntilAtPath(log, "two");
    log.WriteLog("two and a half");
    std::string moved = "2024-02-01 09:05:07 one\r\n";
    for (int i = 0; i < late; ++i)
        moved += "2024-02-01 09:05:07 two\r\n";
    EXPECT_EQ(ReadFile(dir.File("copy.LOG")), moved);
    EXPECT_EQ(ReadFile(name), "2024-02-01 09:05:07 two\r\n2024-02-01 09:05:07 two and a half\r\n");
    // Another file put in its place takes the next lines too.
    WriteFile(dir.File("other.LOG"), "other\r\n");
    std::filesystem::rename(dir.File("other.LOG"), name);
    // The watch's news comes moments later: until then lines may still go
    // to the file that was replaced.
    EXPECT_TRUE(Eventually([&] {
        log.WriteLog("three");
        return ReadFile(name).find("three") != std::string::npos;
    }));
    log.WriteLog("four");
    const std::string replaced = ReadFile(name);
    EXPECT_TRUE(replaced.starts_with("other\r\n2024-02-01 09:05:07 three\r\n")) << replaced;
    EXPECT_TRUE(replaced.ends_with("2024-02-01 09:05:07 three\r\n"
                                   "2024-02-01 09:05:07 four\r\n"))
        << replaced;
    // So does a new folder put where the folder was.
    const std::string folder = dir.Path().substr(0, dir.Path().size() - 1);
    std::filesystem::rename(folder, folder + "-gone");
    std::filesystem::create_directory(folder);
    WriteUntilAtPath(log, "five");
    EXPECT_EQ(ReadFile(name), "2024-02-01 09:05:07 five\r\n");
    std::filesystem::remove_all(folder + "-gone");
}

TEST(LogFile, AnotherProcessHoldingTheFileDoesNotShutLinesOut) {
    // Linux knows no share-deny-write: a lock of another process is advice
    // that others may or may not take, and the log does not.
    TempDir dir;
    FixedClock clock(At(2024, 2, 1, 9, 5, 7));
    const std::string name = dir.File("20240201.LOG");
    TLogFile log(name, clock);
    log.WriteLog("one");
    const int holder = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    log.WriteLog("two");
    ::close(holder);
    EXPECT_EQ(ReadFile(name), "2024-02-01 09:05:07 one\r\n2024-02-01 09:05:07 two\r\n");
}

TEST(LogFile, APathThatIsNoRegularFileIsRefusedNotWaitedOn) {
    struct Case {
        const char* Name;
        std::function<void(const std::string& path, const std::string& dir)> Make;
    };
    const Case cases[] = {
        // Opening a FIFO for writing waits for a reader, for ever.
        {"FIFO",
         [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to a file",
         [](const std::string& p, const std::string& d) {
             WriteFile(d + "target", "");
             std::filesystem::create_symlink(d + "target", p);
         }},
        {"link to nothing",
         [](const std::string& p, const std::string& d) {
             std::filesystem::create_symlink(d + "nothing", p);
         }},
        {"folder",
         [](const std::string& p, const std::string&) { std::filesystem::create_directory(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        const std::string name = dir.File("20240201.LOG");
        c.Make(name, dir.Path());
        // In a child, whose standard error the test reads and whose wait,
        // should it wait, ends with the test rather than hanging it.
        int err[2];
        ASSERT_EQ(::pipe(err), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            ::dup2(err[1], 2);
            ::alarm(60);
            TLogFile log(name);
            log.WriteLog("one");
            log.WriteLog("two");
            _exit(0);
        }
        ::close(err[1]);
        std::string said;
        char buffer[512];
        for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, static_cast<std::size_t>(n));
        ::close(err[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "waited on the path";
        EXPECT_EQ(said, "The log file " + name + " is not a regular file: its lines are dropped.\n")
            << "said once for both lines";
        if (std::filesystem::exists(dir.File("target"))) {
            EXPECT_EQ(ReadFile(dir.File("target")), "");
        }
        EXPECT_FALSE(std::filesystem::exists(dir.File("nothing")));
    }
}

TEST(LogFile, FullDiskLeavesNoTornLine) {
    TempDir dir;
    const std::string name = dir.File("20240201.LOG");
    const std::string first = "2024-02-01 09:05:07 first\r\n";
    // In a child whose files may grow no further than the first line and a
    // little: the long line meets the limit half-way, like a full disk.
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        FixedClock clock(At(2024, 2, 1, 9, 5, 7));
        TLogFile log(name, clock);
        log.WriteLog("first");
        rlimit r{};
        getrlimit(RLIMIT_FSIZE, &r);
        r.rlim_cur = first.size() + 10;
        setrlimit(RLIMIT_FSIZE, &r);
        log.WriteLog("a line longer than the room that is left on the disk");
        r.rlim_cur = r.rlim_max; // room again
        setrlimit(RLIMIT_FSIZE, &r);
        log.WriteLog("after");
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(ReadFile(name), first + "2024-02-01 09:05:07 after\r\n");
}
