/*
 * Holds the simulated encoder by taking an exclusive OFD write lock on the one byte at
 * sim::GateOffset of its state file, retrying on EINTR, until Release or destruction.
 */
#include "support/EncoderHold.h"

#include "encoder/simulator/SimulatorFile.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace keyvane::test {

EncoderHold::EncoderHold(const std::string& stateFile) {
    fd_ = ::open(stateFile.c_str(), O_RDWR | O_CLOEXEC);
    struct flock gate {};
    gate.l_type = F_WRLCK;
    gate.l_whence = SEEK_SET;
    gate.l_start = sim::GateOffset;
    gate.l_len = 1;
    int rc = -1;
    if (fd_ >= 0)
        while ((rc = ::fcntl(fd_, F_OFD_SETLKW, &gate)) != 0 && errno == EINTR) {
        }
    // rc stays -1 when open failed, so one throw covers both failures.
    if (rc != 0) {
        Release();
        throw std::runtime_error("cannot hold the simulated encoder at " + stateFile);
    }
}

EncoderHold::~EncoderHold() {
    Release();
}

void EncoderHold::Release() {
    if (fd_ >= 0)
        ::close(fd_); // drops the lock
    // Reset so that a second Release, or the destructor after one, does nothing.
    fd_ = -1;
}

} // namespace keyvane::test
