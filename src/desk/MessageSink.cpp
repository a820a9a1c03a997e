/*
 * Supplies the sink's virtual destructor and a LinkState that ignores updates.
 */
#include "desk/MessageSink.h"

namespace keyvane {

MessageSink::~MessageSink() = default;

void MessageSink::LinkState(const LinkStanding&) {}

} // namespace keyvane
