#pragma once

#include <cstddef>
#include <optional>

namespace keyvane {

// Open files kept from connections, for everything else (the log, the
// store, the encoder, the window): the ways in share what is left.
constexpr std::size_t ReservedDescriptors = 64;

// Every connection holds a descriptor: the soft limit (1024 by default,
// under systemd too) would shut the PMS out long before the hard one.
void RaiseOpenFileLimit();

// The descriptors that connections of every way in may hold together: the
// soft limit less the reserve (half of a limit too small for it); nullopt
// when there is no limit.
std::optional<std::size_t> SpareDescriptors();

} // namespace keyvane
