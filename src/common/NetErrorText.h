#pragma once

#include <string>
#include <string_view>

namespace keyvane {

// Network errors as the desk reads them, in Chinese: an errno of a socket
// call, or a result of getaddrinfo. An error without a text of its own here
// keeps the C library's.
std::string NetErrorText(int error);
std::string AddressErrorText(int gaiError);

// `text` with each error text that the C library gives for the errors above
// (strerror, gai_strerror, in the program's locale) put in Chinese: for a
// line made from what a socket call said.
std::string ChineseNetErrors(std::string_view text);

} // namespace keyvane
