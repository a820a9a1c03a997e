/*
 * Either copies one desk's Client.db into the shared PostgreSQL record store, or, with
 * `--desk-role`, makes the store's tables and one login role per desk. The two modes exclude each
 * other. `main` checks the arguments, the home directory and, in copy mode only, the source file.
 * It then reads RecordStore from the home's Option.ini and checks it before any connection is
 * made. Role set-up runs in `SetUpDeskRoles`; the copy runs in `CopyClientDb`, whose counts are
 * printed. Any exception from either ends the run with `ExitFailed` and its message.
 */
#include "common/AppPaths.h"
#include "fias/LinkLease.h"
#include "records/shared/ConnectionText.h"
#include "records/shared/DeskRole.h"
#include "records/shared/PgConnection.h"
#include "records/shared/PostgresRecordStore.h"
#include "records/shared/RecordStoreMigration.h"
#include "settings/DoorlockSection.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

// keyvane-migrate: copies a desk's Client.db into the PostgreSQL record
// store that the desks share, once, when a hotel moves to it; and, as the
// tables' owner, gives each desk a role of its own.

namespace {

// `ExitFailed` is for a missing file, setting or database failure; `ExitUsage` is for arguments or
// a home that cannot be used.
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 64;

constexpr const char* Help = R"(Usage: keyvane-migrate [--home DIR] [--from FILE]
  or:  keyvane-migrate [--home DIR] --desk-role NAME [--desk-role NAME ...]

Copies the rooms and the card-issue history of a desk's Client.db into the
shared PostgreSQL record store named by RecordStore in the [DoorlockOption]
section of DIR/Option.ini, making its missing tables. Safe to run again and
for each desk's file: a room keeps the later of the two starts, and history
rows already in the store are not added twice.

With --desk-role, run with the tables' owner in RecordStore: makes the
missing tables and the login role NAME of one desk, which may add records,
intents and idempotency claims, close and complete its own, register its own
desk and take the FIAS lease as NAME, and change no history. Its password is
set in psql with \password NAME; the desk's DeskName must be NAME. Safe to
run again: the role's rights are set anew.

Options:
  --home DIR        directory of Option.ini (default: the program's directory)
  --from FILE       the Client.db to copy (default: Client.db in DIR)
  --desk-role NAME  a desk's own role instead of a copy; once for each desk
  --help            this text
  --version         the version
)";

// Every table made when missing, then each role in one transaction; what
// was done is said once it is all done.
void SetUpDeskRoles(const std::string& recordStore, const std::vector<std::string>& roles) {
    using namespace keyvane;
    PgConnection store(recordStore, PgLimits{std::chrono::seconds(10), std::chrono::seconds(60)});
    // The connection is opened before anything else, so an unreachable store fails before any
    // table or role is touched.
    store.Connect();
    std::vector<std::string> made;
    // The braced list calls the three table makers left to right before the loop starts, and each
    // returns the names of the tables it made. The tables are made outside the transaction opened
    // below.
    for (const auto& names :
         {PostgresRecordStore::MakeTables(store), PostgresRecordStore::MakeIdempotencyTable(store),
          LinkLease::MakeTables(store, "")})
        made.insert(made.end(), names.begin(), names.end());
    std::vector<std::string> said;
    if (!made.empty()) {
        std::string names;
        for (const std::string& name : made)
            names += (names.empty() ? "" : ", ") + name;
        said.push_back("made: " + names);
    }
    // Every role is made and granted inside this one transaction. An exception before `Commit`
    // leaves the loop with nothing printed.
    PgConnection::Transaction transaction(store);
    for (const std::string& role : roles) {
        // `fresh` is true when `Make` created the role, and false when the role already existed;
        // in both cases the grants below are applied again.
        const bool fresh = DeskRole::Make(store, role);
        // `Grant` receives `said` and may add lines of its own before the two lines added for this
        // role.
        DeskRole::Grant(store, role, said);
        LinkLease::GrantDeskRole(store, role);
        said.push_back(fresh ? "the login role " + role +
                                   " is made, without a password: set it in psql with "
                                   "\\password " +
                                   role
                             : "the role " + role + " was there: kept, and its rights set anew");
        said.push_back(role +
                       " may read every table; add rooms' starts, issue records, intents and "
                       "idempotency claims; close its own intents and complete its own claims; "
                       "register its own desk; take, renew and give up the FIAS lease as " +
                       role + "; forget guests. Its desk's DeskName must be " + role);
    }
    transaction.Commit();
    // The connection text is printed as `MaskConnectionText` renders it, after the commit has
    // succeeded.
    std::cout << "In " << MaskConnectionText(recordStore) << ":\n";
    for (const std::string& line : said)
        std::cout << line << "\n";
}

} // namespace

int main(int argc, char** argv) {
    using namespace keyvane;

    std::string home = ProgramDirectory();
    std::string from;
    std::vector<std::string> deskRoles;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            std::cout << Help;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "keyvane-migrate " << KEYVANE_VERSION << '\n';
            return 0;
        }
        // A repeated `--home` or `--from` replaces the earlier value, and a flag given as the last
        // argument falls to the unknown-argument branch.
        if ((arg == "--home" || arg == "--from") && i + 1 < argc) {
            (arg == "--home" ? home : from) = argv[++i];
        } else if (arg == "--desk-role" && i + 1 < argc) {
            // Each name is checked as soon as it is read, so the first bad name stops the run
            // before anything else is checked.
            deskRoles.emplace_back(argv[++i]);
            if (const std::string problem = DeskRole::NameProblem(deskRoles.back());
                !problem.empty()) {
                std::cerr << "keyvane-migrate: " << problem << '\n';
                return ExitUsage;
            }
        } else {
            std::cerr << "keyvane-migrate: unknown argument '" << arg << "'\n" << Help;
            return ExitUsage;
        }
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(home, ec)) {
        std::cerr << "keyvane-migrate: not a directory: " << home << '\n';
        return ExitUsage;
    }
    // A role run copies nothing, so a source file given alongside it is refused rather than
    // ignored.
    if (!deskRoles.empty() && !from.empty()) {
        std::cerr << "keyvane-migrate: --desk-role copies nothing; --from is a run of its own\n"
                  << Help;
        return ExitUsage;
    }
    // With the separator added, "Client.db" and "Option.ini" can be appended directly to name
    // files in the home.
    home = WithTrailingSeparator(home);
    if (from.empty())
        from = home + "Client.db";
    // The source file must exist only for a copy; a role run never opens it.
    if (deskRoles.empty() && !std::filesystem::is_regular_file(from, ec)) {
        std::cerr << "keyvane-migrate: no such file: " << from << '\n';
        return ExitFailed;
    }

    const std::string ini = home + "Option.ini";
    // An empty RecordStore means no shared store is configured, and neither mode has anything to
    // connect to.
    const std::string recordStore = DoorlockSection::Read(ini).RecordStore;
    if (recordStore.empty()) {
        std::cerr << "keyvane-migrate: RecordStore is not set in " << ini << '\n';
        return ExitFailed;
    }
    // The connection text's form is checked before any connection is tried; an empty problem text
    // means it passed.
    if (const std::string problem = ConnectionTextProblem(recordStore); !problem.empty()) {
        std::cerr << "keyvane-migrate: " << problem << '\n';
        return ExitFailed;
    }

    try {
        if (!deskRoles.empty()) {
            SetUpDeskRoles(recordStore, deskRoles);
            return 0;
        }
        // Returns how many rooms and history rows were read from the file and what happened to
        // each.
        const MigrationCount n = CopyClientDb(from, recordStore);
        std::cout << "From " << from << " to " << MaskConnectionText(recordStore) << ":\n"
                  << "rooms: " << n.RoomsRead << " read, " << n.RoomsAdded << " added, "
                  << n.RoomsMovedOn << " moved on to the file's later start, " << n.RoomsKept
                  << " kept\n"
                  << "history: " << n.RecordsRead << " read, " << n.RecordsAdded << " added\n";
        // Printed only when the copy stored at least one unreadable time as empty.
        if (n.UnreadableTimes > 0)
            std::cout << "times that do not read as times, stored empty: " << n.UnreadableTimes
                      << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "keyvane-migrate: " << e.what() << '\n';
        return ExitFailed;
    }
}
