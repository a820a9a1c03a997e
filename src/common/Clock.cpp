/*
 * Reads the system clock as local wall time, down to the millisecond, and packs it into a
 * TDateTime; Instance hands out one shared SystemClock made on first use, so callers need not make
 * their own.
 */
#include "common/Clock.h"

#include <chrono>
#include <ctime>

namespace keyvane {

TDateTime SystemClock::Now() const {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // The milliseconds within the second; the remainder is negative only for a moment before 1970,
    // which the line that sets MilliSecond turns into 0.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&secs, &local);
    DateTimeParts p;
    p.Year = local.tm_year + 1900;
    p.Month = local.tm_mon + 1;
    p.Day = local.tm_mday;
    p.Hour = local.tm_hour;
    p.Minute = local.tm_min;
    // A leap second's 60 is folded to 59 because EncodeDateTime throws for any second above 59.
    p.Second = local.tm_sec > 59 ? 59 : local.tm_sec; // leap second
    p.MilliSecond = static_cast<int>(ms < 0 ? 0 : ms);
    return EncodeDateTime(p);
}

const SystemClock& SystemClock::Instance() {
    static const SystemClock clock;
    return clock;
}

} // namespace keyvane
