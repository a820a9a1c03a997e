#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keyvane {

// Days since 1899-12-30 00:00 local time; the fraction is the time of day.
using TDateTime = double;

struct DateTimeParts {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

// Throws std::invalid_argument for a date or time that does not exist.
TDateTime EncodeDateTime(const DateTimeParts& parts);
std::optional<TDateTime> TryEncodeDateTime(const DateTimeParts& parts);
DateTimeParts DecodeDateTime(TDateTime t);

TDateTime IncMinutes(TDateTime t, std::int64_t minutes);

// Format codes: yyyy, yy, mm/MM (month; minutes right after hh), dd, hh, nn, ss.
// Everything else is copied. No locale is consulted.
std::string FormatDateTime(std::string_view format, TDateTime t);

// "yyyy-M-d h:m[:s]" on a 24-hour clock: month, day, hour, minute and second
// may have one or two digits, the seconds may be left out. Anything else fails.
std::optional<TDateTime> TryStrToDateTime(std::string_view text);

// Same reading; throws std::invalid_argument with "'text' is not a valid date and time".
TDateTime StrToDateTime(std::string_view text);

} // namespace keyvane
