#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace keyvane::sim {

// Where the simulated encoder keeps its state on Linux: $ENCODER_SIM_STATE,
// else $XDG_RUNTIME_DIR/encoder-sim.state, else /tmp/encoder-sim-<uid>.state.
// The Linux libraries and encoder-sim use it, and so does the encoder
// bridge, which shows that file (the simulated encoder's device) to the
// simulator's Windows build in its box.
inline std::string LinuxStatePath() {
    if (const char* p = std::getenv("ENCODER_SIM_STATE"); p && *p)
        return p;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        return std::string(run) + "/encoder-sim.state";
    return "/tmp/encoder-sim-" + std::to_string(::geteuid()) + ".state";
}

} // namespace keyvane::sim
