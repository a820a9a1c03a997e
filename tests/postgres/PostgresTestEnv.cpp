#include "PostgresTestEnv.h"

#include "ServerTestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace keyvane::test {

PostgresServer& Server() {
    static PostgresServer server;
    return server;
}

ServerBackAfterwards::~ServerBackAfterwards() {
    try {
        if (Server().Paused())
            Server().Resume();
        if (!Server().Running())
            Server().Start();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the server does not come back: " << e.what();
    }
}

Database::Database() {
    static std::atomic<int> counter{0};
    Name = "desks" + std::to_string(++counter);
    Text = Server().CreateDatabase(Name);
}

std::string PgTime(const std::string& column) {
    return "to_char(" + column + ", 'YYYY-MM-DD HH24:MI:SS.MS')";
}

bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::string> LogLines(const std::string& logPath) {
    if (!std::filesystem::exists(logPath))
        return {};
    return LogEntries(logPath);
}

} // namespace keyvane::test
