#pragma once

#include <cstdint>

namespace keyvane::test {

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t FreePort();

} // namespace keyvane::test
