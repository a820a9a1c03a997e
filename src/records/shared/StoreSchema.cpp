/*
 * Checks whether the shared store's objects exist in the current schema, creates the missing ones,
 * and builds row-level-security statements for a table. LookAt answers everything in one query:
 * the role, whether it may create in the current schema, and each object's There expression.
 * MakeMissing looks once without a lock and returns at once when nothing is missing. Otherwise it
 * fails if the role may not create, or takes the lock inside a transaction, looks again and makes
 * only what is still missing.
 */
#include "records/shared/StoreSchema.h"

#include "records/RecordBackend.h"

namespace keyvane {
namespace {

struct Look {
    std::string Role;
    bool MayCreate = false;
    std::vector<const StoreObject*> Missing;
};

// The query's columns are the role, the create right, then object i at column i+2; any value but
// "t", null included, counts as missing. Missing points into objects, so it is valid only while
// that vector lives.
Look LookAt(PgConnection& c, const std::vector<StoreObject>& objects) {
    std::string sql = "select current_user::text,"
                      " coalesce(has_schema_privilege(current_schema(), 'CREATE'), false)";
    for (const StoreObject& o : objects)
        sql += ", " + o.There;
    const PgResult r = c.Exec(sql);
    Look look;
    look.Role = r.Value(0, 0);
    look.MayCreate = r.Value(0, 1) == "t";
    for (std::size_t i = 0; i < objects.size(); ++i)
        if (r.Value(0, static_cast<int>(i) + 2) != "t")
            look.Missing.push_back(&objects[i]);
    return look;
}

} // namespace

std::string TableThere(const std::string& name) {
    return "to_regclass(format('%I.%I', current_schema(), '" + name + "')) is not null";
}

std::string FunctionThere(const std::string& signature) {
    return "to_regprocedure(format('%I.', current_schema()) || '" + signature + "') is not null";
}

std::vector<std::string> MakeMissing(PgConnection& c, const std::string& lockSql,
                                     const std::vector<StoreObject>& objects) {
    const Look first = LookAt(c, objects);
    if (first.Missing.empty())
        return {};
    if (!first.MayCreate) {
        std::string names;
        for (const StoreObject* o : first.Missing)
            names += (names.empty() ? "" : ", ") + o->Name;
        throw RecordStoreError("共享记录库缺少 " + names + "，数据库角色 " + first.Role +
                                   " 无权创建；请以表的所有者运行 keyvane-migrate --desk-role " +
                                   first.Role,
                               false);
    }
    std::vector<std::string> made;
    PgConnection::Transaction transaction(c);
    // The second look runs only after this lock, so a desk that waited sees what the holder made:
    // if the first look missed two objects and another desk made one, only the other is made here.
    c.Exec(lockSql);
    // Another desk may have made them meanwhile.
    for (const StoreObject* o : LookAt(c, objects).Missing) {
        for (const std::string& statement : o->Make)
            c.Exec(statement);
        made.push_back(o->Name);
    }
    transaction.Commit();
    return made;
}

// Each policy is made inside one do block only if no policy of that name exists on the table, so
// these statements can run again on a table that already has some or all of its policies.
std::vector<std::string> SecureRows(const std::string& table, const std::vector<RowPolicy>& rules) {
    std::vector<std::string> statements = {"alter table " + table + " enable row level security"};
    std::string missing;
    for (const RowPolicy& p : rules)
        missing += " if not exists (select 1 from pg_policy where polrelid = '" + table +
                   "'::regclass and polname = '" + p.Name + "') then create policy " + p.Name +
                   " on " + table + " " + p.Rule + "; end if;";
    statements.push_back("do $policies$ begin" + missing + " end $policies$");
    return statements;
}

} // namespace keyvane
