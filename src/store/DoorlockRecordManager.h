#pragma once

#include "common/DateTime.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace keyvane {

class TLogFile;

// The card-issue record store: each room's last check-in time (T_Room) and
// one history row per card issue attempted (T_IssueCardRecord), in a SQLite
// file. Every failure is written to the log as the database's own text and
// the operation returns; no operation reports a failure to its caller.
// Operations never overlap: one connection, one lock.
class TDoorlockRecordManager {
  public:
    // Opens (and, when missing, creates) the database at `databasePath`.
    // A failure is logged once; the store then logs an error at each call.
    TDoorlockRecordManager(TLogFile& log, std::string databasePath);
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // The room's stored time, or 0 when there is none or the look-up failed.
    TDateTime GetLastCheckInTime(const std::string& RoomNo);
    // Updates every row of the room; adds the room when it has none.
    void SetLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
    void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                            const std::string& RoomNo, std::int32_t CardType,
                            TDateTime LastCheckInTime, TDateTime CheckInTime,
                            TDateTime CheckOutTime, bool IsCopy, const std::string& GuestName,
                            TDateTime OpratingTime);

    const std::string DatabasePath;
    bool IsOpen() const { return db_ != nullptr; }

    // Dates go to the database as plain text so that anyone opening the file
    // reads them: "YYYY-MM-DD HH:MM:SS.SSS".
    static std::string DateTimeToText(TDateTime t);
    // That text (the milliseconds, or the seconds and the time, may be left
    // out; a 'T' may stand for the blank); empty on anything else.
    static std::optional<TDateTime> TextToDateTime(std::string_view text);

  private:
    // Both with mutex_ held.
    void OpenLocked();
    // Whether the database can be used; logs the reason when not.
    bool Ready();
    void AddRoomLocked(const std::string& RoomNo, TDateTime LastCheckInTime);

    TLogFile& log_;
    sqlite3* db_ = nullptr;
    std::string openError_;
    std::mutex mutex_;
};

} // namespace keyvane
