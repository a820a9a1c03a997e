#pragma once

#include <cstdint>

namespace keyvane::test {

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t FreePort();

// Whether something on 127.0.0.1 accepts a connection on `port` now.
bool Accepts(std::uint16_t port);

} // namespace keyvane::test
