#include "device/OperationGate.h"

namespace keyvane {

void OperationGate::lock() {
    mutex_.lock();
}

bool OperationGate::try_lock() {
    return mutex_.try_lock();
}

void OperationGate::unlock() {
    mutex_.unlock();
}

std::unique_lock<OperationGate> OperationGate::Hold() {
    return std::unique_lock(*this);
}

} // namespace keyvane
