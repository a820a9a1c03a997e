#pragma once

#include "common/Clock.h"

#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace keyvane {

// The operation log: one time-stamped line per message, appended to a file
// that may be read, copied, moved or deleted at any moment. The file is kept
// open while it is still the file at its path, and opened afresh when it is
// not; each line is one write, in the file whole or not at all. A line that
// cannot be written is dropped; calls from several threads take turns a
// whole line at a time, and a writer outside the program that holds the file
// shuts the line out.
class TLogFile {
  public:
    TLogFile(std::string fileName, const Clock& clock = SystemClock::Instance())
        : FileName(std::move(fileName)), clock_(clock) {}
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    void WriteLog(std::string_view message);

    // <dir>yyyymmdd.LOG for the given start day.
    static std::string FileNameFor(const std::string& directory, TDateTime startDay);

    const std::string FileName;

  private:
    // The open file when it is still the one at FileName, else a new one;
    // -1 when none can be opened.
    int CurrentFile();
    void CloseFile();

    const Clock& clock_;
    std::mutex mutex_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace keyvane
