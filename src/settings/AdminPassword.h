#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
// Whether `stored` (as loaded) is still the factory password, as text or
// as its hash. A hash costs one verify (tens of milliseconds and 19 MiB):
// ask at start and after a change, not for every page served.
bool IsFactoryAdminPassword(std::string_view stored);

// A new password needs this many characters (not bytes), counted after
// trimming: anything shorter is guessed at the prompt in minutes.
constexpr std::size_t AdminPasswordMinLength = 8;
bool AdminPasswordLongEnough(std::string_view trimmed);

// The wrong tries at the prompt in a row, for the whole run: closing and
// opening the prompt again must not shorten the wait. After each wrong
// try the prompt takes no entry for twice the wait after the one before
// (1 s, 2 s, 4 s, ... at most 30 s); the right password starts afresh.
class AdminPasswordTries {
  public:
    using Time = std::chrono::steady_clock::time_point;
    using Now = std::function<Time()>;

    // `now` is the time base of the waits; tests give one of their own.
    explicit AdminPasswordTries(Now now = [] { return std::chrono::steady_clock::now(); });

    static std::chrono::milliseconds WaitAfter(int wrongInARow);

    // Counts a wrong try; its number in the row.
    int Wrong();
    void Right();
    int WrongInARow() const { return wrong_; }
    // Until the next try is taken; zero when it may be made now.
    std::chrono::milliseconds WaitLeft() const;

  private:
    Now now_;
    int wrong_ = 0;
    Time nextTry_{};
};

} // namespace keyvane
