#pragma once

#include "records/RecordBackend.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace keyvane {

class SqliteStatement;

// The kinds of value a column holds, in the order of IssueCardColumn::Field.
enum class ColumnKind { Text, Integer, DateTime, Flag };

// One column of T_IssueCardRecord and the field of RecordWrite that holds
// its value; the field's type is the column's kind.
struct IssueCardColumn {
    using Field = std::variant<std::string RecordWrite::*, std::int32_t RecordWrite::*,
                               TDateTime RecordWrite::*, bool RecordWrite::*>;
    const char* Name;
    Field Of;
    ColumnKind Kind() const { return static_cast<ColumnKind>(Of.index()); }
};

// The issue record's columns, in the table's order: every statement, binder
// and reader of an issue record, in either store, the outbox and the copy of
// a Client.db, is made from this list.
inline constexpr IssueCardColumn IssueCardRecordColumns[] = {
    {"RegisterId", &RecordWrite::RegisterId},
    {"CardNo", &RecordWrite::CardNo},
    {"RoomNo", &RecordWrite::RoomNo},
    {"CardType", &RecordWrite::CardType},
    {"LastCheckInTime", &RecordWrite::LastCheckInTime},
    {"CheckInTime", &RecordWrite::CheckInTime},
    {"CheckOutTime", &RecordWrite::CheckOutTime},
    {"IsCopy", &RecordWrite::IsCopy},
    {"GuestName", &RecordWrite::GuestName},
    {"OpratingTime", &RecordWrite::OpratingTime},
};

// "RegisterId, CardNo, ...", each name after `prefix` (":" for SQLite's
// named parameters, a table's alias and a dot).
std::string IssueCardColumnNames(std::string_view prefix = "");

// A write's values on one line, for the log: "发卡记录 RegisterId='R1'
// CardNo='4660' ..." or "房间开始时间 RoomNo='...' LastCheckInTime='...'".
// In texts, ' is doubled, a control character is written as "&#N;", and an
// "&#" of the text itself as "&#38;#".
std::string RecordWriteText(const RecordWrite& write);

// SQLite: the columns as a create table statement lists them.
std::string SqliteIssueCardColumns();
// SQLite: whether an issue record's stay is over before :Before (a record
// time text), its issue and its check-out both earlier, or not known; a
// time kept as a day count, as another tool may have written it, compares
// as the time it is. For retention, in Client.db and the outbox alike.
std::string SqliteStayOverBefore();
// Binds the ten values by their column names (":RegisterId", ...).
void BindIssueCardRecord(SqliteStatement& statement, const RecordWrite& write);
// The ten values from the row's columns, the first at `firstColumn`; a
// missing time reads as 0.
void ReadIssueCardRecord(const SqliteStatement& row, int firstColumn, RecordWrite& write);

} // namespace keyvane
