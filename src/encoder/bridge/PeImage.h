#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keyvane {

// What a Windows library file says of itself: the machine it is built for
// and the names it exports. Read from the file, without running anything.
struct PeImage {
    static constexpr std::uint16_t MachineI386 = 0x014C;
    static constexpr std::uint16_t MachineAmd64 = 0x8664;

    std::uint16_t Machine = 0;
    std::vector<std::string> Exports;

    // Throws std::runtime_error when the file is not a Windows library (or
    // program) that can be read.
    static PeImage Read(const std::string& path);
};

} // namespace keyvane
