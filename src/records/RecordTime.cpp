/*
 * Writes a TDateTime as fixed-width record time text and reads such text back. The reader walks
 * one position through the text, from date to time to seconds to milliseconds, and each later part
 * is optional only when the text ends right before it. The resulting parts go to
 * TryEncodeDateTime.
 */
#include "records/RecordTime.h"

#include "common/TextConvert.h"

#include <cstdio>

namespace keyvane {
namespace {

// Fails without moving `pos` when fewer than `count` characters remain or ReadDecimal gives
// nothing. `pos` moves only on success.
bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    if (pos + count > text.size())
        return false;
    const auto digits = ReadDecimal(text.substr(pos, count));
    if (!digits)
        return false;
    value = static_cast<int>(*digits);
    pos += count;
    return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

} // namespace

std::string RecordTimeText(TDateTime t) {
    const DateTimeParts p = DecodeDateTime(t);
    char text[40];
    // Every field is printed zero-padded at its width, so equal-width texts sort in time order.
    // The 40-byte buffer leaves room for fields wider than their width.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.Year, p.Month, p.Day,
                  p.Hour, p.Minute, p.Second, p.MilliSecond);
    return text;
}

std::optional<TDateTime> ReadRecordTime(std::string_view text) {
    DateTimeParts p;
    // The time parts start at zero, so a date alone such as "2024-05-01" reads as that day's
    // midnight.
    p.Hour = p.Minute = p.Second = p.MilliSecond = 0;
    std::size_t pos = 0;
    if (!ReadDigits(text, pos, 4, p.Year) || !Expect(text, pos, '-') ||
        !ReadDigits(text, pos, 2, p.Month) || !Expect(text, pos, '-') ||
        !ReadDigits(text, pos, 2, p.Day))
        return std::nullopt;
    if (pos < text.size()) {
        // One separator, blank or 'T', and after it hours and minutes are required.
        if (text[pos] != ' ' && text[pos] != 'T')
            return std::nullopt;
        ++pos;
        if (!ReadDigits(text, pos, 2, p.Hour) || !Expect(text, pos, ':') ||
            !ReadDigits(text, pos, 2, p.Minute))
            return std::nullopt;
        if (pos < text.size()) {
            if (!Expect(text, pos, ':') || !ReadDigits(text, pos, 2, p.Second))
                return std::nullopt;
            if (pos < text.size()) {
                // A '.' with nothing after it is refused.
                if (!Expect(text, pos, '.') || pos == text.size())
                    return std::nullopt;
                // Milliseconds: the first three digits of the fraction.
                const std::string_view fraction = text.substr(pos);
                if (fraction.find_first_not_of("0123456789") != std::string_view::npos)
                    return std::nullopt;
                // The scale runs 100, 10, 1 and then stops the loop. ".5" gives 500 ms and ".1239"
                // gives 123; the fourth digit is ignored but must still be a digit.
                int scale = 100;
                for (std::size_t i = 0; i < fraction.size() && scale > 0; ++i, scale /= 10)
                    p.MilliSecond += (fraction[i] - '0') * scale;
            }
        }
    }
    // Whether a month, day or hour is in range is left to TryEncodeDateTime.
    return TryEncodeDateTime(p);
}

} // namespace keyvane
