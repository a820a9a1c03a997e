#include "desk/WayIn.h"

namespace keyvane {

WayIn::~WayIn() = default;

} // namespace keyvane
