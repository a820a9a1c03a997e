#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keyvane {

// "Unable to write to <path>".
class IniWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A profile file read and written key by key: section and key names match
// without regard to case; an absent key gives the default, a present empty
// one the empty text; writing a key replaces its line in place or appends it
// to its section and keeps the rest of the file. Each write goes to a new
// file that is renamed over the old one, so the file is always whole.
class IniFile {
  public:
    explicit IniFile(std::string path) : path_(std::move(path)) {}

    const std::string& Path() const { return path_; }

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view def) const;
    std::int32_t ReadInteger(std::string_view section, std::string_view key,
                             std::int32_t def) const;
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

    // Throw IniWriteError when the file cannot be written.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, std::int64_t value);
    void WriteBool(std::string_view section, std::string_view key, bool value);

    static constexpr std::size_t MaxValueLength = 2047;

  private:
    std::optional<std::string> Lookup(std::string_view section, std::string_view key) const;
    std::string path_;
};

} // namespace keyvane
