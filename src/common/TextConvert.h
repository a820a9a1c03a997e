#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keyvane {

// A text that does not convert to a number, with the run-time's wording:
// "'<text>' is not a valid integer value".
class ConvertError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Cuts blanks and control characters (bytes up to 0x20) at both ends.
std::string_view Trim(std::string_view text);

// Leading blanks, an optional sign, then a decimal integer, or a hexadecimal
// one of at most eight digits after "$", "x", "X", "0x" or "0X" (a 32-bit
// pattern). The whole rest of the text must convert; decimal values must fit
// a signed 32-bit integer. A zero byte ends the text.
std::optional<std::int32_t> TryStrToInt(std::string_view text);

// The whole text as decimal digits (no sign, no blanks), or nothing when it
// is empty, holds anything else or does not fit.
std::optional<std::uint64_t> ReadDecimal(std::string_view text);
// ReadDecimal within [least, most] (least at 0 or above), or nothing.
std::optional<std::int64_t> ReadDecimalIn(std::string_view text, std::int64_t least,
                                          std::int64_t most);

// TryStrToInt or ConvertError.
std::int32_t StrToInt(std::string_view text);

// A card or identity field read as "$" + field.
std::int32_t HexFieldToInt(std::string_view field);

// The text with every control character (bytes below 0x20, DEL, the C1
// range) and every byte that is not part of a valid UTF-8 character written
// as "#" and its decimal value, as the run-time writes them; readable in a
// message box or a log line and never cut short by a zero byte.
std::string ShowControlBytes(std::string_view text);

// Whether the text holds a control character (bytes below 0x20, DEL, or a
// UTF-8 encoded C1 control).
bool HasControlCharacter(std::string_view text);

// The text with &, <, >, " and ' written as character references, fit for
// XML and HTML text and attribute values; a zero byte as "&#0;", which a raw
// one would end a request at.
std::string EscapeMarkup(std::string_view text);

// The text with ASCII letters in upper case, other bytes as they are.
std::string AsciiUpper(std::string_view text);

// Characters `from`..`from + count - 1`, counting from 1; shorter at the end.
std::string_view Copy(std::string_view text, std::size_t from, std::size_t count);

} // namespace keyvane
