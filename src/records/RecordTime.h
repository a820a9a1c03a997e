#pragma once

#include "common/DateTime.h"

#include <optional>
#include <string>
#include <string_view>

namespace keyvane {

// Record times as every store keeps them, so that anyone opening a store
// reads them: "YYYY-MM-DD HH:MM:SS.SSS".
std::string RecordTimeText(TDateTime t);

// That text; the milliseconds, or the seconds and the time, may be left out,
// and a 'T' may stand for the blank. Empty on anything else.
std::optional<TDateTime> ReadRecordTime(std::string_view text);

} // namespace keyvane
