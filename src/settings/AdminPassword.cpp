#include "settings/AdminPassword.h"

#include <sodium.h>

#include <stdexcept>

namespace keyvane {
namespace {

// argon2id with 19 MiB and two passes: strong for a password typed at a
// front desk, quick enough for a dialog.
constexpr unsigned long long OpsLimit = 2;
constexpr std::size_t MemLimit = 19u * 1024u * 1024u;

void InitSodium() {
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot be initialised");
}

} // namespace

std::string HashAdminPassword(std::string_view password) {
    InitSodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), OpsLimit, MemLimit) != 0)
        throw std::runtime_error("out of memory while hashing the password");
    return out;
}

bool IsAdminPasswordHash(std::string_view stored) {
    return stored.starts_with("$argon2id$") || stored.starts_with("$argon2i$");
}

bool AdminPasswordMatches(std::string_view entry, std::string_view stored) {
    if (!IsAdminPasswordHash(stored))
        return entry == stored;
    InitSodium();
    const std::string hash(stored);
    return crypto_pwhash_str_verify(hash.c_str(), entry.data(), entry.size()) == 0;
}

std::string DefaultAdminPassword() {
    return KEYVANE_DEFAULT_ADMIN_PASSWORD;
}

} // namespace keyvane
