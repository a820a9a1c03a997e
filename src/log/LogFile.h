#pragma once

#include "common/Clock.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace keyvane {

// The operation log: one time-stamped line per message, appended to a file
// that may be read, copied, moved or deleted at any moment. The file is kept
// open while it is still the file at its path, and opened afresh when it is
// not: a watch on its folder marks it as moved, so that a line costs one
// write and no look at the path. Each line is one write with O_APPEND, in
// the file whole or not at all, whoever else appends. A line that cannot be
// written is dropped; calls from several threads take turns a whole line at
// a time. A path that is a link, a FIFO or anything but a regular file is
// refused with a line on standard error, never written through or waited on.
class TLogFile {
  public:
    TLogFile(std::string fileName, const Clock& clock = SystemClock::Instance());
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    void WriteLog(std::string_view message);

    // <dir>yyyymmdd.LOG for the given start day.
    static std::string FileNameFor(const std::string& directory, TDateTime startDay);

    const std::string FileName;

  private:
    class FolderWatch;

    // The open file when it is still the one at FileName, else a new one;
    // -1 when none can be opened.
    int CurrentFile();
    // Whether the open file is still the one at the path, by looking; for
    // when the folder cannot be watched.
    bool StillAtPath() const;
    void CloseFile();

    const Clock& clock_;
    std::mutex mutex_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // Said on standard error once, until the path is a file again.
    bool refusalShown_ = false;
    std::unique_ptr<FolderWatch> watch_;
};

} // namespace keyvane
