/*
 * Tests date-time values counted in days from 1899-12-30, with the time of day as the fraction. It
 * covers the day count, encoding and decoding that survive leap days and the ends of the year
 * range, adding minutes across midnight, the format codes, and the strict reading of request text.
 * At from FixedClock builds each value, so every expectation follows from calendar fields rather
 * than from the clock.
 */
#include "common/DateTime.h"
#include "support/FixedClock.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace keyvane;
using keyvane::test::At;

TEST(DateTime, DaysCountFrom18991230) {
    EXPECT_DOUBLE_EQ(At(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(At(1900, 1, 1), 2.0);
    // 2024-05-01 is day 45413 after the epoch, and noon adds 0.5.
    EXPECT_DOUBLE_EQ(At(2024, 5, 1, 12), 45413.5);
    // Before the epoch the fraction keeps the day's sign: 1899-12-29 is day -1, 06:00 is 0.25, and
    // the value is -1.25, not -0.75.
    EXPECT_DOUBLE_EQ(At(1899, 12, 29, 6), -1.25);
}

TEST(DateTime, DecodeRoundTripsEveryFieldAcrossLeapDays) {
    // The cases are a leap day, the century leap year 2000, the first day after February 1900,
    // both ends of the year range (1 and 9999), and a value below zero, each with its millisecond
    // checked.
    const DateTimeParts cases[] = {{2024, 2, 29, 23, 59, 59, 999}, {2000, 2, 29, 0, 0, 0, 0},
                                   {1900, 3, 1, 12, 30, 0, 0},     {9999, 12, 31, 23, 59, 59, 0},
                                   {1, 1, 1, 0, 0, 1, 0},          {1899, 12, 29, 6, 0, 0, 0}};
    for (const auto& p : cases) {
        const DateTimeParts back = DecodeDateTime(EncodeDateTime(p));
        EXPECT_EQ(back.Year, p.Year);
        EXPECT_EQ(back.Month, p.Month);
        EXPECT_EQ(back.Day, p.Day);
        EXPECT_EQ(back.Hour, p.Hour);
        EXPECT_EQ(back.Minute, p.Minute);
        EXPECT_EQ(back.Second, p.Second);
        EXPECT_EQ(back.MilliSecond, p.MilliSecond);
    }
    // 2023 is not a leap year, April has 30 days and hours stop at 23, so each of these is refused
    // instead of rolled over.
    EXPECT_FALSE(TryEncodeDateTime({2023, 2, 29, 0, 0, 0, 0}));
    EXPECT_FALSE(TryEncodeDateTime({2024, 4, 31, 0, 0, 0, 0}));
    EXPECT_FALSE(TryEncodeDateTime({2024, 1, 1, 24, 0, 0, 0}));
}

TEST(DateTime, IncMinutesMovesBothWaysAcrossMidnight) {
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinutes(At(2024, 5, 1, 14), -10)),
              "2024-05-01 13:50:00");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinutes(At(2024, 5, 3, 12), 30)),
              "2024-05-03 12:30:00");
    // Ten minutes back from 00:05 on March 1st lands on the leap day before it.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinutes(At(2024, 3, 1, 0, 5), -10)),
              "2024-02-29 23:55:00");
    // The definition, literally: (t * 1440 + n) / 1440.
    const TDateTime t = At(2024, 5, 1, 14, 7, 9);
    // The check is exact equality, so IncMinutes must evaluate this very expression; a different
    // but equivalent computation could round differently in the last bit.
    EXPECT_EQ(IncMinutes(t, -37), (t * 1440 + -37) / 1440);
    EXPECT_EQ(IncMinutes(t, 0), t);
}

TEST(DateTime, FormatCodes) {
    const TDateTime t = At(2024, 3, 5, 14, 7, 9);
    const struct {
        const char* format;
        const char* expected;
    } cases[] = {
        {"yyyy-mm-dd hh:nn:ss ", "2024-03-05 14:07:09 "},
        {"yymmddhhnnss", "240305140709"},
        {"yyyymmdd", "20240305"},
        {"yymmdd", "240305"},
        {"hhnn", "1407"},
        {"hh:mm:ss", "14:07:09"}, // mm right after hh is minutes
        {"yyyy-MM-dd", "2024-03-05"},
        {"YYYY-MM-DD HH:NN:SS", "2024-03-05 14:07:09"},
    };
    // The codes are case-blind: "MM" is the month and "HH" is the hour, but "mm" directly after an
    // hour code is read as minutes.
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTime(c.format, t), c.expected) << c.format;
    // A two-digit year keeps its leading zero: 2009 gives "09".
    EXPECT_EQ(FormatDateTime("yymmdd", At(2009, 1, 2)), "090102");
}

TEST(DateTime, RequestDateTimesReadStrictly) {
    const struct {
        const char* text;
        const char* expected; // nullptr: does not read
    } cases[] = {
        {"2024-05-01 14:00:00", "2024-05-01 14:00:00"},
        {"2024-5-1 14:00:00", "2024-05-01 14:00:00"},
        {"2024-05-01 14:00", "2024-05-01 14:00:00"},
        {"2024-05-01 9:05:07", "2024-05-01 09:05:07"},
        {"2024-12-31 23:59:59", "2024-12-31 23:59:59"},
        {"2024-02-29 00:00:00", "2024-02-29 00:00:00"},
        {"2023-02-29 00:00:00", nullptr},
        {"2024-05-01 24:00:00", nullptr},
        {"2024-05-01 12:60:00", nullptr},
        {"2024-13-01 12:00:00", nullptr},
        {"01/05/2024 14:00:00", nullptr},
        {"2024/05/01 14:00:00", nullptr},
        {"24-05-01 14:00:00", nullptr},
        {"2024-05-01", nullptr},
        {"2024-05-01 ", nullptr},
        {"2024-05-01T14:00:00", nullptr},
        {"2024-05-01 14:00:00 ", nullptr},
        {" 2024-05-01 14:00:00", nullptr},
        {"2024-05-01 2:00 PM", nullptr},
        {"2024-05-01 14:00:", nullptr},
        {"2024-005-01 14:00:00", nullptr},
        {"", nullptr},
    };
    // Accepted forms have a four-digit year, a month and day of one or two digits, an hour of one
    // or two digits, and optional seconds. Any other separator, stray space, missing time, AM/PM
    // suffix or impossible field gives no value.
    for (const auto& c : cases) {
        const auto t = TryStrToDateTime(c.text);
        if (!c.expected) {
            EXPECT_FALSE(t) << c.text;
            // Every text that TryStrToDateTime rejects also makes StrToDateTime throw
            // std::invalid_argument, so the two readers agree case by case.
            EXPECT_THROW(StrToDateTime(c.text), std::invalid_argument) << c.text;
        } else {
            ASSERT_TRUE(t) << c.text;
            EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", *t), c.expected);
        }
    }
}
