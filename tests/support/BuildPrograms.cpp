#include "support/BuildPrograms.h"

#include <stdexcept>

namespace keyvane::test {

std::string BuildProgram(const std::string& name) {
    // The paths come from the build, so that a test finds the programs it was
    // built with wherever it runs from.
    if (name == "keyvaned")
        return KEYVANED_PATH;
    if (name == "keyvane-client")
        return KEYVANE_CLIENT_PATH;
    if (name == "keyvane-migrate")
        return KEYVANE_MIGRATE_PATH;
    if (name == "encoder-sim")
        return ENCODER_SIM_PATH;
    throw std::invalid_argument("no program " + name + " in this build");
}

} // namespace keyvane::test
