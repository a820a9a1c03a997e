#include "encoder/EncoderApi.h"
#include "encoder/simulator/SimulatorState.h"

// The USB initialisation library of the simulated encoder.

extern "C" ENCODER_EXPORT int ENCODER_CALL IniUsb() {
    return keyvane::sim::RunCall(1, [](keyvane::sim::State&) { return 0; });
}
