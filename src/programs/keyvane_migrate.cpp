#include "common/AppPaths.h"
#include "records/shared/ConnectionText.h"
#include "records/shared/RecordStoreMigration.h"
#include "settings/DoorlockSection.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

// keyvane-migrate: copies a desk's Client.db into the PostgreSQL record
// store that the desks share, once, when a hotel moves to it.

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 64;

constexpr const char* Help = R"(Usage: keyvane-migrate [--home DIR] [--from FILE]

Copies the rooms and the card-issue history of a desk's Client.db into the
shared PostgreSQL record store named by RecordStore in the [DoorlockOption]
section of DIR/Option.ini, making its missing tables. Safe to run again and
for each desk's file: a room keeps the later of the two starts, and history
rows already in the store are not added twice.

Options:
  --home DIR    directory of Option.ini (default: the program's directory)
  --from FILE   the Client.db to copy (default: Client.db in DIR)
  --help        this text
  --version     the version
)";

} // namespace

int main(int argc, char** argv) {
    using namespace keyvane;

    std::string home = ProgramDirectory();
    std::string from;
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
        if ((arg == "--home" || arg == "--from") && i + 1 < argc) {
            (arg == "--home" ? home : from) = argv[++i];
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
    home = WithTrailingSeparator(home);
    if (from.empty())
        from = home + "Client.db";
    if (!std::filesystem::is_regular_file(from, ec)) {
        std::cerr << "keyvane-migrate: no such file: " << from << '\n';
        return ExitFailed;
    }

    const std::string ini = home + "Option.ini";
    const std::string recordStore = DoorlockSection::Read(ini).RecordStore;
    if (recordStore.empty()) {
        std::cerr << "keyvane-migrate: RecordStore is not set in " << ini << '\n';
        return ExitFailed;
    }
    if (const std::string problem = ConnectionTextProblem(recordStore); !problem.empty()) {
        std::cerr << "keyvane-migrate: " << problem << '\n';
        return ExitFailed;
    }

    try {
        const MigrationCount n = CopyClientDb(from, recordStore);
        std::cout << "From " << from << " to " << MaskConnectionText(recordStore) << ":\n"
                  << "rooms: " << n.RoomsRead << " read, " << n.RoomsAdded << " added, "
                  << n.RoomsMovedOn << " moved on to the file's later start, " << n.RoomsKept
                  << " kept\n"
                  << "history: " << n.RecordsRead << " read, " << n.RecordsAdded << " added\n";
        if (n.UnreadableTimes > 0)
            std::cout << "times that do not read as times, stored empty: " << n.UnreadableTimes
                      << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "keyvane-migrate: " << e.what() << '\n';
        return ExitFailed;
    }
}
