#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

// "Unable to write to <path>".
class IniWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A profile file: section and key names match without regard to case; an
// absent key gives the default, a present empty one the empty text; writing
// a key replaces its line in place or appends it to its section and keeps
// the rest of the file. The file is read once, when the object is made;
// each write reads it afresh, goes to a new file that is renamed over the
// old one (so the file is always whole) and becomes what is read from then on.
// Only a regular file of sane size is read; anything else gives the defaults.
// A value's kind (a number, a flag) is read by the section that declares
// the key (SettingsSection).
class IniFile {
  public:
    explicit IniFile(std::string path);

    const std::string& Path() const { return path_; }
    // The file is there but its content could not be taken (not a regular
    // file, too large, not readable): every key reads as its default.
    bool Unreadable() const { return unreadable_; }
    // Why a file that is there was not read because of what it is (not a
    // regular file, too large), for one line to the operator; empty otherwise.
    const std::string& Problem() const { return problem_; }

    // Whether the key is there, whatever its value.
    bool HasKey(std::string_view section, std::string_view key) const;
    std::string ReadString(std::string_view section, std::string_view key, std::string_view def,
                           std::size_t maxLength = MaxValueLength) const;

    // Every "key=value" line with the section it is under (empty before the
    // first header), and every section header, in the file's order: for the
    // warnings about the file's shape. A second section of one name and a
    // second line of one key are never read: the first wins.
    struct Entry {
        std::string Section, Key, Value;
    };
    std::vector<Entry> Entries() const;
    std::vector<std::string> Sections() const;
    static bool SameName(std::string_view a, std::string_view b);

    // Throw IniWriteError when the file cannot be written, or when it is
    // there but cannot be read (writing would lose every other key).
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, std::int64_t value);
    void WriteBool(std::string_view section, std::string_view key, bool value);

    // The platform's profile functions read a value up to this length.
    static constexpr std::size_t MaxValueLength = 2047;
    static constexpr std::size_t WholeValue = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t MaxFileSize = 1024 * 1024;

    struct Lines {
        std::vector<std::string> Items; // without line ends
        std::string Eol = "\n";
        bool ByteOrderMark = false;
    };

  private:
    std::optional<std::string> Lookup(std::string_view section, std::string_view key) const;

    std::string path_;
    Lines lines_;
    bool unreadable_ = false;
    std::string problem_;
};

} // namespace keyvane
