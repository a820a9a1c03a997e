/*
 * Calls `done` before every sleep and polls every 10 ms, so a condition that already holds returns
 * at once. Otherwise it returns false on the first check after the steady-clock deadline.
 */
#include "support/Eventually.h"

#include <thread>

namespace keyvane::test {

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace keyvane::test
