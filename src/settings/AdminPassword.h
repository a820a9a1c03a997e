#pragma once

#include <string>
#include <string_view>

namespace keyvane {

// The administrator password's stored form: a salted one-way hash
// (libsodium's argon2id string, "$argon2id$..."). A stored value in any
// other form is an earlier installation's plain text and compared as text.
std::string HashAdminPassword(std::string_view password);
bool IsAdminPasswordHash(std::string_view stored);
// `entry` as typed and trimmed; `stored` as loaded, untrimmed.
bool AdminPasswordMatches(std::string_view entry, std::string_view stored);

// The installation's factory password, used while Option.ini has no Password key.
std::string DefaultAdminPassword();

} // namespace keyvane
