#pragma once

#include <cstdint>
#include <string>

namespace keyvane {

struct MigrationCount {
    std::int64_t RoomsRead = 0;
    std::int64_t RoomsAdded = 0;
    std::int64_t RoomsMovedOn = 0; // the file's start was the later one
    std::int64_t RoomsKept = 0;
    std::int64_t RecordsRead = 0;
    std::int64_t RecordsAdded = 0;
    std::int64_t UnreadableTimes = 0; // stored empty
};

// Copies the rooms and the card-issue history of a desk's SQLite file
// (Client.db) into the shared PostgreSQL store, making its missing tables.
// Safe to run again, and for several desks' files: a room keeps the later
// of the two starts; a history row is added only as often as the file holds
// it more often than the store does, so a second run adds nothing. The
// history goes in one transaction: all or nothing. Throws with the text of
// the store that failed.
MigrationCount CopyClientDb(const std::string& clientDbPath, const std::string& connectionText);

} // namespace keyvane
