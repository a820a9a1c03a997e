#pragma once

#include <string>
#include <string_view>

namespace keyvane {

// Texts as the shared PostgreSQL store holds them. PostgreSQL text cannot
// hold a zero character, which a request may carry as "&#0;": it is stored
// as that reference, "&#0;". So that this stays unambiguous, an "&" that
// begins "&#0;", "&#38;#0;", "&#38;#38;#0;", ... in the text itself is stored
// as "&#38;". Every other text is stored byte for byte as it is.
std::string ToStoredText(std::string_view text);
// The text that ToStoredText made `stored` from.
std::string FromStoredText(std::string_view stored);

} // namespace keyvane
