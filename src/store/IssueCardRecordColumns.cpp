/*
 * Turns the one column list IssueCardRecordColumns into SQLite text and values: a comma list of
 * names, column definitions with their SQLite types, named-parameter bindings from a RecordWrite,
 * and a read back into one. All four functions walk the list in the same order. Names built with
 * IssueCardColumnNames(":") therefore match the parameters BindIssueCardRecord binds, and
 * ReadIssueCardRecord expects the columns in list order from firstColumn on.
 */
#include "store/IssueCardRecordColumns.h"

#include "store/SqliteDatabase.h"

#include <type_traits>

namespace keyvane {
namespace {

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
    // Reached only for a kind outside the four cases; the column is then declared with no type.
    return "";
}

} // namespace

std::string IssueCardColumnNames(std::string_view prefix) {
    std::string names;
    for (const IssueCardColumn& c : IssueCardRecordColumns) {
        if (!names.empty())
            names += ", ";
        // With prefix ":" a list of RegisterId and CardNo would give ":RegisterId, :CardNo", the
        // same names the binding below uses.
        names.append(prefix).append(c.Name);
    }
    return names;
}

std::string SqliteIssueCardColumns() {
    std::string columns;
    for (const IssueCardColumn& c : IssueCardRecordColumns) {
        if (!columns.empty())
            columns += ", ";
        columns.append(c.Name).append(" ").append(SqliteType(c.Kind()));
    }
    return columns;
}

void BindIssueCardRecord(SqliteStatement& statement, const RecordWrite& w) {
    for (const IssueCardColumn& c : IssueCardRecordColumns) {
        const std::string name = std::string(":") + c.Name;
        std::visit(
            [&](auto field) {
                const auto& value = w.*field;
                using Value = std::decay_t<decltype(value)>;
                // The member's type picks the binding: a flag goes in as 1 or 0, and any type that
                // is neither text nor time goes in as an integer.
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

void ReadIssueCardRecord(const SqliteStatement& row, int firstColumn, RecordWrite& w) {
    int column = firstColumn;
    for (const IssueCardColumn& c : IssueCardRecordColumns) {
        std::visit(
            [&](auto field) {
                auto& value = w.*field;
                using Value = std::decay_t<decltype(value)>;
                // A time the row gives no value for reads back as 0, and a flag is true for any
                // nonzero integer.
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
        // One result column per list entry, so the caller's select must name the columns in list
        // order.
        ++column;
    }
}

} // namespace keyvane
