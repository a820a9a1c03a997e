#pragma once

#include "support/PostgresServer.h"

#include <string>
#include <vector>

namespace keyvane::test {

using Rows = std::vector<std::vector<std::string>>;

// The one PostgreSQL server of this test program, started on first use and
// stopped when the program ends.
PostgresServer& Server();

// Leaves the server running and answering when it goes, however the test
// that stopped or paused it ends.
struct ServerBackAfterwards {
    ServerBackAfterwards() = default;
    ServerBackAfterwards(const ServerBackAfterwards&) = delete;
    ServerBackAfterwards& operator=(const ServerBackAfterwards&) = delete;
    ~ServerBackAfterwards();
};

// A fresh database for one test: its name, and its connection text.
struct Database {
    Database();
    std::string Name;
    std::string Text;
    Rows Query(const std::string& sql) const { return Server().Rows(Name, sql); }
};

// A time column as the stores write it.
std::string PgTime(const std::string& column);

} // namespace keyvane::test
