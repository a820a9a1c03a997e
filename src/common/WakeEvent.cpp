/*
 * Wraps a non-blocking eventfd. Raise adds one to its counter, which makes it readable; Clear
 * reads the counter back to zero however many raises it held. The results of both calls are
 * ignored.
 */
#include "common/WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace keyvane {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.Valid())
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

void WakeEvent::Raise() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_.Get(), &one, sizeof one);
}

void WakeEvent::Clear() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(fd_.Get(), &count, sizeof count);
}

} // namespace keyvane
