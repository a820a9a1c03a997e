#include "PostgresTestEnv.h"

#include "ServerTestEnv.h"

#include <atomic>
#include <filesystem>

namespace keyvane::test {

PostgresServer& Server() {
    static PostgresServer server;
    return server;
}

Database::Database() {
    static std::atomic<int> counter{0};
    Name = "desks" + std::to_string(++counter);
    Text = Server().CreateDatabase(Name);
}

std::string PgTime(const std::string& column) {
    return "to_char(" + column + ", 'YYYY-MM-DD HH24:MI:SS.MS')";
}

std::vector<std::string> LogLines(const std::string& logPath) {
    if (!std::filesystem::exists(logPath))
        return {};
    return LogEntries(logPath);
}

} // namespace keyvane::test
