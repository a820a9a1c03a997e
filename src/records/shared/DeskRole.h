#pragma once

#include "records/shared/PgConnection.h"

#include <string>
#include <vector>

namespace keyvane {

// A desk's own login role in the shared store, which the tables' owner
// sets up (keyvane-migrate --desk-role), so that one desk's password opens
// only what a desk needs. The role may read every table; add rooms' starts,
// issue records, intents and idempotency claims; close its own intents and
// complete its own claims, each once; let go of its own running claims;
// forget delivery tokens and claims that the database's clock says are
// old; and forget guests through keyvane_forget_guests. It may not change
// or delete the history, another desk's rows, nor truncate, alter or
// create anything. Everything here runs as the tables' owner, in the
// caller's transaction.
struct DeskRole {
    // A role name as a desk's role takes it: 1 to 63 bytes. Empty: fine;
    // else why not.
    static std::string NameProblem(const std::string& role);
    // `role` as a quoted identifier, quoted by the server.
    static std::string Quoted(PgConnection& connection, const std::string& role);

    // Makes the login role `role`, without a password (the hotel sets it
    // with \password), unless it is there. A role that would not be held
    // to the rules is refused (RecordStoreError): the tables' owner or a
    // member of it, a superuser, one that bypasses row-level security.
    // Whether it was made.
    static bool Make(PgConnection& connection, const std::string& role);

    // Tables that an earlier version made get the columns and the
    // row-level security that the rules need; then `role` gets what it may
    // do with the records' tables, whatever it had before revoked, and
    // may create nothing in their schema (a line of `said` when that took
    // revoking the right from every role, as PostgreSQL before 15 grants it).
    static void Grant(PgConnection& connection, const std::string& role,
                      std::vector<std::string>& said);
};

} // namespace keyvane
