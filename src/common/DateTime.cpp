/*
 * Converts between calendar parts and TDateTime, a count of days since 1899-12-30 whose fraction
 * is the time of day, and formats and parses that value. Encoding checks every part, counts whole
 * days with the civil-day arithmetic and adds the day's fraction. Decoding rounds to the nearest
 * millisecond and splits the count back into parts. FormatDateTime decodes before it writes, and
 * TryStrToDateTime reads the parts and then encodes them, so both share one range check. The
 * throwing forms only wrap the optional ones.
 */
#include "common/DateTime.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace keyvane {
namespace {

constexpr std::int64_t MsPerDay = 86'400'000;

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Howard Hinnant's civil-day algorithms, shifted so that 1899-12-30 is day 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end: 2024-02-10 is counted in 2023.
    y -= m <= 2;
    // Floor division into 400-year eras, so that negative years land in the era below rather than
    // rounding toward zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day of the March-based year: March 1 gives (0 + 2) / 5 + 0 = 0, and January 1 gives (153
    // * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves the origin from 0000-03-01 to 1970-01-01, and adding 25569, the day number of
    // 1970-01-01, makes 1899-12-30 day 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + 25569;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    // Undoes both origin shifts made in DaysFromCivil, so the era arithmetic below starts from
    // 0000-03-01.
    z += 719468 - 25569;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The year of the era, with the leap days taken out first so that the last day of a leap year
    // does not spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month counted from March (0 is March, 10 is January), which the line that sets m maps
    // back to 1 to 12.
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Adds back the year taken away for January and February.
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// Pads with leading zeros up to `width` but never cuts: 7 at width 2 gives "07", and 12345 at
// width 4 stays "12345".
void AppendNumber(std::string& out, int value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width)
        out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    out += digits;
}

// Reads `minDigits` to `maxDigits` decimal digits at `pos`.
bool ReadNumber(std::string_view text, std::size_t& pos, int minDigits, int maxDigits, int& value) {
    value = 0;
    // from_chars would take a minus sign.
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9')
        return minDigits == 0;
    const char* first = text.data() + pos;
    // Caps the read at `maxDigits`: "123" read with at most 2 digits gives 12 and leaves the "3"
    // for the next Expect, which then fails.
    const std::size_t room = std::min(static_cast<std::size_t>(maxDigits), text.size() - pos);
    const auto [stop, error] = std::from_chars(first, first + room, value);
    if (error != std::errc())
        return false;
    pos += static_cast<std::size_t>(stop - first);
    // Fewer digits than required is a failure, but pos has still moved past the ones that were
    // read.
    return stop - first >= minDigits;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

} // namespace

// Month is checked before DaysInMonth runs because DaysInMonth indexes its table with the month;
// the years allowed run from 1 to 9999.
std::optional<TDateTime> TryEncodeDateTime(const DateTimeParts& p) {
    if (p.Year < 1 || p.Year > 9999 || p.Month < 1 || p.Month > 12 || p.Day < 1 ||
        p.Day > DaysInMonth(p.Year, p.Month) || p.Hour < 0 || p.Hour > 23 || p.Minute < 0 ||
        p.Minute > 59 || p.Second < 0 || p.Second > 59 || p.MilliSecond < 0 || p.MilliSecond > 999)
        return std::nullopt;
    const double days = static_cast<double>(
        DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day)));
    // The fraction of the day: 12:00:00.000 gives 43,200,000 / 86,400,000 = 0.5.
    const double time =
        (((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0 + p.MilliSecond) / MsPerDay;
    // Before 1899-12-30 the fraction counts forward from the day, as the
    // date-time value has always done.
    return days >= 0 ? days + time : days - time;
}

TDateTime EncodeDateTime(const DateTimeParts& parts) {
    if (auto t = TryEncodeDateTime(parts))
        return *t;
    throw std::invalid_argument("invalid date or time");
}

DateTimeParts DecodeDateTime(TDateTime t) {
    // Decodes from the absolute value so that negative values mirror the layout used in encoding:
    // -1.25 gives 108,000,000 ms, which is day 1 and then -1, with 21,600,000 ms of the day left
    // over, which is 06:00.
    const std::int64_t ms = std::llround(std::fabs(t) * MsPerDay);
    std::int64_t day = ms / MsPerDay;
    std::int64_t msOfDay = ms % MsPerDay;
    if (t < 0)
        day = -day;
    DateTimeParts p;
    CivilFromDays(day, p.Year, p.Month, p.Day);
    p.Hour = static_cast<int>(msOfDay / 3'600'000);
    msOfDay %= 3'600'000;
    p.Minute = static_cast<int>(msOfDay / 60'000);
    msOfDay %= 60'000;
    p.Second = static_cast<int>(msOfDay / 1000);
    p.MilliSecond = static_cast<int>(msOfDay % 1000);
    return p;
}

TDateTime IncMinutes(TDateTime t, std::int64_t minutes) {
    // Works in minutes: 1.5 plus 30 minutes is (2160 + 30) / 1440 ≈ 1.5208.
    return (t * 1440.0 + static_cast<double>(minutes)) / 1440.0;
}

// Codes are matched without regard to case, and the longer "yyyy" is tried before "yy". A "mm" is
// read as minutes when "hh" came before it with only copied characters in between, because copying
// a character leaves afterHour as it is. So "yyyy-mm-dd hh:mm" gives the month first and the
// minute last.
std::string FormatDateTime(std::string_view format, TDateTime t) {
    const DateTimeParts p = DecodeDateTime(t);
    std::string out;
    bool afterHour = false;
    std::size_t i = 0;
    auto startsWith = [&](std::string_view code) {
        // i is always below format.size() here, so the subtraction cannot wrap.
        if (format.size() - i < code.size())
            return false;
        for (std::size_t k = 0; k < code.size(); ++k)
            if ((format[i + k] | 0x20) != code[k])
                return false;
        return true;
    };
    while (i < format.size()) {
        if (startsWith("yyyy")) {
            AppendNumber(out, p.Year, 4);
            i += 4;
            afterHour = false;
        } else if (startsWith("yy")) {
            AppendNumber(out, p.Year % 100, 2);
            i += 2;
            afterHour = false;
        } else if (startsWith("mm")) {
            AppendNumber(out, afterHour ? p.Minute : p.Month, 2);
            i += 2;
            afterHour = false;
        } else if (startsWith("dd")) {
            AppendNumber(out, p.Day, 2);
            i += 2;
            afterHour = false;
        } else if (startsWith("hh")) {
            AppendNumber(out, p.Hour, 2);
            i += 2;
            afterHour = true;
        } else if (startsWith("nn")) {
            AppendNumber(out, p.Minute, 2);
            i += 2;
            afterHour = false;
        } else if (startsWith("ss")) {
            AppendNumber(out, p.Second, 2);
            i += 2;
            afterHour = false;
        } else {
            out += format[i++];
        }
    }
    return out;
}

// The parts must come in this fixed order. Second and MilliSecond keep their default 0 when the
// text leaves them out, and only the year needs exactly 4 digits. A date that does not exist, such
// as "2024-2-30 10:00", passes the reading but fails in TryEncodeDateTime.
std::optional<TDateTime> TryStrToDateTime(std::string_view text) {
    DateTimeParts p;
    std::size_t pos = 0;
    if (!ReadNumber(text, pos, 4, 4, p.Year) || !Expect(text, pos, '-') ||
        !ReadNumber(text, pos, 1, 2, p.Month) || !Expect(text, pos, '-') ||
        !ReadNumber(text, pos, 1, 2, p.Day) || !Expect(text, pos, ' ') ||
        !ReadNumber(text, pos, 1, 2, p.Hour) || !Expect(text, pos, ':') ||
        !ReadNumber(text, pos, 1, 2, p.Minute))
        return std::nullopt;
    // A colon with no digits after it, as in "2024-1-1 10:00:", fails instead of being taken as no
    // seconds.
    if (Expect(text, pos, ':') && !ReadNumber(text, pos, 1, 2, p.Second))
        return std::nullopt;
    // Trailing text, even a single space, rejects the whole string.
    if (pos != text.size())
        return std::nullopt;
    return TryEncodeDateTime(p);
}

TDateTime StrToDateTime(std::string_view text) {
    if (auto t = TryStrToDateTime(text))
        return *t;
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid date and time");
}

} // namespace keyvane
