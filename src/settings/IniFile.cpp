#include "settings/IniFile.h"

#include "common/TextConvert.h"

#include <cerrno>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyvane {
namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

enum class ReadResult { Read, Missing, Unreadable };

void SplitLines(std::string_view content, IniFile::Lines& lines) {
    // A file edited on Windows often starts with a byte-order mark; it is
    // not part of the first section's header, and it is written back.
    if (content.starts_with(ByteOrderMark)) {
        lines.ByteOrderMark = true;
        content.remove_prefix(ByteOrderMark.size());
    }
    bool first = true;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string line(content.substr(0, end));
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            if (first)
                lines.Eol = "\r\n";
        }
        first = false;
        lines.Items.push_back(std::move(line));
        if (end == std::string_view::npos)
            break;
        content.remove_prefix(end + 1);
    }
}

// The whole file, if it is a regular file of sane size that can be read.
// Opened without blocking, so that a FIFO put in its place cannot hold up
// the caller; a link to a device is refused by what it points to.
ReadResult ReadLines(const std::string& path, IniFile::Lines& lines, std::string& problem) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Unreadable;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return ReadResult::Unreadable;
    if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
        return ReadResult::Unreadable;
    }
    const auto tooLarge = [&] {
        problem = "larger than " + std::to_string(IniFile::MaxFileSize / 1024) + " KiB";
        return ReadResult::Unreadable;
    };
    if (st.st_size > static_cast<off_t>(IniFile::MaxFileSize))
        return tooLarge();
    std::string content;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadResult::Unreadable;
        if (n == 0)
            break;
        content.append(buf, static_cast<std::size_t>(n));
        if (content.size() > IniFile::MaxFileSize)
            return tooLarge(); // it grew while being read
    }
    SplitLines(content, lines);
    return ReadResult::Read;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The name of a "[section]" line, or nullopt.
std::optional<std::string_view> SectionName(std::string_view line) {
    const std::string_view t = Trim(line);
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
    if (t.empty() || t.front() == ';')
        return std::nullopt;
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return KeyLine{Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
}

// [begin, end) of the first section of that name, the header excluded.
bool FindSection(const IniFile::Lines& lines, std::string_view section, std::size_t& begin,
                 std::size_t& end) {
    for (std::size_t i = 0; i < lines.Items.size(); ++i) {
        auto name = SectionName(lines.Items[i]);
        if (!name || !EqualNoCase(*name, section))
            continue;
        begin = i + 1;
        end = begin;
        while (end < lines.Items.size() && !SectionName(lines.Items[end]))
            ++end;
        return true;
    }
    return false;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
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
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// The whole new content goes to a file beside the old one, reaches the disk,
// and is renamed over it: a crash leaves either the old or the new file.
bool ReplaceFile(const std::string& path, const std::string& content) {
    struct stat old {};
    const bool exists = ::stat(path.c_str(), &old) == 0;
    if (exists && ::access(path.c_str(), W_OK) != 0)
        return false;
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    // A new file is its owner's and group's only (the password's hash is in
    // it); one that is there keeps the mode it was given.
    bool ok = ::fchmod(fd, exists ? (old.st_mode & 07777) : 0640) == 0 && WriteAll(fd, content) &&
              ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {
    unreadable_ = ReadLines(path_, lines_, problem_) == ReadResult::Unreadable;
    if (unreadable_)
        lines_ = Lines{};
}

std::optional<std::string> IniFile::Lookup(std::string_view section, std::string_view key) const {
    std::size_t begin = 0, end = 0;
    if (!FindSection(lines_, section, begin, end))
        return std::nullopt;
    for (std::size_t i = begin; i < end; ++i) {
        auto kl = ParseKeyLine(lines_.Items[i]);
        if (kl && EqualNoCase(kl->name, key))
            return std::string(kl->value);
    }
    return std::nullopt;
}

std::vector<IniFile::Entry> IniFile::Entries() const {
    std::vector<Entry> entries;
    std::string section;
    for (const std::string& line : lines_.Items) {
        if (const auto name = SectionName(line)) {
            section = std::string(*name);
        } else if (const auto kl = ParseKeyLine(line)) {
            entries.push_back({section, std::string(kl->name), std::string(kl->value)});
        }
    }
    return entries;
}

std::vector<std::string> IniFile::Sections() const {
    std::vector<std::string> sections;
    for (const std::string& line : lines_.Items)
        if (const auto name = SectionName(line))
            sections.emplace_back(*name);
    return sections;
}

bool IniFile::SameName(std::string_view a, std::string_view b) {
    return EqualNoCase(a, b);
}

bool IniFile::HasKey(std::string_view section, std::string_view key) const {
    return Lookup(section, key).has_value();
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def, std::size_t maxLength) const {
    if (auto v = Lookup(section, key))
        return v->substr(0, maxLength);
    return std::string(def);
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    // The file as it is now, not as it was read: another save may have come
    // between. One that is there but cannot be read is left alone rather
    // than replaced by this one key.
    Lines lines;
    std::string problem;
    if (ReadLines(path_, lines, problem) == ReadResult::Unreadable)
        throw IniWriteError("Unable to write to " + path_);
    const std::string entry = std::string(key) + "=" + std::string(value);
    std::size_t begin = 0, end = 0;
    if (FindSection(lines, section, begin, end)) {
        bool replaced = false;
        for (std::size_t i = begin; i < end && !replaced; ++i) {
            auto kl = ParseKeyLine(lines.Items[i]);
            if (kl && EqualNoCase(kl->name, key)) {
                lines.Items[i] = entry;
                replaced = true;
            }
        }
        if (!replaced) {
            std::size_t at = end;
            while (at > begin && Trim(lines.Items[at - 1]).empty())
                --at;
            lines.Items.insert(lines.Items.begin() + static_cast<std::ptrdiff_t>(at), entry);
        }
    } else {
        lines.Items.push_back("[" + std::string(section) + "]");
        lines.Items.push_back(entry);
    }
    std::string content(lines.ByteOrderMark ? ByteOrderMark : std::string_view());
    for (const auto& line : lines.Items)
        content += line + lines.Eol;
    if (!ReplaceFile(path_, content))
        throw IniWriteError("Unable to write to " + path_);
    lines_ = std::move(lines);
    unreadable_ = false;
    problem_.clear();
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, std::int64_t value) {
    WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

} // namespace keyvane
