/*
 * Holds the active door-lock device pointer, starting as null.
 */
#include "device/BaseDoorlock.h"

namespace keyvane {

TBaseDoorlock* Doorlock = nullptr;

} // namespace keyvane
