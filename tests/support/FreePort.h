#pragma once

#include <cstdint>

namespace keyvane::test {

// A TCP port that nothing listens on now, nor will another test program
// choose while this one runs.
std::uint16_t FreePort();

// Whether something on 127.0.0.1 accepts a connection on `port` now.
bool Accepts(std::uint16_t port);

} // namespace keyvane::test
