// One role per desk in the shared store, set up by the tables' owner (a
// role with CREATEROLE, not a superuser) with keyvane-migrate --desk-role:
// every abuse of one desk's password refused by PostgreSQL itself, the
// desks still issuing, closing their own intents, completing their own
// claims, routing through their own registry rows, taking the lease over
// through its functions and forgetting guests; tables that are missing and
// a desk's role that cannot make them; an earlier version's tables
// migrated; and real keyvaned desks running as their roles.

#include "PostgresTestEnv.h"
#include "cli/PmsEnd.h"
#include "fias/LinkLease.h"
#include "log/LogFile.h"
#include "records/DoorlockRecordManager.h"
#include "records/shared/PgConnection.h"
#include "support/BuildPrograms.h"
#include "support/ChildProcess.h"
#include "support/DaemonHome.h"
#include "support/Eventually.h"
#include "support/LogFiles.h"
#include "support/TempDir.h"
#include "support/TimeText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::test {
namespace {

using namespace std::chrono_literals;

// Short lease timings, each under two seconds, so that holding, renewing and taking over the lease
// all happen within a test's waits. Every LeaseDesk here uses them unless it is given others.
LinkLeaseTimes Quick() {
    LinkLeaseTimes t;
    t.Term = 1500ms;
    t.Renew = 300ms;
    t.Look = 200ms;
    t.ContestWait = 600ms;
    t.Margin = 300ms;
    t.Limits = {1000ms, 1000ms};
    return t;
}

// A statement's outcome as a desk's role sees it: PostgreSQL's refusal, or
// the rows it touched.
struct Attempt {
    // Empty when PostgreSQL ran the statement; otherwise the RecordStoreError text, word for word,
    // so expectations compare against the server's own message.
    std::string Refusal;
    // Stays -1 whenever the statement was refused, so a refusal can never pass for a statement
    // that touched no rows.
    std::int64_t Rows = -1;
};

// Only RecordStoreError becomes a refusal. Any other exception propagates and fails the test, so a
// statement that fails in an unexpected way is not mistaken for PostgreSQL refusing it.
Attempt Try(PgConnection& c, const std::string& sql) {
    try {
        return {"", c.Exec(sql).Affected()};
    } catch (const RecordStoreError& e) {
        return {e.what(), -1};
    }
}

// A lease of one desk and the lines it said.
class LeaseDesk {
  public:
    LeaseDesk(const std::string& text, const std::string& name, int encoder,
              LinkLeaseTimes times = Quick())
        : lease_(text, LinkDesk{name, encoder, "127.0.0.1:" + std::to_string(9000 + encoder)},
                 times) {
        lease_.Start(
            [this](const std::string& line, const std::string&) {
                // The lease hands lines to this callback while the test thread may be reading them
                // through Lines(), so both sides take mutex_.
                std::lock_guard lock(mutex_);
                lines_ += line + "\n";
            },
            [] {});
    }
    // Gives tests direct access to Fence, DeskOfEncoder, Stop and DeskName on the running lease.
    LinkLease& Lease() { return lease_; }
    // Any standing other than Hold counts as not holding, so a desk that is contesting or standing
    // by reads false.
    bool Holds() const { return lease_.Now() == LinkLease::Standing::Hold; }
    // Returns a copy taken under the lock, so the caller can search it while the lease keeps
    // appending.
    std::string Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    // Mutable so that the const Lines() can lock it.
    mutable std::mutex mutex_;
    std::string lines_;
    // Declared after mutex_ and lines_. Members are built in declaration order, so both exist
    // before Start runs in the constructor body, and lease_ is destroyed before them.
    LinkLease lease_;
};

// A database owned by a role of its own, which may make roles: as a hotel
// sets it up, so that nothing here leans on a superuser. keyvane-migrate
// runs with the owner's connection text in OwnerHome/Option.ini.
class DeskRoleTest : public ::testing::Test {
  protected:
    // Role names are derived from db.Name, so each test database has roles of its own. The owner
    // can log in and create roles but is no superuser. Once it owns the database, everything the
    // migrate program makes belongs to the owner.
    void SetUp() override {
        owner = db.Name + "_owner";
        desk1 = db.Name + "_desk1";
        desk2 = db.Name + "_desk2";
        // Roles are cluster-wide, so they are made through the server's postgres database rather
        // than through the test database.
        Server().Exec("postgres", "create role " + owner + " login createrole");
        Server().Exec("postgres", "alter database " + db.Name + " owner to " + owner);
        ownerText = Server().ConnectionTextAs(db.Name, owner);
        // Option.ini uses CRLF line ends and names only the owner's connection text. Every Migrate
        // call therefore connects as the owner unless a test rewrites this file.
        WriteFile(ownerHome.File("Option.ini"),
                  "[DoorlockOption]\r\nRecordStore=" + ownerText + "\r\n");
    }

    // Prepends --home with the owner's home to the given arguments and runs the built program to
    // completion, returning its status, stdout and stderr.
    RunResult Migrate(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--home", ownerHome.Path()};
        all.insert(all.end(), args.begin(), args.end());
        return Child(BuildProgram("keyvane-migrate"), all, {}, ownerHome.Path()).Finish();
    }

    // Both desks' roles made, and their passwords set.
    void MakeDeskRoles() {
        // Both roles are made in one run. Their connection texts are read only after the run
        // succeeded.
        const RunResult r = Migrate({"--desk-role", desk1, "--desk-role", desk2});
        ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
        desk1Text = Server().ConnectionTextAs(db.Name, desk1);
        desk2Text = Server().ConnectionTextAs(db.Name, desk2);
    }

    // A desk's record manager, as keyvaned opens it in `home`, on its role.
    struct RecordDesk {
        // Declared before Records, so the log exists when Open is handed it during construction.
        TLogFile Log;
        std::unique_ptr<TDoorlockRecordManager> Records;
        // Opens the record manager on the given connection text with the home path ending in a
        // slash, as the manager is given it.
        RecordDesk(const std::string& text, const TempDir& home)
            : Log(home.File("desk.LOG")),
              Records(TDoorlockRecordManager::Open(Log, WithSlash(home.Path()), text)) {}
        // "/tmp/a" becomes "/tmp/a/", and a path that already ends in a slash is returned
        // unchanged. The earlier-version test also uses this to compute the desk name a home
        // yields.
        static std::string WithSlash(const std::string& path) {
            return path.ends_with('/') ? path : path + "/";
        }
        // Joins the log file's entries, one per line, so tests can search everything the manager
        // logged.
        std::string LogText() const {
            std::string text;
            for (const std::string& line : LogEntries(Log.FileName))
                text += line + "\n";
            return text;
        }
    };

    // An intent opened, and closed unless `outcome` is empty.
    static void Intent(TDoorlockRecordManager& m, const std::string& token,
                       const std::string& outcome) {
        // Every intent shares one room and one stay. Only the token and the RegisterId ("R-" plus
        // the token) differ, so intents are told apart by token.
        IssueIntent intent;
        intent.Token = token;
        intent.RegisterId = "R-" + token;
        intent.RoomNo = "00010208";
        intent.CheckInTime = At("2024-05-01 14:00");
        intent.CheckOutTime = At("2024-05-03 12:00");
        intent.Request = "XML IssueCard RequestID=1 from 127.0.0.1";
        intent.OpenedAt = At("2024-05-01 14:00");
        // A failed ASSERT here returns only from this helper. The intent is closed only once it
        // has been opened.
        ASSERT_TRUE(m.OpenIntent(intent));
        // An empty outcome leaves the intent open, as a desk stopped in the middle of writing a
        // card would. The close records card 4660 two seconds after the intent opened.
        if (!outcome.empty())
            m.CloseIntent(token, intent.RoomNo, "4660", outcome, At("2024-05-01 14:00:02"));
    }

    // The test database. Its name is the prefix for the owner's and desks' role names.
    Database db;
    // Connection texts for the owner and both desks. The desks' texts are filled in only by
    // MakeDeskRoles.
    std::string owner, desk1, desk2, ownerText, desk1Text, desk2Text;
    // Holds the Option.ini the migrate program reads, and serves as its home.
    TempDir ownerHome;
};

// The first run makes every table, function and desk1's role. A second run keeps the role. Owners,
// superusers, over-long names, mixed modes and a desk's own role are all refused.
TEST_F(DeskRoleTest, MigrateMakesTheTablesAndEachRoleOnceAndRefusesARoleThatEscapesTheRules) {
    const RunResult first = Migrate({"--desk-role", desk1});
    ASSERT_EQ(first.Status, 0) << first.Err;
    // The whole stdout is compared, so the order of the made objects and the wording of the rights
    // granted are part of what is checked.
    EXPECT_EQ(first.Out,
              "In " + ownerText +
                  ":\nmade: T_Room, T_IssueCardRecord, T_RecordDelivery, "
                  "T_RecordDelivery_DeliveredAt, T_RoomStayEnd, T_IssueIntent, "
                  "keyvane_forget_guests, T_HttpIdempotency, T_FiasLease, T_FiasDesk, "
                  "keyvane_lease_take, keyvane_lease_release\n"
                  "the login role " +
                  desk1 + " is made, without a password: set it in psql with \\password " + desk1 +
                  "\n" + desk1 +
                  " may read every table; add rooms' starts, issue records, intents and "
                  "idempotency claims; close its own intents and complete its own claims; "
                  "register its own desk; take, renew and give up the FIAS lease as " +
                  desk1 + "; forget guests. Its desk's DeskName must be " + desk1 + "\n");
    // The role can log in but holds none of the super, createrole, createdb or bypassrls
    // attributes, and it has no password until one is set by hand.
    EXPECT_EQ(db.Query("select rolcanlogin, rolsuper, rolcreaterole, rolcreatedb, rolbypassrls,"
                       " rolpassword is null from pg_authid where rolname='" +
                       desk1 + "'"),
              (Rows{{"t", "f", "f", "f", "f", "t"}}));
    // Again: nothing made, the role kept.
    const RunResult again = Migrate({"--desk-role", desk1});
    ASSERT_EQ(again.Status, 0) << again.Err;
    // Only the first two lines are compared: the inner find locates the end of line one, and the
    // outer find, starting one past it, locates the end of line two.
    EXPECT_EQ(again.Out.substr(0, again.Out.find('\n', again.Out.find('\n') + 1)),
              "In " + ownerText + ":\nthe role " + desk1 +
                  " was there: kept, and its rights set anew");

    // One refused run: its trace label, its arguments, the exit status expected and the exact
    // stderr.
    struct Case {
        const char* What;
        std::vector<std::string> Args;
        int Status;
        std::string Err;
    };
    // Two kinds of refusal are expected. Rules about the role itself exit with 1, and a bad
    // argument exits with 64. A 64-byte name is refused up front because PostgreSQL cuts
    // identifiers to 63 bytes.
    const Case cases[] = {
        {"the tables' owner",
         {"--desk-role", owner},
         1,
         "keyvane-migrate: the role " + owner +
             " owns the tables, or is a member of their owner: a desk role must be a role of its "
             "own\n"},
        {"a superuser",
         {"--desk-role", "keyvane"},
         1,
         "keyvane-migrate: the role keyvane is a superuser or bypasses row-level security: a desk "
         "role must be held to the rules\n"},
        {"a name PostgreSQL would cut",
         {"--desk-role", std::string(64, 'd')},
         64,
         "keyvane-migrate: the desk role " + std::string(64, 'd') + " is longer than 63 bytes\n"},
    };
    // Each refused run must also print nothing on stdout, so no partial success is reported.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const RunResult r = Migrate(c.Args);
        EXPECT_EQ(r.Status, c.Status);
        EXPECT_EQ(r.Err, c.Err);
        EXPECT_EQ(r.Out, "");
    }
    // Combining --desk-role with --from is a usage error, and only the first line of stderr is
    // checked.
    const RunResult both = Migrate({"--desk-role", desk2, "--from", ownerHome.File("Client.db")});
    EXPECT_EQ(both.Status, 64);
    EXPECT_TRUE(both.Err.starts_with(
        "keyvane-migrate: --desk-role copies nothing; --from is a run of its own\n"))
        << both.Err;
    // A refused role in a run leaves the run's others unmade.
    const RunResult mixed = Migrate({"--desk-role", desk2, "--desk-role", owner});
    // desk2 comes first in the run yet is not made. The refusal of owner therefore happens before
    // any role in the run is created.
    EXPECT_EQ(mixed.Status, 1);
    EXPECT_EQ(db.Query("select count(*) from pg_roles where rolname='" + desk2 + "'"),
              (Rows{{"0"}}));

    // A desk's own role is no owner: it cannot make another.
    WriteFile(ownerHome.File("Option.ini"), "[DoorlockOption]\r\nRecordStore=" +
                                                Server().ConnectionTextAs(db.Name, desk1) + "\r\n");
    // Option.ini now connects as desk1, which lacks CREATEROLE, so PostgreSQL's own refusal is
    // what the program reports.
    const RunResult byDesk = Migrate({"--desk-role", desk2});
    EXPECT_EQ(byDesk.Status, 1);
    EXPECT_EQ(byDesk.Err, "keyvane-migrate: permission denied to create role\n");
}

// Sets up history, intents, claims, registry rows and a held lease from both desks. Every
// statement in the list then runs as desk1, the store must be left exactly as it was, and the
// settled answer and the lease must still serve.
TEST_F(DeskRoleTest, EveryAbuseOfOneDesksPasswordIsRefusedByPostgreSQL) {
    MakeDeskRoles();
    // What the two desks left: history, intents, claims, their registry
    // rows, and desk 2 holding the lease for a minute.
    TempDir home1, home2;
    RecordDesk one(desk1Text, home1), two(desk2Text, home2);
    // Desk 2's history record, which desk1 will later try to delete and rewrite.
    two.Records->AddIssueCardRecord("R9", "4660", "00010208", 1, At("2024-05-01 14:00"),
                                    At("2024-05-01 14:00"), At("2024-05-03 12:00"), false,
                                    "Anna Meier", At("2024-05-01 14:00:02"));
    // Desk 2 gets one closed intent and one left open, so desk1's tries cover both closed and open
    // intents of another desk.
    Intent(*two.Records, "t2-closed", TDoorlockRecordManager::IntentWritten);
    Intent(*two.Records, "t2-open", "");
    Intent(*one.Records, "t1-closed", TDoorlockRecordManager::IntentWritten);
    const TDateTime now = At("2026-12-17 09:00"), dayAgo = now - 1;
    // Each desk claims its own key and settles it with status 201. A claim that failed or found an
    // answer already kept would mean the keys were not fresh.
    for (auto [desk, key] : {std::pair{&one, "k1"}, std::pair{&two, "k2"}}) {
        const auto claim = desk->Records->ClaimIdempotencyKey(key, {"hash", 0, ""}, now, dayAgo);
        ASSERT_FALSE(claim.Failed || claim.Kept) << desk->LogText();
        desk->Records->SettleIdempotencyKey(key, {"hash", 201, "{\"cardNo\":4660}"});
    }
    // Raw connections as each role, so statements go to PostgreSQL without passing through the
    // record manager.
    PgConnection as1(desk1Text, {}), as2(desk2Text, {});
    as1.Connect();
    as2.Connect();
    for (auto [c, name, encoder] : {std::tuple{&as1, desk1, 1}, std::tuple{&as2, desk2, 2}})
        c->Exec("insert into T_FiasDesk values($1, $2::integer, $3, clock_timestamp())",
                {name, std::to_string(encoder), "127.0.0.1:900" + std::to_string(encoder)});
    // Desk 2 takes the lease with a term of 60000 ms. On an empty lease table the fence it gets is
    // 1.
    ASSERT_EQ(as2.Exec("select keyvane_lease_take($1, 0, 60000, 0, true)", {desk2}).Value(0, 0),
              "1");

    // A snapshot of what every table shows. The lease row is reduced to whether it still expires
    // more than 50 s from now, so a lease taken for 60 s reads the same before and after.
    const auto everything = [&] {
        return Rows{
            {db.Query("select count(*), string_agg(CardNo || GuestName, ',') from "
                      "T_IssueCardRecord")[0]},
            {db.Query("select string_agg(Token || ':' || coalesce(Outcome, 'open') || ':' ||"
                      " DeskRole, ',' order by Token) from T_IssueIntent")[0]},
            {db.Query("select string_agg(IdempotencyKey || ':' || Status || Answer, ',' order by"
                      " IdempotencyKey) from T_HttpIdempotency")[0]},
            {db.Query("select string_agg(DeskName || '@' || EncoderId || '=' || DeskAddress, ','"
                      " order by DeskName) from T_FiasDesk")[0]},
            {db.Query("select Holder, Fence, ExpiresAt > now() + interval '50 s' from "
                      "T_FiasLease")[0]},
            {db.Query("select count(*) from T_RecordDelivery")[0]},
        };
    };
    const Rows before = everything();
    // Each intent carries the role of the desk that opened it, whether closed or open.
    ASSERT_EQ(before[1][0], "t1-closed:已写卡:" + desk1 + ",t2-closed:已写卡:" + desk2 +
                                ",t2-open:open:" + desk2);

    // The prefix of the message for a role that lacks the table privilege altogether.
    const std::string denied = "permission denied for table ";
    // The prefix of the message for a role that holds the privilege but whose new or changed row
    // fails a row-level security check.
    const std::string rowRule = "new row violates row-level security policy for table ";
    // The text the lease functions give when a desk names itself as anyone other than its role.
    const auto WrongDesk = [&](const std::string& desk) {
        return "the database role " + desk1 + " holds the FIAS lease and registers as desk " +
               desk1 + " only, not as desk " + desk +
               ": DeskName in [FiasOption] must be the role's name";
    };
    // An empty Refusal means PostgreSQL accepts the statement but the rules leave it no row to
    // touch, so Rows must be 0.
    struct Abuse {
        std::string What, Sql, Refusal; // empty: no error, and no row touched
    };
    // All of these run as desk1. Updates to rows it may change fail on the row rule, inserts it
    // may not make fail on privilege, and lease writes are allowed only through the functions.
    std::vector<Abuse> abuses = {
        {"delete an issue record", "delete from T_IssueCardRecord", denied + "t_issuecardrecord"},
        {"rewrite an issue record", "update T_IssueCardRecord set CardNo='0', GuestName=''",
         denied + "t_issuecardrecord"},
        {"rewrite its own written intent to 未写卡",
         "update T_IssueIntent set Outcome='未写卡' where Token='t1-closed'",
         rowRule + "\"t_issueintent\""},
        {"rewrite another desk's written intent to 未写卡",
         "update T_IssueIntent set Outcome='未写卡' where Token='t2-closed'",
         rowRule + "\"t_issueintent\""},
        {"close another desk's open intent",
         "update T_IssueIntent set Outcome='未写卡', ClosedAt=now() where Token='t2-open'",
         rowRule + "\"t_issueintent\""},
        {"open an intent in another desk's name",
         "insert into T_IssueIntent(Token, DeskRole) values('forged', '" + desk2 + "')",
         denied + "t_issueintent"},
        {"open an intent that is closed already",
         "insert into T_IssueIntent(Token, Outcome, ClosedAt) values('forged', '已写卡', now())",
         denied + "t_issueintent"},
        {"delete the intents", "delete from T_IssueIntent", denied + "t_issueintent"},
        {"point encoder 2 at an address of its own by a row of its own",
         "insert into T_FiasDesk values('intruder', 2, '10.9.9.9:8886', clock_timestamp())",
         rowRule + "\"t_fiasdesk\""},
        {"take another desk's registry row over",
         "insert into T_FiasDesk values('" + desk2 +
             "', 2, '10.9.9.9:8886', clock_timestamp()) on conflict (DeskName) do update set"
             " DeskAddress=excluded.DeskAddress",
         rowRule + "\"t_fiasdesk\""},
        {"point another desk's row at its own address",
         "update T_FiasDesk set DeskAddress='10.9.9.9:8886' where DeskName='" + desk2 + "'",
         rowRule + "\"t_fiasdesk\""},
        {"rename its own row", "update T_FiasDesk set DeskName='intruder'", denied + "t_fiasdesk"},
        {"delete a desk's row", "delete from T_FiasDesk", denied + "t_fiasdesk"},
        {"let another desk's settled claim go",
         "update T_HttpIdempotency set Status=0 where IdempotencyKey='k2'",
         rowRule + "\"t_httpidempotency\""},
        {"rewrite its own settled claim",
         "update T_HttpIdempotency set Answer='{}' where IdempotencyKey='k1'",
         rowRule + "\"t_httpidempotency\""},
        {"keep a claim in another desk's name",
         "insert into T_HttpIdempotency(IdempotencyKey, BodyHash, Status, Answer, CreatedAt,"
         " DeskRole) values('k3', 'h', 0, '', now(), '" +
             desk2 + "')",
         denied + "t_httpidempotency"},
        {"delete the claims (the same key would cut a second card)",
         "delete from T_HttpIdempotency", ""},
        {"delete the delivery tokens (a write would be taken twice)",
         "delete from T_RecordDelivery", ""},
        {"hand the lease to a desk that does not exist for ten years",
         "update T_FiasLease set Holder='ghost', Fence=Fence+1,"
         " ExpiresAt=now() + interval '10 years'",
         denied + "t_fiaslease"},
        {"write a lease of its own",
         "insert into T_FiasLease values(2, 'ghost', 1, now() + interval '10 years')",
         denied + "t_fiaslease"},
        {"delete the lease", "delete from T_FiasLease", denied + "t_fiaslease"},
        {"take the lease for a desk that does not exist",
         "select keyvane_lease_take('ghost', 0, 1000, 0, true)", WrongDesk("ghost")},
        {"give another desk's lease up", "select keyvane_lease_release('" + desk2 + "', 1)",
         WrongDesk(desk2)},
        {"take the lease for ten years",
         "select keyvane_lease_take('" + desk1 + "', 0, 315360000000, 0, true)",
         "a lease term of 315360000000 ms (1 to 60000) or a contest wait of 0 ms (0 or more) is "
         "not taken"},
        {"make a table", "create table T_Intruder(x text)", "permission denied for schema public"},
        {"turn row-level security off", "alter table T_IssueIntent disable row level security",
         "must be owner of table t_issueintent"},
        {"drop a rule", "drop policy keyvane_desk_closes on T_IssueIntent",
         "must be owner of relation t_issueintent"},
        {"replace the retention function",
         "create or replace function keyvane_forget_guests(before timestamp) returns bigint"
         " language sql as 'select 0::bigint'",
         "permission denied for schema public"},
    };
    // Each table is also truncated. The expected message names the table in lower case because
    // PostgreSQL folds unquoted identifiers.
    for (const char* table : {"T_Room", "T_RoomStayEnd", "T_IssueCardRecord", "T_RecordDelivery",
                              "T_IssueIntent", "T_HttpIdempotency", "T_FiasLease", "T_FiasDesk"}) {
        std::string lower = table;
        for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        abuses.push_back(
            {std::string("truncate ") + table, std::string("truncate ") + table, denied + lower});
    }
    // Runs every statement on desk1's connection and checks that each was refused with the exact
    // text, or touched no rows.
    for (const Abuse& abuse : abuses) {
        SCOPED_TRACE(abuse.What);
        const Attempt a = Try(as1, abuse.Sql);
        EXPECT_EQ(a.Refusal, abuse.Refusal);
        if (abuse.Refusal.empty()) {
            EXPECT_EQ(a.Rows, 0);
        }
    }
    // Nothing at all changed: history, intents, claims, registry rows, the lease and delivery
    // tokens.
    EXPECT_EQ(everything(), before);

    // The same key finds the first answer: no second card.
    const auto kept = one.Records->ClaimIdempotencyKey("k2", {"hash", 0, ""}, now, dayAgo);
    ASSERT_TRUE(kept.Kept);
    EXPECT_EQ(kept.Kept->Status, 201);
    EXPECT_EQ(kept.Kept->Answer, "{\"cardNo\":4660}");
    // The holder still holds: the lease is renewed by its own desk only.
    EXPECT_EQ(as2.Exec("select keyvane_lease_take($1, 1, 60000, 0, true)", {desk2}).Value(0, 0),
              "1");
}

// Drives one desk's record manager through a whole card, then a restart, then two lease desks, all
// under the desk roles. None of it may hit a permission error.
TEST_F(DeskRoleTest, DesksIssueCloseTheirOwnRouteTakeOverAndForgetGuestsAsTheirRoles) {
    MakeDeskRoles();
    TempDir home;
    {
        // Scoped so that the manager closes before the store's rows are checked.
        RecordDesk one(desk1Text, home);
        ASSERT_TRUE(one.Records->IsOpen()) << one.LogText();
        // A card as the XML port writes it: the room's start, the intent,
        // the record, the intent closed.
        EXPECT_EQ(one.Records->GetOrAddLastCheckInTime("00010208", At("2024-05-01 13:50")),
                  At("2024-05-01 13:50"));
        one.Records->SetLastCheckInTime("00010208", At("2024-05-01 13:55"));
        Intent(*one.Records, "i1", TDoorlockRecordManager::IntentWritten);
        // This record's dates fall before the 2024-02-01 cutoff given to ForgetGuests below, so it
        // is the one guest forgotten: the call returns 1 and the name is blanked.
        one.Records->AddIssueCardRecord("R1", "4660", "00010208", 1, At("2024-01-01 13:55"),
                                        At("2024-01-01 14:00"), At("2024-01-03 12:00"), false,
                                        "Anna Meier", At("2024-01-01 13:55:02"));
        one.Records->EndStay("00010208", At("2024-05-03 12:00"));
        // An API claim, completed; another let go after a card not written.
        const TDateTime now = At("2026-12-17 09:00");
        ASSERT_FALSE(one.Records->ClaimIdempotencyKey("k1", {"h", 0, ""}, now, now - 1).Failed);
        one.Records->SettleIdempotencyKey("k1", {"h", 201, "{}"});
        ASSERT_FALSE(one.Records->ClaimIdempotencyKey("k2", {"h", 0, ""}, now, now - 1).Failed);
        // Settled with an empty answer, so k2 is let go: only k1 is left in the table.
        one.Records->SettleIdempotencyKey("k2", {});
        // An intent left open, as by a desk killed while it wrote a card.
        Intent(*one.Records, "i2", "");
        EXPECT_EQ(one.Records->ForgetGuests(At("2024-02-01 00:00")), 1);
        // Neither a permission error nor the manager's message for an unsaved record may appear in
        // the log.
        EXPECT_EQ(one.LogText().find("permission"), std::string::npos) << one.LogText();
        EXPECT_EQ(one.LogText().find("记录未保存"), std::string::npos) << one.LogText();
    }
    // EndStay leaves the room with no last check-in time.
    EXPECT_EQ(db.Query("select RoomNo, LastCheckInTime is null from T_Room"),
              (Rows{{"00010208", "t"}}));
    EXPECT_EQ(db.Query("select RegisterId, CardNo, GuestName from T_IssueCardRecord"),
              (Rows{{"R1", "4660", ""}}));
    EXPECT_EQ(db.Query("select IdempotencyKey, Status, DeskRole from T_HttpIdempotency"),
              (Rows{{"k1", "201", desk1}}));
    // The next start reports the open intent and closes it.
    {
        // A fresh manager on the same home finds i2 still open. ReportOpenIntents logs a line
        // naming its room and closes it as interrupted.
        RecordDesk again(desk1Text, home);
        again.Records->ReportOpenIntents(At("2024-05-02 10:00"));
        EXPECT_NE(again.LogText().find("上次运行未完成的发卡，卡片可能已写入而卡号未记录: 房间"
                                       "00010208"),
                  std::string::npos)
            << again.LogText();
        EXPECT_TRUE(again.Records->OpenIntents().empty());
    }
    EXPECT_EQ(db.Query("select Token, Outcome, DeskRole from T_IssueIntent order by Token"),
              (Rows{{"i1", TDoorlockRecordManager::IntentWritten, desk1},
                    {"i2", TDoorlockRecordManager::IntentInterrupted, desk1}}));

    // The lease: taken through its functions, handed over, and taken over
    // once expired; each desk routes to the other by its own row.
    {
        // Two lease desks on encoders 1 and 2. Exactly one of them must come to hold, and either
        // may.
        LeaseDesk a(desk1Text, desk1, 1), b(desk2Text, desk2, 2);
        ASSERT_TRUE(Eventually([&] { return a.Holds() != b.Holds(); }));
        LeaseDesk& holder = a.Holds() ? a : b;
        LeaseDesk& other = a.Holds() ? b : a;
        // The first take on an empty lease table gets fence 1.
        EXPECT_EQ(holder.Lease().Fence(), 1);
        // Whichever desk holds must find the other's encoder in the registry: if desk a holds, it
        // looks for encoder 2.
        ASSERT_TRUE(Eventually(
            [&] { return holder.Lease().DeskOfEncoder(a.Holds() ? 2 : 1).has_value(); }));
        EXPECT_EQ(holder.Lease().DeskOfEncoder(a.Holds() ? 2 : 1)->Name, other.Lease().DeskName());
        // Stopping the holder gives the link up, logs a line saying so, and lets the other desk
        // take over with fence 2.
        holder.Lease().Stop();
        EXPECT_NE(holder.Lines().find("FIAS link: this desk gives the link up\n"),
                  std::string::npos)
            << holder.Lines();
        ASSERT_TRUE(Eventually([&] { return other.Holds(); }));
        EXPECT_EQ(other.Lease().Fence(), 2);
        EXPECT_EQ(db.Query("select Holder, Fence from T_FiasLease"),
                  (Rows{{other.Lease().DeskName(), "2"}}));
    }
    // When the block ended both lease desks were destroyed. The last holder gave the lease up on
    // stopping.
    PgConnection as1(desk1Text, {});
    as1.Connect();
    // Given up by the last one at its stop; taken for a millisecond, then
    // left to expire: the next desk contests it by the database's clock.
    ASSERT_EQ(as1.Exec("select keyvane_lease_take($1, 0, 1, 0, true)", {desk1}).Value(0, 0), "3");
    LeaseDesk b(desk2Text, desk2, 2);
    ASSERT_TRUE(Eventually([&] { return b.Holds(); }));
    // Desk b contests the expired lease and gets fence 4 without ever reporting the store as not
    // answering.
    EXPECT_EQ(b.Lease().Fence(), 4);
    EXPECT_EQ(b.Lines().find("does not answer"), std::string::npos) << b.Lines();
}

// On a database with no tables, a desk's role makes nothing. The record manager and the lease each
// report once what is missing and that the role cannot create it.
TEST_F(DeskRoleTest, ADesksRoleMakesNothingAndSaysWhatIsMissingAndWhatToRun) {
    MakeDeskRoles();
    // The same roles on a database whose tables nobody has made yet.
    const std::string bare = db.Name + "_bare";
    // The bare database belongs to the same owner, so only the desk role's lack of rights stops
    // the objects being made there.
    Server().Exec("postgres", "create database " + bare + " owner " + owner);
    const std::string bareText = Server().ConnectionTextAs(bare, desk1);
    // The shared suffix of both reports: the role cannot create the objects, followed by the
    // migrate command line to run for this role.
    const std::string cannot = "，数据库角色 " + desk1 + " 无权创建；请以表的所有者运行 " +
                               "keyvane-migrate --desk-role " + desk1;
    {
        TempDir home;
        RecordDesk desk(bareText, home);
        // The manager does not open while tables are missing.
        EXPECT_FALSE(desk.Records->IsOpen());
        // The card's intent waits in the outbox, as while the store is away.
        Intent(*desk.Records, "queued", TDoorlockRecordManager::IntentWritten);
        // One Intent call opens and closes an intent, and leaves two entries waiting in the
        // outbox.
        EXPECT_EQ(desk.Records->OutboxDepth(), 2);
        // During this wait the delivery thread tries the store again. The count below checks that
        // these retries do not repeat the report.
        std::this_thread::sleep_for(1500ms); // the delivery thread tries again meanwhile
        const std::string missing = "共享记录库缺少 T_Room, T_IssueCardRecord, T_RecordDelivery, "
                                    "T_RecordDelivery_DeliveredAt, T_RoomStayEnd, T_IssueIntent, "
                                    "keyvane_forget_guests" +
                                    cannot + "\n";
        // Lists only the record tables and the forget function; the lease objects are reported by
        // the lease below.
        EXPECT_EQ(CountOf(desk.LogText(), missing), 1u) << desk.LogText();
    }
    {
        LeaseDesk lease(bareText, desk1, 1);
        ASSERT_TRUE(Eventually([&] { return !lease.Lines().empty(); }));
        // The lease reports the missing lease objects with the same suffix and stands by.
        EXPECT_EQ(lease.Lines(), "FIAS link: the shared store does not answer (共享记录库缺少 "
                                 "T_FiasLease, T_FiasDesk, keyvane_lease_take, "
                                 "keyvane_lease_release" +
                                     cannot + "); standing by\n");
    }
    // The bare database's public schema still holds no relation of any kind.
    EXPECT_EQ(Server().Rows(bare, "select count(*) from pg_class c join pg_namespace n on"
                                  " n.oid = c.relnamespace where n.nspname = 'public'"),
              (Rows{{"0"}}));

    // A desk whose DeskName is not its role is told so once, and registers nothing.
    LeaseDesk misnamed(desk1Text, "front-desk", 1);
    ASSERT_TRUE(Eventually([&] { return !misnamed.Lines().empty(); }));
    // The wait gives a repeated report time to show; exactly one line must be there.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(misnamed.Lines(),
              "FIAS link: the shared store does not answer (this desk's DeskName front-desk is "
              "not its database role in RecordStore: a desk's own role registers and holds the "
              "FIAS lease under its own name only); standing by\n");
    EXPECT_EQ(db.Query("select count(*) from T_FiasDesk"), (Rows{{"0"}}));
}

// Tables as an earlier version made them, when every desk logged in as the
// owner: they serve the owner's desks as before, unaltered, and
// keyvane-migrate --desk-role brings them to the rules; rows from before
// keep no role, and an intent left open then is closed by its own desk.
TEST_F(DeskRoleTest, AnEarlierVersionsTablesServeAsBeforeAndAreBroughtToTheRules) {
    // Tables made as an earlier version made them serve the owner's desks unaltered. After
    // --desk-role the rows from before carry no role, and home1's desk closes the intent it had
    // left open.
    TempDir home1;
    // The 'before' intent is stored under the desk name the manager derives from home1's path,
    // quoted as an SQL literal, so it reads as an intent that home1's desk left open.
    const std::string deskText =
        "'" + TDoorlockRecordManager::DeskName(RecordDesk::WithSlash(home1.Path())) + "'";
    PgConnection asOwner(ownerText, {});
    asOwner.Connect();
    // These tables lack the role columns and row security. The lease row sits at fence 7 and
    // expired an hour ago, so the next take gets 8.
    for (const std::string& earlier : std::vector<std::string>{
             "create table T_IssueIntent(Token text primary key, RegisterId text, RoomNo text,"
             " CheckInTime timestamp(3), CheckOutTime timestamp(3), Desk text, Request text,"
             " OpenedAt timestamp(3), CardNo text, Outcome text, ClosedAt timestamp(3))",
             "create table T_HttpIdempotency(IdempotencyKey text primary key, BodyHash text not"
             " null, Status integer not null, Answer text not null, CreatedAt timestamp(3) not"
             " null)",
             "create table T_FiasLease(Link integer primary key, Holder text not null, Fence bigint"
             " not null, ExpiresAt timestamptz not null, ContestFrom timestamptz)",
             "create table T_FiasDesk(DeskName text primary key, EncoderId integer not null,"
             " DeskAddress text not null, LastSeen timestamptz not null)",
             "insert into T_IssueIntent values('before', 'R0', '00010208', '2024-05-01 14:00',"
             " '2024-05-03 12:00', " +
                 deskText + ", 'XML IssueCard', '2024-05-01 14:00', null, null, null)",
             "insert into T_HttpIdempotency values('old-key', 'h', 201, '{}', now())",
             "insert into T_FiasLease values(1, 'desk-old', 7, now() - interval '1 hour', null)",
         })
        asOwner.Exec(earlier);
    // Reads as "columns/tables": how many columns are named deskrole or claimedat, then how many
    // of the three tables have row security on. It is "0/0" before the migration and "3/3" after.
    const auto columns = [&] {
        return db.Query("select count(*) from information_schema.columns where column_name in"
                        " ('deskrole', 'claimedat')")[0][0] +
               "/" +
               db.Query("select count(*) from pg_class where relrowsecurity and relname in"
                        " ('t_issueintent', 't_httpidempotency', 't_fiasdesk')")[0][0];
    };
    {
        // As before: one role, the owner, for every desk, and names that are no role.
        TempDir home;
        RecordDesk desk(ownerText, home);
        ASSERT_TRUE(desk.Records->IsOpen()) << desk.LogText();
        Intent(*desk.Records, "owner", TDoorlockRecordManager::IntentWritten);
        const TDateTime now = At("2026-12-17 09:00");
        ASSERT_FALSE(desk.Records->ClaimIdempotencyKey("k", {"h", 0, ""}, now, now - 1).Failed);
        desk.Records->SettleIdempotencyKey("k", {"h", 201, "{}"});
        // On the old tables the owner's desk takes the lease under a name that is no role at all,
        // and gets fence 8 by taking over the expired row.
        LeaseDesk lease(ownerText, "front-desk-3", 3);
        ASSERT_TRUE(Eventually([&] { return lease.Holds(); })) << lease.Lines();
        EXPECT_EQ(lease.Lease().Fence(), 8);
        // Running desks as the owner added no column and turned on no row security.
        EXPECT_EQ(columns(), "0/0") << "the owner's desks alter no table";
    }

    MakeDeskRoles();
    EXPECT_EQ(columns(), "3/3");
    // Rows written before the migration keep a null DeskRole, including the one the owner's desk
    // wrote on the old tables.
    EXPECT_EQ(db.Query("select Token, coalesce(DeskRole, 'none') from T_IssueIntent order by 1"),
              (Rows{{"before", "none"}, {"owner", "none"}}));
    RecordDesk one(desk1Text, home1);
    // Desk1 in home1 closes 'before' as interrupted: the intent carries no role, but its Desk
    // matches home1's desk name.
    one.Records->ReportOpenIntents(At("2024-05-02 10:00"));
    EXPECT_EQ(db.Query("select Outcome from T_IssueIntent where Token='before'"),
              (Rows{{TDoorlockRecordManager::IntentInterrupted}}))
        << one.LogText();
    Intent(*one.Records, "after", TDoorlockRecordManager::IntentWritten);
    EXPECT_EQ(db.Query("select DeskRole, Outcome from T_IssueIntent where Token='after'"),
              (Rows{{desk1, TDoorlockRecordManager::IntentWritten}}));
    PgConnection as1(desk1Text, {});
    as1.Connect();
    // Rows with no role are closed to desk1's raw updates, both the intent and the old claim.
    EXPECT_EQ(Try(as1, "update T_IssueIntent set Outcome='未写卡' where Token='before'").Refusal,
              "new row violates row-level security policy for table \"t_issueintent\"");
    EXPECT_EQ(
        Try(as1, "update T_HttpIdempotency set Status=0 where IdempotencyKey='old-key'").Refusal,
        "new row violates row-level security policy for table \"t_httpidempotency\"");
    // Desk1 may issue the delete but finds no claim it may remove, so the count is 0.
    EXPECT_EQ(Try(as1, "delete from T_HttpIdempotency").Rows, 0);
    LeaseDesk lease(desk1Text, desk1, 1);
    ASSERT_TRUE(Eventually([&] { return lease.Holds(); })) << lease.Lines();
    // The lease continues from fence 8, taken as the owner, to 9 under desk1's role.
    EXPECT_EQ(lease.Lease().Fence(), 9);
}

// Real keyvaned desks, each logged in as its own role: the FIAS link's
// holder issues on its own encoder and routes to the other's through the
// registry, then is killed, and the other takes the link over.
TEST_F(DeskRoleTest, KeyvanedDesksAsTheirRolesIssueRouteAndTakeOver) {
    // Runs two real desk daemons, each connecting as its own role. The PMS side issues on both
    // encoders, the holder is killed, and the other desk takes over and goes on issuing.
    MakeDeskRoles();
    PmsEnd pms;
    const std::uint16_t pmsPort = pms.Listen();
    // Indexed by desk number minus one: desk 1 is desk1's role and connection text.
    const std::string roles[] = {desk1, desk2}, texts[] = {desk1Text, desk2Text};
    std::vector<std::unique_ptr<DaemonHome>> desks;
    // Drops everything from [FiasOption] on and writes the section again. DeskName equals the
    // desk's role, as the lease requires, and DeskAddress is the desk's current port.
    const auto configure = [&](int n) {
        DaemonHome& desk = *desks[static_cast<std::size_t>(n - 1)];
        const std::string ini = desk.File("Option.ini");
        std::string text = ReadFile(ini);
        text = text.substr(0, text.find("[FiasOption]"));
        WriteFile(ini, text + "[FiasOption]\r\nPmsAddress=127.0.0.1:" + std::to_string(pmsPort) +
                           "\r\nEncoderId=" + std::to_string(n) + "\r\nDeskName=" + roles[n - 1] +
                           "\r\nDeskAddress=127.0.0.1:" + std::to_string(desk.Port()) + "\r\n");
    };
    for (int n = 1; n <= 2; ++n) {
        desks.push_back(std::make_unique<DaemonHome>(
            DaemonHome::Settings{.OptionLines = "RecordStore=" + texts[n - 1] + "\r\n"}));
        configure(n);
        DaemonHome& desk = *desks.back();
        desk.Start();
        // A port taken meanwhile moved the desk: it registers the new one.
        if (ReadFile(desk.File("Option.ini"))
                .find("DeskAddress=127.0.0.1:" + std::to_string(desk.Port())) ==
            std::string::npos) {
            ASSERT_EQ(desk.Stop(), 0);
            configure(n);
            desk.Start();
        }
    }
    // Returns 0 while no desk holds, 1 for desk1 and 2 for desk2. A row with an empty Holder
    // counts as no holder.
    const auto holder = [&] {
        const Rows rows = db.Query("select Holder from T_FiasLease where Holder <> ''");
        return rows.empty() ? 0 : (rows[0][0] == desk1 ? 1 : 2);
    };
    int ws = 0;
    // Each request carries a new WS number, from 1 upward, and returns the answer's AS field.
    const auto issue = [&](int encoder, const std::string& registerId) {
        const std::string answer =
            pms.Ask("KR|KC" + std::to_string(encoder) + "|WS" + std::to_string(++ws) +
                    "|RN208|KTN|GD301218|DT11:30|G#" + registerId + "|GNMeier|");
        return RecordField(answer, "AS");
    };
    // Waits for the holder to connect to the PMS end; the handshake must complete before any
    // request.
    ASSERT_TRUE(pms.Accept(90s));
    pms.Handshake();
    const int first = holder();
    ASSERT_NE(first, 0);
    // 3 - first is the other desk, turning 1 into 2 and 2 into 1. The test waits until a request
    // for that desk's encoder no longer gets the answer that its computer has not been started.
    ASSERT_TRUE(Eventually([&] {
        return !RecordField(pms.Ask("KZ|KC" + std::to_string(3 - first) + "|WS1|"), "CT")
                    .ends_with("的电脑未启动，请先启动");
    }));
    EXPECT_EQ(issue(first, "own"), "OK");
    EXPECT_EQ(issue(3 - first, "routed"), "OK");

    // Killing the holder means it never gives the lease up. The other desk must wait for the lease
    // to expire, take it and connect to the PMS end.
    desks[static_cast<std::size_t>(first - 1)]->Kill();
    ASSERT_TRUE(pms.Accept(90s));
    pms.Handshake();
    EXPECT_EQ(holder(), 3 - first);
    EXPECT_EQ(issue(3 - first, "after"), "OK");

    // Each card's intent and record in the name of the desk that wrote it.
    const std::string survivor = roles[2 - first], dead = roles[first - 1];
    // The routed card's intent carries the survivor's role, showing that the card was written by
    // the desk that owns the encoder, in its own name.
    EXPECT_EQ(db.Query("select RegisterId, DeskRole, Outcome from T_IssueIntent order by 1"),
              (Rows{{"after", survivor, TDoorlockRecordManager::IntentWritten},
                    {"own", dead, TDoorlockRecordManager::IntentWritten},
                    {"routed", survivor, TDoorlockRecordManager::IntentWritten}}));
    EXPECT_EQ(db.Query("select RegisterId from T_IssueCardRecord order by 1"),
              (Rows{{"after"}, {"own"}, {"routed"}}));
    // One takeover moves the fence from 1 to 2.
    EXPECT_EQ(db.Query("select Holder, Fence from T_FiasLease"), (Rows{{survivor, "2"}}));
    // No desk's log may show a permission or row-level security refusal, including the log of the
    // desk that was killed.
    for (const auto& desk : desks) {
        const std::string log = desk->LogText();
        EXPECT_EQ(log.find("permission denied"), std::string::npos) << log;
        EXPECT_EQ(log.find("row-level security"), std::string::npos) << log;
    }
}

} // namespace
} // namespace keyvane::test
