#pragma once

#include <string>
#include <string_view>

namespace keyvane {

// Text inside the program is UTF-8. Decoding a request checks the bytes
// strictly: a cut sequence, a stray continuation byte, an overlong form, a
// surrogate or a value above U+10FFFF makes the whole text empty.
bool IsValidUtf8(std::string_view bytes);
std::string DecodeUtf8(std::string_view bytes);
// The characters (code points) of valid UTF-8.
std::size_t Utf8Length(std::string_view text);

} // namespace keyvane
