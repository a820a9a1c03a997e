#include "PostgresTestEnv.h"

#include <gtest/gtest.h>

#include <atomic>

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

} // namespace keyvane::test
