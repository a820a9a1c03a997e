#include "log/LogFile.h"
#include "support/Eventually.h"
#include "support/FixedClock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/file.h>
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
    log.WriteLog("收到消息: \r\n<R type=\"ReadCard\"/>");
    EXPECT_EQ(ReadFile(name), "2024-02-01 09:05:07 abc\r\n2024-02-01 09:05:07 \r\n"
                              "2024-02-01 09:05:07 收到消息: \r\n<R type=\"ReadCard\"/>\r\n");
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
