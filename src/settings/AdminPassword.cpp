/*
 * Hashes and checks the administrator password with libsodium's argon2 string form, and paces
 * wrong tries at the prompt. A stored value without an argon2 prefix is compared as plain text.
 * AdminPasswordTries keeps the count of wrong tries in a row and the earliest time of the next
 * try. Wrong sets that time from the injected clock plus WaitAfter, Right clears both, and
 * WaitLeft reports what remains, never below zero.
 */
#include "settings/AdminPassword.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace keyvane {
namespace {

// argon2id with 19 MiB and two passes: strong for a password typed at a
// front desk, quick enough for a dialog.
constexpr unsigned long long OpsLimit = 2;
constexpr std::size_t MemLimit = 19u * 1024u * 1024u;

constexpr std::chrono::milliseconds FirstWait{1000};
constexpr std::chrono::milliseconds LongestWait{30000};

// Called before each libsodium use. sodium_init returns 1 when it has already run, so repeating it
// is harmless; only a negative result is a failure.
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
    // crypto_pwhash_str writes a NUL-terminated string, so the array converts to std::string up to
    // that terminator.
    return out;
}

bool IsAdminPasswordHash(std::string_view stored) {
    // Both prefixes are needed, because "$argon2id$" does not begin with "$argon2i$".
    return stored.starts_with("$argon2id$") || stored.starts_with("$argon2i$");
}

bool AdminPasswordMatches(std::string_view entry, std::string_view stored) {
    if (!IsAdminPasswordHash(stored))
        return entry == stored;
    InitSodium();
    // crypto_pwhash_str_verify reads a NUL-terminated string, and a string_view need not end in
    // one; hence the copy.
    const std::string hash(stored);
    return crypto_pwhash_str_verify(hash.c_str(), entry.data(), entry.size()) == 0;
}

std::string DefaultAdminPassword() {
    return KEYVANE_DEFAULT_ADMIN_PASSWORD;
}

bool IsFactoryAdminPassword(std::string_view stored) {
    return AdminPasswordMatches(DefaultAdminPassword(), stored);
}

bool AdminPasswordLongEnough(std::string_view trimmed) {
    // UTF-8: every byte but a continuation byte starts a character.
    const auto characters = std::count_if(trimmed.begin(), trimmed.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    return static_cast<std::size_t>(characters) >= AdminPasswordMinLength;
}

AdminPasswordTries::AdminPasswordTries(Now now) : now_(std::move(now)) {}

// Doubles from 1 s: 3 wrong tries give 1000, 2000, 4000, so 4 s. Six give 32 s, which the min cuts
// to 30 s. Stopping the loop at LongestWait also keeps a huge count from overflowing.
std::chrono::milliseconds AdminPasswordTries::WaitAfter(int wrongInARow) {
    if (wrongInARow <= 0)
        return std::chrono::milliseconds::zero();
    std::chrono::milliseconds wait = FirstWait;
    for (int i = 1; i < wrongInARow && wait < LongestWait; ++i)
        wait *= 2;
    return std::min(wait, LongestWait);
}

int AdminPasswordTries::Wrong() {
    ++wrong_;
    nextTry_ = now_() + WaitAfter(wrong_);
    return wrong_;
}

void AdminPasswordTries::Right() {
    wrong_ = 0;
    nextTry_ = {};
}

std::chrono::milliseconds AdminPasswordTries::WaitLeft() const {
    // Before any wrong try, nextTry_ is the clock's epoch, so the difference is negative and is
    // clamped to zero.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextTry_ - now_());
    return std::max(left, std::chrono::milliseconds::zero());
}

} // namespace keyvane
