#include "store/LogFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyvane {
namespace {

// Held for the one write of a line; another process that holds the file
// shuts the line out instead of being written through.
class LineLock {
  public:
    explicit LineLock(int fd) : fd_(fd), held_(::flock(fd, LOCK_EX | LOCK_NB) == 0) {}
    ~LineLock() {
        if (held_)
            ::flock(fd_, LOCK_UN);
    }
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;
    bool Held() const { return held_; }

  private:
    int fd_;
    bool held_;
};

} // namespace

TLogFile::~TLogFile() {
    CloseFile();
}

std::string TLogFile::FileNameFor(const std::string& directory, TDateTime startDay) {
    return directory + FormatDateTime("yyyymmdd", startDay) + ".LOG";
}

void TLogFile::CloseFile() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int TLogFile::CurrentFile() {
    struct stat st {};
    if (fd_ >= 0 && ::stat(FileName.c_str(), &st) == 0 && st.st_dev == device_ &&
        st.st_ino == inode_)
        return fd_;
    // Moved away, deleted, or replaced: the next line belongs in a file at
    // the path, a new one if need be.
    CloseFile();
    const int fd = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    fd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return fd_;
}

void TLogFile::WriteLog(std::string_view message) {
    std::lock_guard lock(mutex_);
    // Stamped in turn, so that the file's lines keep the order of their times.
    std::string line = FormatDateTime("yyyy-mm-dd hh:nn:ss ", clock_.Now());
    line.append(message);
    line += "\r\n";
    const int fd = CurrentFile();
    if (fd < 0)
        return;
    const LineLock held(fd);
    if (!held.Held())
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

} // namespace keyvane
