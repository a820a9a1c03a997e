#include "log/LogFile.h"

#include "common/FdWait.h"
#include "common/PeerScope.h"
#include "common/TextConvert.h"
#include "common/WakeEvent.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace keyvane {

// Marks the day file as moved when its name leaves or enters its folder, or
// the folder itself goes: the writer then opens the path afresh. The mark
// comes from a thread of its own, moments after the change.
class TLogFile::FolderWatch {
  public:
    // Throws std::system_error when the system gives no watch.
    FolderWatch(std::string directory, std::string name)
        : directory_(std::move(directory)), name_(std::move(name)),
          inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (!inotify_.Valid())
            throw std::system_error(errno, std::generic_category(), "inotify_init1");
    }
    ~FolderWatch() {
        if (thread_.joinable()) {
            stop_.Raise();
            thread_.join();
        }
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Puts the watch on the folder when it is not there; false when the
    // folder cannot be watched (it is missing, or no watch is left).
    bool Ensure() {
        if (wd_.load(std::memory_order_acquire) >= 0)
            return true;
        const int wd = ::inotify_add_watch(inotify_.Get(), directory_.c_str(),
                                           IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (wd < 0)
            return false;
        wd_.store(wd, std::memory_order_release);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { Run(); });
            } catch (const std::system_error&) {
                ::inotify_rm_watch(inotify_.Get(), wd);
                wd_ = -1;
                return false;
            }
        }
        return true;
    }
    // Whether the file at the path may have changed since the last call.
    bool TakeMoved() { return moved_.exchange(false, std::memory_order_acq_rel); }

  private:
    void Run() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            try {
                AwaitFd(inotify_.Get(), POLLIN, Deadline(std::nullopt), stop_.Fd());
            } catch (const WaitCancelled&) {
                return;
            }
            const ssize_t n = ::read(inotify_.Get(), buffer, sizeof buffer);
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                Seen(*event);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    void Seen(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            moved_ = true; // events lost: look again
            return;
        }
        const int wd = wd_.load(std::memory_order_acquire);
        if (event.wd != wd)
            return; // a folder watched before
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
            // The folder went: the path leads elsewhere now, if anywhere.
            if (!(event.mask & IN_IGNORED))
                ::inotify_rm_watch(inotify_.Get(), wd);
            wd_.store(-1, std::memory_order_release);
            moved_ = true;
        } else if (event.len > 0 && name_ == event.name) {
            moved_ = true;
        }
    }

    const std::string directory_;
    const std::string name_;
    UniqueFd inotify_;
    WakeEvent stop_;
    std::atomic<int> wd_{-1};
    std::atomic<bool> moved_{false};
    std::thread thread_;
};

namespace {

using namespace std::chrono_literals;

// Free space is looked at no more often than this.
constexpr auto SpaceLookedAtEvery = 1s;

std::string DirectoryOf(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    return slash == std::string::npos ? "." : fileName.substr(0, slash + 1);
}

// "256 MiB", or "204 KiB" for less than a MiB.
std::string SizeText(std::uint64_t bytes) {
    return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB"
                               : std::to_string(bytes >> 10) + " KiB";
}

} // namespace

TLogFile::TLogFile(std::string fileName, const Clock& clock, SpaceQuery space)
    : FileName(std::move(fileName)), clock_(clock), space_(std::move(space)),
      directory_(DirectoryOf(FileName)), peers_({1s, PeerLinesPerSecond, PeerLinesAtOnce}) {
    const std::size_t slash = FileName.rfind('/');
    try {
        watch_ = std::make_unique<FolderWatch>(
            directory_, FileName.substr(slash == std::string::npos ? 0 : slash + 1));
    } catch (const std::system_error&) {
        // No watch to be had: each line looks at the path instead.
    }
}

TLogFile::~TLogFile() {
    {
        std::lock_guard lock(counterMutex_);
        counterStop_ = true;
    }
    counterWake_.notify_all();
    if (counter_.joinable())
        counter_.join();
    {
        std::lock_guard lock(mutex_);
        for (const LineThrottle::Held& held : peers_.TakeAll())
            SayCount(held.Key, held.Lines);
    }
    CloseFile();
}

std::optional<TLogFile::DiskSpace> TLogFile::FileSystemSpace(const std::string& directory) {
    struct statvfs st {};
    if (::statvfs(directory.c_str(), &st) != 0)
        return std::nullopt;
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    return DiskSpace{st.f_bavail * unit, st.f_blocks * unit};
}

std::string TLogFile::FileNameFor(const std::string& directory, TDateTime startDay) {
    return directory + FormatDateTime("yyyymmdd", startDay) + ".LOG";
}

void TLogFile::SetReserve(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(mutex_);
    reserve_ = bytes;
    spaceLookedAt_.reset(); // at the next line
}

void TLogFile::CloseFile() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool TLogFile::StillAtPath() const {
    struct stat st {};
    return ::stat(FileName.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

int TLogFile::CurrentFile() {
    const bool watched = watch_ && watch_->Ensure();
    if (fd_ >= 0) {
        if (!(watched ? watch_->TakeMoved() : !StillAtPath()))
            return fd_;
        // Moved away, deleted, or replaced: the next line belongs in a file
        // at the path, a new one if need be.
        CloseFile();
    }
    if (watched)
        watch_->TakeMoved(); // news of the file before this open
    // Never through a link, and never a wait for a FIFO's reader. Guests'
    // names are in it: not for every user of the machine, whatever the umask.
    const int fd =
        ::open(FileName.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    const int error = errno;
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        fd_ = fd;
        device_ = st.st_dev;
        inode_ = st.st_ino;
        refusalShown_ = false;
        return fd_;
    }
    if (fd >= 0)
        ::close(fd);
    if ((fd >= 0 || error == ELOOP || error == ENXIO || error == EISDIR) && !refusalShown_) {
        refusalShown_ = true;
        std::fprintf(stderr, "The log file %s is not a regular file: its lines are dropped.\n",
                     FileName.c_str());
    }
    return -1;
}

bool TLogFile::RoomForLines(Clock::SteadyTime now) {
    if (spaceLookedAt_ && now >= *spaceLookedAt_ && now - *spaceLookedAt_ < SpaceLookedAtEvery)
        return !short_;
    spaceLookedAt_ = now;
    const std::optional<DiskSpace> space = space_ ? space_(directory_) : std::nullopt;
    if (!space)
        return !short_; // not known: as it was
    const std::uint64_t reserve =
        reserve_ ? *reserve_ : std::min(DefaultReserve, space->Total / 100 * ReservePercent);
    const bool wasShort = short_;
    short_ = space->Free < reserve;
    if (short_ && !wasShort) {
        std::fprintf(stderr,
                     "keyvane: the file system of %s has %s free, less than the %s kept for the "
                     "records: log lines are dropped until it has.\n",
                     FileName.c_str(), SizeText(space->Free).c_str(), SizeText(reserve).c_str());
    } else if (!short_ && wasShort) {
        std::fprintf(stderr,
                     "keyvane: the file system of %s has room again: log lines are written "
                     "(%llu were dropped).\n",
                     FileName.c_str(), static_cast<unsigned long long>(droppedShort_));
        Append(Stamped("磁盘可用空间曾低于为记录保留的 " + SizeText(reserve) + "，其间有 " +
                           std::to_string(droppedShort_) + " 行日志未写入",
                       {}, false));
        droppedShort_ = 0;
    }
    return !short_;
}

std::string TLogFile::Stamped(std::string_view text, std::string_view received,
                              bool quoting) const {
    std::string line = FormatDateTime("yyyy-mm-dd hh:nn:ss ", clock_.Now());
    line += ShowControlBytes(text);
    line += "\r\n";
    if (quoting) {
        line += QuoteIndent;
        line += ShowControlBytes(received);
        line += "\r\n";
    }
    return line;
}

void TLogFile::Write(std::string line) {
    if (!RoomForLines(clock_.Steady())) {
        ++droppedShort_;
        return;
    }
    Append(line);
}

void TLogFile::Append(const std::string& line) {
    const int fd = CurrentFile();
    if (fd < 0)
        return;
    ssize_t n;
    do
        n = ::write(fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) == line.size())
        return;
    // Part of the line went in before the disk filled up: take it out again,
    // or the next line would be glued onto a torn one.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= n && ::ftruncate(fd, end - n) != 0) {
        // Nothing more can be done for it; the file is reopened for the next line.
        CloseFile();
    }
}

void TLogFile::SayCount(const std::string& peer, std::uint64_t lines) {
    Write(Stamped("来自 " + peer + " 的日志行过多（每秒至多 " + std::to_string(PeerLinesPerSecond) +
                      " 行），另有 " + std::to_string(lines) + " 行未写入",
                  {}, false));
}

void TLogFile::SayDueCounts(Clock::SteadyTime now) {
    for (const LineThrottle::Held& held : peers_.TakeDue(now))
        SayCount(held.Key, held.Lines);
}

void TLogFile::Entry(std::string_view message, std::string_view received, bool quoting) {
    std::lock_guard lock(mutex_);
    const Clock::SteadyTime now = clock_.Steady();
    SayDueCounts(now);
    // Stamped in turn, so that the file's lines keep the order of their times.
    std::string line = Stamped(message, received, quoting);
    if (const std::string& peer = PeerScope::Current(); !peer.empty()) {
        const LineThrottle::Verdict verdict = peers_.Pass(peer, now, 1 + (line.size() - 1) / 1024);
        if (!verdict.Say) {
            StartCounter();
            return;
        }
        if (verdict.HeldBefore > 0)
            SayCount(peer, verdict.HeldBefore);
    }
    Write(std::move(line));
}

void TLogFile::WriteLog(std::string_view message) {
    Entry(message, {}, false);
}

void TLogFile::WriteLog(std::string_view message, std::string_view received) {
    Entry(message, received, true);
}

void TLogFile::StartCounter() {
    if (counter_.joinable())
        return;
    try {
        counter_ = std::thread([this] { CountLoop(); });
    } catch (const std::system_error&) {
        // The counts are said with the next line instead.
    }
}

void TLogFile::CountLoop() {
    std::unique_lock wait(counterMutex_);
    while (!counterStop_) {
        counterWake_.wait_for(wait, 1s);
        if (counterStop_)
            break;
        wait.unlock();
        {
            std::lock_guard lock(mutex_);
            SayDueCounts(clock_.Steady());
        }
        wait.lock();
    }
}

} // namespace keyvane
