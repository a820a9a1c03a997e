/*
 * Reads and writes an INI file by loading the whole file as lines on every call. Lookup finds the
 * first section whose header matches, ignoring case, and the first key line within it; the typed
 * readers fall back to their default when the file, section or key is missing or, for numbers,
 * when the text does not convert. Each write reads the file afresh, changes or adds one line, and
 * replaces the whole file through ReplaceFile, throwing IniWriteError when that fails.
 */
#include "store/IniFile.h"

#include "common/TextConvert.h"

#include <cerrno>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace keyvane {
namespace {

struct Lines {
    std::vector<std::string> items; // without line ends
    // The line end used for every line on writing: CRLF when the first line ends in '\r',
    // otherwise LF.
    std::string eol = "\n";
};

// A missing or unreadable file returns false with no lines; a final line end adds no empty item,
// because the loop stops once start reaches the end.
bool ReadLines(const std::string& path, Lines& lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    const std::string content = s.str();
    std::size_t start = 0;
    bool first = true;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        std::string line =
            content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            if (first)
                lines.eol = "\r\n";
        }
        first = false;
        lines.items.push_back(std::move(line));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The name of a "[section]" line, or nullopt.
std::optional<std::string_view> SectionName(std::string_view line) {
    const std::string_view t = Trim(line);
    // Text after ']' is ignored and the name is trimmed, so "[ SysOption ] x" names SysOption.
    if (t.size() < 2 || t.front() != '[')
        return std::nullopt;
    const std::size_t close = t.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return Trim(t.substr(1, close - 1));
}

struct KeyLine {
    std::string_view name, value;
};

std::optional<KeyLine> ParseKeyLine(std::string_view line) {
    const std::string_view t = Trim(line);
    // Blank lines, lines starting with ';' and lines without '=' carry no key; the value is
    // everything after the first '=', trimmed.
    if (t.empty() || t.front() == ';')
        return std::nullopt;
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return KeyLine{Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
}

// [begin, end) of the first section of that name, the header excluded.
bool FindSection(const Lines& lines, std::string_view section, std::size_t& begin,
                 std::size_t& end) {
    for (std::size_t i = 0; i < lines.items.size(); ++i) {
        auto name = SectionName(lines.items[i]);
        if (!name || !EqualNoCase(*name, section))
            continue;
        begin = i + 1;
        end = begin;
        // The section runs to the next header line or to the end of the file, so a later section
        // of the same name is never searched.
        while (end < lines.items.size() && !SectionName(lines.items[end]))
            ++end;
        return true;
    }
    return false;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // write may store only part of the data; the loop goes on from there, and retries a call
        // interrupted by a signal.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // Keeps the trailing slash, so "conf/Option.ini" gives "conf/"; a bare name gives ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// The whole new content goes to a file beside the old one, reaches the disk,
// and is renamed over it: a crash leaves either the old or the new file.
bool ReplaceFile(const std::string& path, const std::string& content) {
    struct stat old {};
    const bool exists = ::stat(path.c_str(), &old) == 0;
    // An existing file that this process may not write is refused, so a read-only file stays as it
    // is.
    if (exists && ::access(path.c_str(), W_OK) != 0)
        return false;
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    // The new file takes the old one's permission bits, or 0644 when there was no file; each step
    // runs only if the one before it succeeded.
    bool ok = ::fchmod(fd, exists ? (old.st_mode & 07777) : 0644) == 0 && WriteAll(fd, content) &&
              ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Syncing the directory makes the rename itself last; a failure here does not undo a
    // replacement that has already taken effect.
    const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace

std::optional<std::string> IniFile::Lookup(std::string_view section, std::string_view key) const {
    Lines lines;
    if (!ReadLines(path_, lines))
        return std::nullopt;
    std::size_t begin = 0, end = 0;
    if (!FindSection(lines, section, begin, end))
        return std::nullopt;
    for (std::size_t i = begin; i < end; ++i) {
        auto kl = ParseKeyLine(lines.items[i]);
        // The first matching key wins, and its value is cut to MaxValueLength characters.
        if (kl && EqualNoCase(kl->name, key))
            return std::string(kl->value.substr(0, MaxValueLength));
    }
    return std::nullopt;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
    if (auto v = Lookup(section, key))
        return *v;
    return std::string(def);
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                                  std::int32_t def) const {
    // A value that does not convert gives the default, the same as a missing key.
    if (auto v = Lookup(section, key))
        if (auto n = TryStrToInt(*v))
            return *n;
    return def;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    // Any nonzero number reads as true; text that is not a number gives def.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    Lines lines;
    // A missing or unreadable file is not an error here: the write starts from no lines, so the
    // new file holds only this entry.
    ReadLines(path_, lines);
    const std::string entry = std::string(key) + "=" + std::string(value);
    std::size_t begin = 0, end = 0;
    if (FindSection(lines, section, begin, end)) {
        bool replaced = false;
        // Only the first line with that key is rewritten, and the key takes the spelling given
        // here.
        for (std::size_t i = begin; i < end && !replaced; ++i) {
            auto kl = ParseKeyLine(lines.items[i]);
            if (kl && EqualNoCase(kl->name, key)) {
                lines.items[i] = entry;
                replaced = true;
            }
        }
        if (!replaced) {
            std::size_t at = end;
            // The new key goes after the section's last non-blank line, so the blank lines before
            // the next section stay after it.
            while (at > begin && Trim(lines.items[at - 1]).empty())
                --at;
            lines.items.insert(lines.items.begin() + static_cast<std::ptrdiff_t>(at), entry);
        }
    } else {
        // A missing section is added at the end of the file.
        lines.items.push_back("[" + std::string(section) + "]");
        lines.items.push_back(entry);
    }
    std::string content;
    for (const auto& line : lines.items)
        content += line + lines.eol;
    // Every call rewrites the whole file, so a failure leaves earlier writes in place.
    if (!ReplaceFile(path_, content))
        throw IniWriteError("Unable to write to " + path_);
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, std::int64_t value) {
    WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

} // namespace keyvane
