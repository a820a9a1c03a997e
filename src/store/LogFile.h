#pragma once

#include "common/Clock.h"

#include <mutex>
#include <string>
#include <string_view>

namespace keyvane {

// The operation log: one time-stamped line per message, appended to a file
// that is opened and closed for each line. A line that cannot be written is
// dropped; calls from several threads take turns a whole line at a time.
class TLogFile {
  public:
    TLogFile(std::string fileName, const Clock& clock = SystemClock::Instance())
        : FileName(std::move(fileName)), clock_(clock) {}

    void WriteLog(std::string_view message);

    // <dir>yyyymmdd.LOG for the given start day.
    static std::string FileNameFor(const std::string& directory, TDateTime startDay);

    const std::string FileName;

  private:
    const Clock& clock_;
    std::mutex mutex_;
};

} // namespace keyvane
