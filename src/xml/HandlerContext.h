#pragma once

namespace keyvane {

struct CardContext;

// What a request handler works with: the card paths' context
// (device/CardOperations.h). Start-up fills it once; every connection's
// handler reads it.
using HandlerContext = CardContext;

} // namespace keyvane
