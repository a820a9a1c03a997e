#pragma once

#include "records/shared/PgConnection.h"

#include <string>
#include <vector>

namespace keyvane {

// A table, index or function of the shared store that the programs make
// when it is missing, in the first schema of the search path.
struct StoreObject {
    std::string Name;              // as a line names it: "T_IssueIntent"
    std::string There;             // an SQL expression, true when it is there
    std::vector<std::string> Make; // the statements that make it
};

// An SQL expression true when the table (or index) `name` is in the
// current schema; and the same for a function by its signature.
std::string TableThere(const std::string& name);
std::string FunctionThere(const std::string& signature);

// Makes the objects that are missing, one desk at a time under the
// advisory lock `lockSql`, in one transaction. When all are there, one
// look and nothing else: a desk's own role, which may create nothing,
// uses them as they are. A role that may not make what is missing gets a
// RecordStoreError (not transient) that names it and what the tables'
// owner runs. The names of those made.
std::vector<std::string> MakeMissing(PgConnection& connection, const std::string& lockSql,
                                     const std::vector<StoreObject>& objects);

// One rule of row-level security: a policy's name, and what follows
// `create policy NAME on TABLE` ("for select using (true)").
struct RowPolicy {
    std::string Name;
    std::string Rule;
};

// The statements that turn row-level security on for `table` and make
// each of its policies that is missing (by name): for a table as it is
// made, and for one that an earlier version made without them. The
// table's owner is not held to them; every other role is.
std::vector<std::string> SecureRows(const std::string& table, const std::vector<RowPolicy>& rules);

} // namespace keyvane
