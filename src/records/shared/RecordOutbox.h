#pragma once

#include "records/RecordBackend.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace keyvane {

class SqliteDatabase;

// A desk's own SQLite file (Outbox.db) beside Option.ini: the writes that
// the shared store could not take yet, in the order they were made, and
// the room starts this desk has read or written (its room-start copy), for
// copy cards while the shared store does not answer. A queued write is synced to disk before Push
// returns; it leaves only when Remove is called after delivery.
// Safe to call from several threads.
class RecordOutbox {
  public:
    struct Entry {
        std::int64_t Id = 0;
        RecordWrite Write;
    };

    // Opened on first use; a file that cannot be opened is tried again at
    // each call, whose error is then the database's text.
    explicit RecordOutbox(std::string path);
    ~RecordOutbox();
    RecordOutbox(const RecordOutbox&) = delete;
    RecordOutbox& operator=(const RecordOutbox&) = delete;

    void Push(const RecordWrite& write);
    // The oldest queued write.
    std::optional<Entry> Front();
    void Remove(std::int64_t id);
    // The queued opens and closes of issue intents, in order.
    std::vector<Entry> QueuedIntents();
    std::int64_t Size();

    // Queued issue records of stays over before `before` lose the guest's
    // name (RecordBackend::ForgetGuests); the number changed.
    std::int64_t ForgetGuests(TDateTime before);

    // Room key to start, in one transaction.
    void CopyRoomStarts(const std::map<std::string, TDateTime>& starts);
    std::optional<TDateTime> CopiedRoomStart(const std::string& RoomNo);

    const std::string Path;

  private:
    // The open file, opened on first use; mutex_ held.
    SqliteDatabase& Database();

    std::mutex mutex_;
    std::unique_ptr<SqliteDatabase> db_;
};

} // namespace keyvane
