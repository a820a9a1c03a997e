#include "store/LogFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace keyvane {
namespace {

// Closes the descriptor however the write ends.
class FileHandle {
  public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

} // namespace

std::string TLogFile::FileNameFor(const std::string& directory, TDateTime startDay) {
    return directory + FormatDateTime("yyyymmdd", startDay) + ".LOG";
}

void TLogFile::WriteLog(std::string_view message) {
    std::lock_guard lock(mutex_);
    const FileHandle file(
        ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (file.get() < 0)
        return;
    // Other processes may read the file while a line goes in, but not write.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    std::string line = FormatDateTime("yyyy-mm-dd hh:nn:ss ", clock_.Now());
    line.append(message);
    line += "\r\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(file.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace keyvane
