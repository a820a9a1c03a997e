/*
 * Text helpers used across the program: finding and showing control characters, trimming, integer
 * parsing in the run-time's forms, markup escaping and slicing. The two UTF-8 walkers step one
 * valid character at a time through Utf8Length, and one byte past anything that does not decode,
 * so broken input is shown or skipped, never cut off. StrToInt and HexFieldToInt build on
 * TryStrToInt, which hands decimal digits to ReadDecimal.
 */
#include "common/TextConvert.h"

#include <charconv>

namespace keyvane {
namespace {

// Length of the valid UTF-8 character at the start of `text`, or 0.
std::size_t Utf8Length(std::string_view text, char32_t& code) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = b(0);
    std::size_t n = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (b(i) & 0x3Fu);
    }
    // These are the smallest values each length may hold. E0 80 80 decodes to 0, below 0x800, and
    // is refused as overlong; surrogates and values past U+10FFFF are refused too.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

bool IsControl(char32_t code) {
    // C0 controls, DEL, and the C1 range U+0080..U+009F.
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

} // namespace

std::string ShowControlBytes(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        char32_t code = 0;
        const std::size_t n = Utf8Length(text, code);
        // A byte that starts no valid character shows as its own value, so 0xFF becomes "#255". A
        // C1 control shows its code point, so C2 85 becomes "#133" for both bytes.
        if (n == 0)
            shown += "#" + std::to_string(static_cast<unsigned char>(text[0]));
        else if (IsControl(code))
            shown += "#" + std::to_string(static_cast<unsigned>(code));
        else
            shown.append(text.data(), n);
        // An invalid byte advances by one, so the next byte gets its own chance to start a
        // character.
        text.remove_prefix(n == 0 ? 1 : n);
    }
    return shown;
}

bool HasControlCharacter(std::string_view text) {
    while (!text.empty()) {
        char32_t code = 0;
        const std::size_t n = Utf8Length(text, code);
        // Invalid bytes are skipped, not counted as control characters.
        if (n != 0 && IsControl(code))
            return true;
        text.remove_prefix(n == 0 ? 1 : n);
    }
    return false;
}

std::string_view Trim(std::string_view text) {
    std::size_t b = 0, e = text.size();
    // Bytes above 0x7F, including UTF-8 sequences, are never cut.
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20)
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20)
        --e;
    return text.substr(b, e - b);
}

std::optional<std::int32_t> TryStrToInt(std::string_view text) {
    // Everything from the first zero byte on is dropped, so "12\0x" reads as 12.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    std::size_t i = 0;
    // Only spaces count as leading blanks; a leading tab makes the text fail.
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    // The hex prefix comes after the sign, so "-$1" and "-0x1" are both read as hexadecimal.
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // An empty text, or a sign or prefix with nothing after it, gives nothing.
    if (i >= text.size())
        return std::nullopt;
    const std::string_view digits = text.substr(i);
    if (hex) {
        // Eight digits are the 32-bit pattern; a sign negates the pattern.
        std::uint32_t value = 0;
        const char* last = digits.data() + digits.size();
        const auto [stop, error] = std::from_chars(digits.data(), last, value, 16);
        // More than eight digits is refused even when they are leading zeros. "FFFFFFFF" is -1 as
        // a pattern, and "-$1" gives 0u - 1, also -1.
        if (digits.size() > 8 || error != std::errc() || stop != last)
            return std::nullopt;
        if (negative)
            value = 0u - value;
        return static_cast<std::int32_t>(value);
    }
    const auto value = ReadDecimal(digits);
    // The negative limit is one larger: "-2147483648" fits, but "2147483648" does not.
    if (!value || *value > (negative ? 2147483648ULL : 2147483647ULL))
        return std::nullopt;
    // Negating in 64 bits keeps -2147483648 from overflowing on the way.
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*value)
                                              : static_cast<std::int64_t>(*value));
}

std::string EscapeMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte; UTF-8 multibyte characters are made only of bytes at 0x80 or above, so
    // they pass unchanged.
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '\0':
            out += "&#0;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::optional<std::uint64_t> ReadDecimal(std::string_view text) {
    // from_chars takes a minus sign for signed types only, and no plus sign.
    std::uint64_t value = 0;
    const char* last = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), last, value);
    // A value too large for 64 bits reports out of range and gives nothing, as does trailing text
    // such as "12a".
    if (text.empty() || error != std::errc() || stop != last)
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> ReadDecimalIn(std::string_view text, std::int64_t least,
                                          std::int64_t most) {
    const auto value = ReadDecimal(text);
    // Comparing as uint64 holds only because least must be 0 or above; a negative least, or a most
    // below least, gives nothing.
    if (!value || least < 0 || most < least || *value < static_cast<std::uint64_t>(least) ||
        *value > static_cast<std::uint64_t>(most))
        return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

std::int32_t StrToInt(std::string_view text) {
    if (auto v = TryStrToInt(text))
        return *v;
    // The text goes through ShowControlBytes, so control bytes in it reach the message only as "#"
    // numbers.
    throw ConvertError("'" + ShowControlBytes(text) + "' is not a valid integer value");
}

std::int32_t HexFieldToInt(std::string_view field) {
    // A field "1A" reads as "$1A", which is 26. A sign inside the field fails, because it would
    // stand after "$".
    return StrToInt("$" + std::string(field));
}

std::string_view Copy(std::string_view text, std::size_t from, std::size_t count) {
    // Position 0, or any position past the end, gives an empty view; Copy("abcdef", 5, 10) gives
    // "ef".
    if (from < 1 || from > text.size())
        return {};
    return text.substr(from - 1, count);
}

std::string AsciiUpper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

} // namespace keyvane
