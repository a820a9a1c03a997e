#include "store/LogFile.h"
#include "support/FixedClock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/resource.h>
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
    log.WriteLog("again");
    EXPECT_EQ(ReadFile(name), "2024-02-01 09:05:07 again\r\n");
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

TEST(LogFile, MovedAwayTheNextLineGoesToANewFileAtThePath) {
    TempDir dir;
    FixedClock clock(At(2024, 2, 1, 9, 5, 7));
    const std::string name = dir.File("20240201.LOG");
    TLogFile log(name, clock);
    log.WriteLog("one");
    std::filesystem::rename(name, dir.File("copy.LOG"));
    log.WriteLog("two");
    EXPECT_EQ(ReadFile(dir.File("copy.LOG")), "2024-02-01 09:05:07 one\r\n");
    EXPECT_EQ(ReadFile(name), "2024-02-01 09:05:07 two\r\n");
    // Another file put in its place takes the next line too.
    WriteFile(dir.File("other.LOG"), "other\r\n");
    std::filesystem::rename(dir.File("other.LOG"), name);
    log.WriteLog("three");
    EXPECT_EQ(ReadFile(name), "other\r\n2024-02-01 09:05:07 three\r\n");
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
