/*
 * Builds, writes and reads FIAS record texts: "TT|" followed by fields, each a two-character ID,
 * the value and "|". Text passes the type, each ID and each value through FiasCleanValue so no
 * data byte can end a field early. ParseFiasRecord walks the text bar by bar, stops at the first
 * fault and still returns the type and the fields read before it.
 */
#include "fias/FiasRecord.h"

namespace keyvane {
namespace {

bool IsTypeLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A field ID is any two printable ASCII characters but "|" ("G#", "$2", "V#").
bool IsIdCharacter(char c) {
    return c > 0x20 && c < 0x7F && c != '|';
}

} // namespace

// Linear search; with a repeated ID the first one wins.
std::optional<std::string> FiasRecord::Get(std::string_view id) const {
    for (const auto& field : fields_)
        if (field.Id == id)
            return field.Value;
    return std::nullopt;
}

FiasRecord& FiasRecord::Add(std::string id, std::string value) {
    fields_.push_back({std::move(id), std::move(value)});
    return *this;
}

std::string FiasRecord::Text() const {
    std::string text = FiasCleanValue(type_) + "|";
    for (const auto& field : fields_)
        text += FiasCleanValue(field.Id) + FiasCleanValue(field.Value) + "|";
    return text;
}

std::string FiasCleanValue(std::string_view value) {
    std::string clean;
    clean.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto b = static_cast<unsigned char>(value[i]);
        // C1 controls arrive UTF-8 encoded as C2 80..C2 9F.
        if (b == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
            clean += ' ';
            ++i;
        } else if (b < 0x20 || b == 0x7F || b == '|') {
            clean += ' ';
        } else {
            clean += value[i];
        }
    }
    return clean;
}

FiasParse ParseFiasRecord(std::string_view text) {
    FiasParse parse;
    // A text shorter than three bytes, such as "GI", yields an empty record with this Problem.
    if (text.size() < 3 || text[2] != '|' || !IsTypeLetter(text[0]) || !IsTypeLetter(text[1])) {
        parse.Problem = "no record type";
        return parse;
    }
    std::vector<FiasField> fields;
    std::string_view rest = text.substr(3);
    while (!rest.empty()) {
        const std::size_t bar = rest.find('|');
        if (bar == std::string_view::npos) {
            parse.Problem = "a field without its closing |";
            break;
        }
        // An empty value is allowed: "RN|" gives ID RN with an empty value, but "R|" is a fault.
        if (bar < 2 || !IsIdCharacter(rest[0]) || !IsIdCharacter(rest[1])) {
            parse.Problem = "a field without a two-character ID";
            break;
        }
        fields.push_back({std::string(rest.substr(0, 2)), std::string(rest.substr(2, bar - 2))});
        rest.remove_prefix(bar + 1);
    }
    // A lower-case type still keeps its fields; its Problem overwrites any field fault found
    // above.
    const std::string type{Upper(text[0]), Upper(text[1])};
    if (type != text.substr(0, 2))
        parse.Problem = "a record type in lower case";
    parse.Record = FiasRecord(type, std::move(fields));
    return parse;
}

} // namespace keyvane
