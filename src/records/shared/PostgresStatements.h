#pragma once

#include "records/RecordBackend.h"
#include "records/shared/StoreSchema.h"

#include <optional>
#include <string>
#include <vector>

namespace keyvane {

// Every statement that this program sends to the shared PostgreSQL store:
// the desks' look-ups and writes, the tables, the advisory locks and the
// copy of a Client.db. Made once; parameters are bound, never pasted in,
// texts in their stored form (ToStoredText).
struct PostgresStatements {
    // The one that every caller shares.
    static const PostgresStatements& Get();

    // Advisory locks of this program, all in this class: (LockClass, 0)
    // while making the tables, (LockClass, 1) while copying a Client.db's
    // history, (LockClass, hashtext(RoomNo)) for a room. Two rooms with one
    // hash only wait for each other. Each lock lasts until the transaction
    // ends.
    static constexpr const char* LockClass = "27510";
    std::string LockTables;
    std::string LockCopy;
    std::string LockRoom; // $1 RoomNo

    // A desk that stops half-way (a suspended computer) must not keep a room
    // locked for the others.
    std::string LimitIdleTransactions;

    // Missing tables are made: T_Room keyed on RoomNo, times as timestamps.
    // Tables holds every one that a desk needs, with the retention function,
    // as made when missing (PostgresRecordStore::MakeTables).
    std::vector<StoreObject> Tables;
    std::string CreateRoomTable;
    std::string CreateIssueCardRecordTable;
    std::string CreateDeliveryTable;
    std::string CreateDeliveryIndex;
    // When each room's last stay ended, on the card starts' scale: a start
    // no later than that, delivered afterwards, is the ended stay's and is
    // not taken by SetRoomOnce, SetLaterRoomOnce or GetOrAddRoom.
    std::string CreateStayEndTable;

    // $1 RoomNo; the room's first time, as a record time text.
    std::string SelectLastCheckInTime;
    // These run under the room's lock, taken by an earlier statement of the
    // same transaction, so that they see every desk's last write of the room.
    // $1 RoomNo, $2 start: the room's time as it was, and whether its row
    // was added; a row without a time is given this one.
    std::string GetOrAddRoom;
    // Each write and its delivery token go in one statement: both or
    // neither. $1 RoomNo, $2 start, $3 token: whether the token was new, and
    // whether the room's row was added.
    std::string SetRoomOnce;
    // A start delivered from an outbox, made while another desk may have
    // set a newer stay's start: the room takes it only when it is later
    // than the room's, as the copy of a Client.db does. As SetRoomOnce, and
    // the start that holds after it (null: not known).
    std::string SetLaterRoomOnce;
    std::string AddRoomOnce;
    // $1 RoomNo, $2 end, $3 token: the end is kept (the later of two), and
    // the room's time cleared unless a later stay has begun meanwhile (an
    // end delivered late); whether the token was new.
    std::string EndStayOnce;
    // $1 token, then the issue record's values (IssueCardRecordValues).
    std::string AddIssueCardRecordOnce;
    // $1 CardNo, $2 room code ('' for any room): the latest issue record of
    // the card for a room whose key ends with the code; RegisterId, CardNo,
    // RoomNo, CheckOutTime as a record time text, GuestName.
    std::string SelectLatestIssueCardRecord;
    // Tokens older than any outbox holds a write back.
    std::string ForgetDeliveries;
    // Retention: keyvane_forget_guests(before timestamp), made when missing
    // in the tables' schema; a security definer, so that a desk's role
    // may be let forget guests without the right to change the history.
    // It blanks GuestName of the issue records of stays over before
    // `before` and returns how many.
    std::string CreateForgetGuests;
    // $1 before: the function's answer.
    std::string ForgetGuests;

    // Issue intents, beside the issue record (whose table stays as peers
    // read it): one row a card about to be written, keyed on its token, so
    // that a delivery made twice stores it once. DeskRole is the database
    // role that opened it (none in rows from before the column).
    std::string CreateIntentTable;
    // $1 token, $2 RegisterId, $3 RoomNo, $4 check-in, $5 check-out, $6 desk,
    // $7 request, $8 opened at.
    std::string OpenIntent;
    // $1 token, $2 CardNo, $3 outcome, $4 closed at; an intent is closed once.
    std::string CloseIntent;
    // $1 desk: its open intents, oldest first, times as record time texts.
    std::string SelectOpenIntents;

    // Row-level security of the tables a desk's own role writes rows of
    // (the owner is not held to it). Every desk reads every row. An intent
    // is opened in the desk's own role's name and closed once, by it; a
    // claim is kept in its name and completed once, by it; it lets go of
    // its own running claims. Delivery tokens and claims are forgotten
    // only once the database's clock says they are old.
    std::vector<RowPolicy> IntentRules;
    std::vector<RowPolicy> DeliveryRules;
    std::vector<RowPolicy> IdempotencyRules;
    // For tables that an earlier version made: the columns that the rules
    // need, added as the owner (keyvane-migrate --desk-role). The statements
    // of the desks do not name them, so tables without them serve as before.
    std::vector<std::string> AddDeskRoleColumns;

    // The copy of a Client.db. $1 RoomNo, $2 start: the room takes the later
    // start; a room without a row is added.
    std::string MoveRoomOn;
    std::string AddMissingRoom;
    // The history goes through a temporary table of T_IssueCardRecord's
    // shape, dropped at commit.
    std::string CreateCopyTable;
    // A row is told from another by all of its values: the copy's rows are
    // added as often as the copy holds them more often than the table does.
    std::string AddMissingRecords;
    // Rows of the issue record's values into the temporary table.
    static std::string InsertCopyRows(int rows);

  private:
    PostgresStatements();
};

// The issue record's values, bound as text, in the order of its columns;
// texts in their stored form (ToStoredText).
std::vector<std::optional<std::string>> IssueCardRecordValues(const RecordWrite& write);

} // namespace keyvane
