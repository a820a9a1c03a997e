#pragma once

#include <string>
#include <string_view>

namespace keyvane {

// The connection text with every password in it replaced by "***", for the
// log and for messages.
std::string MaskConnectionText(std::string_view text);

// Why the connection text cannot be used (it names a password, libpq
// cannot read it, or it reaches another computer without sslmode=verify-full),
// masked; empty when it can be used.
std::string ConnectionTextProblem(const std::string& text);

} // namespace keyvane
