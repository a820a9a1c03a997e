#pragma once

#include <chrono>
#include <functional>

namespace keyvane::test {

// Until `done` holds, or `limit`; false then. The waits are for events, not
// timing: the default lies far beyond any wait or retry of the programs.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(90));

} // namespace keyvane::test
