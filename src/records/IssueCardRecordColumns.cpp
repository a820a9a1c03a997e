/*
 * Builds every text, SQL fragment, binder and reader for issue records from the one
 * IssueCardRecordColumns list. Each function walks the list in order and uses std::visit on the
 * column's member pointer, so the field's C++ type decides how a value is quoted, typed, bound or
 * read. Adding or reordering a column in the list changes all of them together, which keeps
 * statements, bindings and column positions in step.
 */
#include "records/IssueCardRecordColumns.h"

#include "records/RecordTime.h"
#include "records/SqliteDatabase.h"

#include <type_traits>

namespace keyvane {
namespace {

// The variant's alternative index is the ColumnKind, so the switch covers all four; the empty
// string after it only answers a value outside the enum.
const char* SqliteType(ColumnKind kind) {
    switch (kind) {
    case ColumnKind::Text:
        return "TEXT";
    case ColumnKind::Integer:
        return "INTEGER";
    case ColumnKind::DateTime:
        return "DATETIME";
    case ColumnKind::Flag:
        return "BOOLEAN";
    }
    return "";
}

// Wraps text in single quotes for a log line: "O'Neil" becomes 'O''Neil', a tab becomes "&#9;",
// and a text "&#" becomes "&#38;#".
std::string Quoted(std::string_view text) {
    std::string quoted = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Control bytes and DEL become numeric escapes, which keeps a record on one log line;
        // bytes from 0x80 up pass unchanged, so UTF-8 names stay readable.
        if (c < 0x20 || c == 0x7f)
            quoted += "&#" + std::to_string(c) + ";";
        else if (c == '&' && i + 1 < text.size() && text[i + 1] == '#')
            quoted += "&#38;";
        else if (c == '\'')
            quoted += "''";
        else
            quoted += static_cast<char>(c);
    }
    return quoted + "'";
}

} // namespace

std::string RecordWriteText(const RecordWrite& w) {
    // The intent kinds and the end of a stay are tested ahead of the general room-write case so
    // each gets its own label and fields.
    if (w.What == RecordWrite::Kind::OpenIntent)
        return "发卡意图 Token=" + Quoted(w.Token) + " RegisterId=" + Quoted(w.RegisterId) +
               " RoomNo=" + Quoted(w.RoomNo) +
               " CheckInTime=" + Quoted(RecordTimeText(w.CheckInTime)) +
               " CheckOutTime=" + Quoted(RecordTimeText(w.CheckOutTime)) +
               " Desk=" + Quoted(w.Desk) + " Request=" + Quoted(w.Note) +
               " OpenedAt=" + Quoted(RecordTimeText(w.OpratingTime));
    if (w.What == RecordWrite::Kind::CloseIntent)
        return "发卡意图完成 Token=" + Quoted(w.Token) + " CardNo=" + Quoted(w.CardNo) +
               " Outcome=" + Quoted(w.Note) + " ClosedAt=" + Quoted(RecordTimeText(w.OpratingTime));
    if (w.What == RecordWrite::Kind::EndStay)
        return "房间入住结束 RoomNo=" + Quoted(w.RoomNo) +
               " EndedAt=" + Quoted(RecordTimeText(w.LastCheckInTime));
    if (w.IsRoomWrite())
        return "房间开始时间 RoomNo=" + Quoted(w.RoomNo) +
               " LastCheckInTime=" + Quoted(RecordTimeText(w.LastCheckInTime));
    // Any other write is an issue record: each of the ten columns, as Name=value, in the table's
    // order.
    std::string text = "发卡记录";
    for (const IssueCardColumn& c : IssueCardRecordColumns) {
        text.append(" ").append(c.Name).append("=");
        std::visit(
            [&](auto field) {
                // The member pointer picks the field; the field's type picks the format, and the
                // last branch serves the int32 CardType.
                const auto& value = w.*field;
                using Value = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, std::string>)
                    text += Quoted(value);
                else if constexpr (std::is_same_v<Value, TDateTime>)
                    text += Quoted(RecordTimeText(value));
                else if constexpr (std::is_same_v<Value, bool>)
                    text += value ? "1" : "0";
                else
                    text += std::to_string(value);
            },
            c.Of);
    }
    return text;
}

// E.g. prefix ":" gives ":RegisterId, :CardNo, ..., :OpratingTime"; the separator goes only
// between names.
std::string IssueCardColumnNames(std::string_view prefix) {
    std::string names;
    for (const IssueCardColumn& c : IssueCardRecordColumns) {
        if (!names.empty())
            names += ", ";
        names.append(prefix).append(c.Name);
    }
    return names;
}

// E.g. "RegisterId TEXT, CardNo TEXT, RoomNo TEXT, CardType INTEGER, LastCheckInTime DATETIME,
// ...".
std::string SqliteIssueCardColumns() {
    std::string columns;
    for (const IssueCardColumn& c : IssueCardRecordColumns) {
        if (!columns.empty())
            columns += ", ";
        columns.append(c.Name).append(" ").append(SqliteType(c.Kind()));
    }
    return columns;
}

std::string SqliteStayOverBefore() {
    // Day counts start at 1899-12-30, julian day 2415018.5.
    const auto over = [](const std::string& c) {
        // A null time counts as over; a text time compares with :Before as a string, and a numeric
        // time is compared after :Before is turned into the same day count.
        return "(" + c + " is null or (typeof(" + c + ")='text' and " + c +
               "<:Before) or (typeof(" + c + ") in ('integer', 'real') and " + c +
               "<julianday(:Before)-2415018.5))";
    };
    // Both must hold, so a record whose check-out is still later than :Before keeps its name even
    // if it was issued long before.
    return over("OpratingTime") + " and " + over("CheckOutTime");
}

void BindIssueCardRecord(SqliteStatement& statement, const RecordWrite& w) {
    for (const IssueCardColumn& c : IssueCardRecordColumns) {
        // Kept in a named string that lives through the visit, since only its c_str is handed to
        // the bind calls; the names match IssueCardColumnNames(":").
        const std::string name = std::string(":") + c.Name;
        std::visit(
            [&](auto field) {
                const auto& value = w.*field;
                using Value = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, std::string>)
                    statement.BindText(name.c_str(), value);
                else if constexpr (std::is_same_v<Value, TDateTime>)
                    statement.BindDateTime(name.c_str(), value);
                else if constexpr (std::is_same_v<Value, bool>)
                    statement.BindInteger(name.c_str(), value ? 1 : 0);
                else
                    statement.BindInteger(name.c_str(), value);
            },
            c.Of);
    }
}

// The row must select the columns in the list's order from `firstColumn` on: with 2, RegisterId is
// read at 2 and OpratingTime at 11.
void ReadIssueCardRecord(const SqliteStatement& row, int firstColumn, RecordWrite& w) {
    int column = firstColumn;
    for (const IssueCardColumn& c : IssueCardRecordColumns) {
        std::visit(
            [&](auto field) {
                auto& value = w.*field;
                using Value = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, std::string>)
                    value = row.Text(column);
                else if constexpr (std::is_same_v<Value, TDateTime>)
                    value = row.DateTime(column).value_or(0);
                else if constexpr (std::is_same_v<Value, bool>)
                    value = row.Integer(column) != 0;
                else
                    value = static_cast<Value>(row.Integer(column));
            },
            c.Of);
        // Advanced once per entry, so positions follow the list whichever branch ran.
        ++column;
    }
}

} // namespace keyvane
