#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keyvane::test {

// Every row of `sql` on the database at `path`, opened read-only as another
// process would, columns as text ("NULL" for null). Throws on any error.
std::vector<std::vector<std::string>> SqlRows(const std::string& path, const std::string& sql);

// The rows of `table`.
std::int64_t SqlCount(const std::string& path, const std::string& table);

// Runs `sql` on the database at `path`, made when there is none. Throws on
// any error.
void SqlExec(const std::string& path, const std::string& sql);

} // namespace keyvane::test
