#include "encoder/simulator/SimulatorFile.h"

#include "encoder/simulator/SimulatorState.h"
#include "encoder/simulator/SimulatorStatePath.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyvane::sim {
namespace {

std::string Why(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

struct flock Range(short type, long long offset) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = 1;
    return lock;
}

} // namespace

// Open-file-description locks: threads holding descriptors of their own
// contend like processes, and they conflict with the classic POSIX locks
// that Wine's server takes for the Windows side.
struct SimulatorFile::Os {
    int Fd = -1;
    dev_t Device = 0;
    ino_t Inode = 0;
};

SimulatorFile::SimulatorFile(const std::string& path) : path_(path), os_(std::make_unique<Os>()) {
    // No symlinks and only our own regular file: the default path lies in a
    // directory that every user may write.
    os_->Fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (os_->Fd < 0)
        throw SimulatorError(Why("cannot open state file", path));
    struct stat st {};
    if (::fstat(os_->Fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(os_->Fd);
        throw SimulatorError("state file " + path + " is not a regular file of this user");
    }
    os_->Device = st.st_dev;
    os_->Inode = st.st_ino;
    size_ = static_cast<std::size_t>(st.st_size);
}

SimulatorFile::~SimulatorFile() {
    ::close(os_->Fd); // also drops every lock taken through it
}

bool SimulatorFile::StillAtPath() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && st.st_dev == os_->Device && st.st_ino == os_->Inode;
}

void SimulatorFile::LockGate() {
    struct flock lock = Range(F_WRLCK, GateOffset);
    while (::fcntl(os_->Fd, F_OFD_SETLKW, &lock) != 0)
        if (errno != EINTR)
            throw SimulatorError(Why("cannot lock state file", path_));
}

void SimulatorFile::UnlockGate() {
    struct flock lock = Range(F_UNLCK, GateOffset);
    ::fcntl(os_->Fd, F_OFD_SETLK, &lock);
}

bool SimulatorFile::TryLockSlot(int slot) {
    struct flock lock = Range(F_WRLCK, FirstSlotOffset + slot);
    return ::fcntl(os_->Fd, F_OFD_SETLK, &lock) == 0;
}

void SimulatorFile::UnlockSlot(int slot) {
    struct flock lock = Range(F_UNLCK, FirstSlotOffset + slot);
    ::fcntl(os_->Fd, F_OFD_SETLK, &lock);
}

bool SimulatorFile::SlotHeldElsewhere(int slot) {
    struct flock lock = Range(F_WRLCK, FirstSlotOffset + slot);
    if (::fcntl(os_->Fd, F_OFD_GETLK, &lock) != 0)
        return true; // cannot tell: keep the call counted as running
    return lock.l_type != F_UNLCK;
}

std::string SimulatorFile::ReadAll() {
    // One read for any state file that this code writes.
    std::string text(std::max<std::size_t>(size_ + 1, 4096), '\0');
    std::size_t done = 0;
    for (;;) {
        const ssize_t n =
            ::pread(os_->Fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw SimulatorError(Why("cannot read state file", path_));
        done += static_cast<std::size_t>(n);
        if (n == 0 || done < text.size() || done > 65536)
            break;
        text.resize(text.size() * 2);
    }
    text.resize(done);
    size_ = done;
    return text;
}

void SimulatorFile::WriteAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pwrite(os_->Fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw SimulatorError(Why("cannot write state file", path_));
        done += static_cast<std::size_t>(n);
    }
    // Most calls leave the file as long as it was; cutting it costs a journal entry.
    if (text.size() < size_ && ::ftruncate(os_->Fd, static_cast<off_t>(text.size())) != 0)
        throw SimulatorError(Why("cannot write state file", path_));
    size_ = text.size();
}

std::string PlatformStatePath() {
    return LinuxStatePath();
}

long CurrentProcessId() {
    return static_cast<long>(::getpid());
}

} // namespace keyvane::sim
