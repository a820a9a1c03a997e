#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

struct FiasField {
    std::string Id; // two characters
    std::string Value;
    bool operator==(const FiasField&) const = default;
};

// One record: a two-letter type and its fields in the order they came.
// Unknown field IDs are kept; a reader simply does not ask for them.
class FiasRecord {
  public:
    FiasRecord() = default;
    explicit FiasRecord(std::string type, std::vector<FiasField> fields = {})
        : type_(std::move(type)), fields_(std::move(fields)) {}

    const std::string& Type() const { return type_; }
    const std::vector<FiasField>& Fields() const { return fields_; }

    // The value of the first field with this ID; nullopt when absent, the
    // empty text when present and empty.
    std::optional<std::string> Get(std::string_view id) const;
    bool Has(std::string_view id) const { return Get(id).has_value(); }
    // The value, or the empty text when absent.
    std::string Value(std::string_view id) const { return Get(id).value_or(std::string()); }

    FiasRecord& Add(std::string id, std::string value);

    // "TT|" and each field as ID, value and "|". A "|" or a control
    // character in a type, an ID or a value is written as a blank, so what
    // goes out always reads back as the same fields.
    std::string Text() const;

  private:
    std::string type_;
    std::vector<FiasField> fields_;
};

// What is wrong with a record that arrived: nothing, its form, or bytes
// that the code page does not have.
enum class FiasRecordFault { None, Malformed, NotInCodePage };

// The outcome of reading a record text. A malformed text still yields its
// type when that much was readable, and the fields before the fault, so that
// a key record can be answered; Problem then says what is wrong. A type in
// lower case is read as its upper case, with a Problem, so that a key
// record sent so is refused rather than left without an answer.
struct FiasParse {
    FiasRecord Record;
    std::string Problem; // empty: well formed
    bool Ok() const { return Problem.empty(); }
};

FiasParse ParseFiasRecord(std::string_view text);

// A value as it may go out: "|" and control characters become blanks.
std::string FiasCleanValue(std::string_view value);

} // namespace keyvane
