#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keyvane {

// A code page name that iconv does not know, or one that does not keep
// ASCII as it is (UTF-16, EBCDIC), which would break the framing.
class FiasCodePageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The code page of the records on the link, converting both ways between
// it and the program's UTF-8. A conversion that meets a byte or character
// it cannot convert fails as a whole: nothing is dropped or guessed.
// Safe to use from several threads.
class FiasCodePage {
  public:
    // Throws FiasCodePageError naming `name`.
    explicit FiasCodePage(std::string name);
    ~FiasCodePage();
    FiasCodePage(const FiasCodePage&) = delete;
    FiasCodePage& operator=(const FiasCodePage&) = delete;

    const std::string& Name() const { return name_; }

    // Record bytes as UTF-8; nullopt when they do not convert (for UTF-8:
    // when they are not valid UTF-8).
    std::optional<std::string> ToUtf8(std::string_view bytes) const;
    // UTF-8 text as record bytes; nullopt when the text is not valid UTF-8
    // or holds a character the code page lacks.
    std::optional<std::string> FromUtf8(std::string_view utf8) const;

    // Whether every character of the UTF-8 text exists in the code page:
    // answers in Chinese only go out where it holds them.
    bool CanHold(std::string_view utf8) const;
    // The UTF-8 text with each character the code page lacks (and each
    // invalid byte) written as "?": for values shown to the clerk.
    std::string Representable(std::string_view utf8) const;

  private:
    struct Converter;
    std::string name_;
    bool utf8_ = false;
    // iconv descriptors keep state between calls.
    mutable std::mutex mutex_;
    std::unique_ptr<Converter> in_, out_;
};

// Bytes that did not convert, with each byte outside ASCII written as "?":
// what can be read of them without guessing at the code page.
std::string AsciiOnly(std::string_view bytes);

} // namespace keyvane
