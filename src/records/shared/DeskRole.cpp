#include "records/shared/DeskRole.h"

#include "records/RecordBackend.h"
#include "records/shared/PostgresStatements.h"
#include "records/shared/StoreSchema.h"

namespace keyvane {
namespace {

// PostgreSQL keeps 63 bytes of a name and cuts the rest without a word:
// the role would not be the DeskName it was made for.
constexpr std::size_t LongestName = 63;

} // namespace

std::string DeskRole::NameProblem(const std::string& role) {
    if (role.empty())
        return "a desk role needs a name";
    if (role.size() > LongestName)
        return "the desk role " + role + " is longer than 63 bytes";
    return {};
}

std::string DeskRole::Quoted(PgConnection& c, const std::string& role) {
    return c.Exec("select quote_ident($1)", {role}).Value(0, 0);
}

bool DeskRole::Make(PgConnection& c, const std::string& role) {
    if (const std::string problem = NameProblem(role); !problem.empty())
        throw RecordStoreError(problem, false);
    const PgResult found = c.Exec(
        "select r.rolsuper, r.rolbypassrls, pg_has_role(r.oid, t.relowner, 'MEMBER')"
        " from pg_roles r, pg_class t where r.rolname = $1 and t.oid = 'T_IssueIntent'::regclass",
        {role});
    if (found.Rows() == 0) {
        c.Exec("create role " + Quoted(c, role) + " login");
        return true;
    }
    // A superuser is a member of every role: said as what it is.
    if (found.Value(0, 0) == "t" || found.Value(0, 1) == "t")
        throw RecordStoreError("the role " + role +
                                   " is a superuser or bypasses row-level security: a desk role "
                                   "must be held to the rules",
                               false);
    if (found.Value(0, 2) == "t")
        throw RecordStoreError("the role " + role +
                                   " owns the tables, or is a member of their owner: a desk "
                                   "role must be a role of its own",
                               false);
    return false;
}

void DeskRole::Grant(PgConnection& c, const std::string& role, std::vector<std::string>& said) {
    const PostgresStatements& sql = PostgresStatements::Get();
    std::vector<std::string> statements = sql.AddDeskRoleColumns;
    for (const auto& [table, rules] : {std::pair{"T_IssueIntent", &sql.IntentRules},
                                       std::pair{"T_RecordDelivery", &sql.DeliveryRules},
                                       std::pair{"T_HttpIdempotency", &sql.IdempotencyRules}})
        for (std::string& statement : SecureRows(table, *rules))
            statements.push_back(std::move(statement));

    const std::string r = Quoted(c, role);
    const PgResult place =
        c.Exec("select quote_ident(current_database()), quote_ident(current_schema())");
    const std::string database = place.Value(0, 0), schema = place.Value(0, 1);
    // Each statement of a desk names the columns it writes: the grants
    // follow them, so that what a desk may not write it cannot.
    for (const std::string& grant : {
             "revoke all on table T_Room, T_RoomStayEnd, T_IssueCardRecord, T_RecordDelivery,"
             " T_IssueIntent, T_HttpIdempotency from " +
                 r,
             "revoke all on function keyvane_forget_guests(timestamp) from " + r,
             "grant connect on database " + database + " to " + r,
             "grant usage on schema " + schema + " to " + r,
             "grant select, insert, update (LastCheckInTime) on T_Room to " + r,
             "grant select, insert, update (EndedAt) on T_RoomStayEnd to " + r,
             "grant select, insert on T_IssueCardRecord to " + r,
             "grant select, insert (Token), delete on T_RecordDelivery to " + r,
             "grant select, insert (Token, RegisterId, RoomNo, CheckInTime, CheckOutTime, Desk,"
             " Request, OpenedAt), update (CardNo, Outcome, ClosedAt) on T_IssueIntent to " +
                 r,
             "grant select, insert (IdempotencyKey, BodyHash, Status, Answer, CreatedAt, Desk,"
             " IntentToken),"
             " update (Status, Answer), delete on T_HttpIdempotency to " +
                 r,
             "grant execute on function keyvane_forget_guests(timestamp) to " + r,
             "revoke create on schema " + schema + " from " + r,
             "revoke create on database " + database + " from " + r,
         })
        statements.push_back(grant);
    for (const std::string& statement : statements)
        c.Exec(statement);

    const auto mayCreate = [&] {
        const PgResult may = c.Exec("select has_schema_privilege($1, current_schema(), 'CREATE'),"
                                    " has_database_privilege($1, current_database(), 'CREATE')",
                                    {role});
        return std::pair{may.Value(0, 0) == "t", may.Value(0, 1) == "t"};
    };
    if (mayCreate().first) {
        c.Exec("revoke create on schema " + schema + " from public");
        said.push_back("no role but the owner may create in schema " + schema +
                       " any more (PostgreSQL before 15 lets every role)");
    }
    if (const auto [inSchema, inDatabase] = mayCreate(); inSchema || inDatabase)
        throw RecordStoreError("the role " + role + " may still create in " +
                                   (inSchema ? "schema " + schema : "database " + database) +
                                   ", through a role it is a member of or as its owner grants"
                                   " to every role: a desk role must create nothing",
                               false);
}

} // namespace keyvane
