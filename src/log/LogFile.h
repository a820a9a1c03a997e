#pragma once

#include "common/Clock.h"
#include "log/LineThrottle.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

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
// A new file is made readable by its owner and group only.
//
// Every line that starts with a time stamp was stamped here: the log writes
// the control characters of each text it is given as "#13", "#10" and so
// on (ShowControlBytes), and a text received from outside goes on a line of
// its own only indented.
//
// What one peer can make it write is bounded: the lines written while a
// thread serves a peer (PeerScope) count against that peer, at most
// PeerLinesPerSecond a second after a first PeerLinesAtOnce (a line of more
// than 1 KiB counts once for each KiB begun); the others are counted and
// not written, and the count is said once a second. And it keeps a reserve of free space for the
// record store: while its file system has less free, lines are dropped, and standard error says so
// once, and again once they are written again.
class TLogFile {
  public:
    // Free and total bytes of a file system, as unprivileged writers see it.
    struct DiskSpace {
        std::uint64_t Free = 0, Total = 0;
    };
    // The file system that holds `directory`; nothing when it cannot be told.
    using SpaceQuery = std::function<std::optional<DiskSpace>(const std::string& directory)>;
    static std::optional<DiskSpace> FileSystemSpace(const std::string& directory);

    TLogFile(std::string fileName, const Clock& clock = SystemClock::Instance(),
             SpaceQuery space = FileSystemSpace);
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    void WriteLog(std::string_view message);
    // The message, and below it `received`, a text as it came from outside,
    // on a line of its own that starts with QuoteIndent: shown whole, never
    // where a time stamp could stand. One entry, one write.
    void WriteLog(std::string_view message, std::string_view received);
    static constexpr std::string_view QuoteIndent = "  ";

    // The free space kept for the records: `bytes`, 0 for none, or unset
    // for the smaller of DefaultReserve and ReservePercent of the file
    // system (the default until it is set).
    void SetReserve(std::optional<std::uint64_t> bytes);
    static constexpr std::uint64_t DefaultReserve = std::uint64_t{256} << 20;
    static constexpr std::uint64_t ReservePercent = 5;
    // A peer's lines: this many a second, after a first burst of so many
    // (a few card operations at once).
    static constexpr std::uint64_t PeerLinesPerSecond = 20;
    static constexpr std::uint64_t PeerLinesAtOnce = 200;

    // <dir>yyyymmdd.LOG for the given start day.
    static std::string FileNameFor(const std::string& directory, TDateTime startDay);

    const std::string FileName;

  private:
    class FolderWatch;

    // Under mutex_ from here on.
    // The line, unless the reserve is not free.
    void Write(std::string line);
    // The line into the file.
    void Append(const std::string& line);
    // The open file when it is still the one at FileName, else a new one;
    // -1 when none can be opened.
    int CurrentFile();
    // Whether the open file is still the one at the path, by looking; for
    // when the folder cannot be watched.
    bool StillAtPath() const;
    void CloseFile();
    // Whether the reserve is free, looked at no more than once a second;
    // says the change on standard error.
    bool RoomForLines(Clock::SteadyTime now);
    // The counts of peers' lines held back whose second is over.
    void SayDueCounts(Clock::SteadyTime now);
    void SayCount(const std::string& peer, std::uint64_t lines);
    // The stamped line of `text`, escaped, with its CR LF.
    std::string Stamped(std::string_view text, std::string_view received, bool quoting) const;
    void Entry(std::string_view message, std::string_view received, bool quoting);
    // The thread that says a peer's count once its flood has stopped.
    void StartCounter();
    void CountLoop();

    const Clock& clock_;
    const SpaceQuery space_;
    const std::string directory_;
    std::mutex mutex_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // Said on standard error once, until the path is a file again.
    bool refusalShown_ = false;
    std::unique_ptr<FolderWatch> watch_;

    std::optional<std::uint64_t> reserve_;
    std::optional<Clock::SteadyTime> spaceLookedAt_;
    bool short_ = false;
    std::uint64_t droppedShort_ = 0;

    LineThrottle peers_;
    std::mutex counterMutex_;
    std::condition_variable counterWake_;
    bool counterStop_ = false;
    std::thread counter_;
};

} // namespace keyvane
