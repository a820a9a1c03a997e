/*
 * Keeps the API clients' token records. Read parses the INI-style text section by section, Load
 * reads that text from disk, Text writes it back in the same form, and Save replaces the file
 * through a fresh temporary one. Add draws a random token and keeps only its BLAKE2b hash; Find
 * hashes a presented token and compares it with every stored hash. HttpTokenFile holds one loaded
 * set behind a mutex. On each lookup it compares the file's stat stamp with the last one it took,
 * reloading on any difference, so edits apply without a restart. A file that fails to read leaves
 * no set, and each lookup then reports it as unreadable.
 */
#include "http/HttpTokens.h"

#include "common/TextConvert.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace keyvane {
namespace {

constexpr std::size_t HashBytes = crypto_generichash_BYTES; // 32
constexpr std::size_t TokenBytes = 32;                      // 256 random bits

// This is the single table that maps scope names to bits, and it is used both ways. ReadHttpScopes
// goes from name to bit, and HttpScopesText goes from bit to name in table order, so the text
// always lists keys, read, status in that order.
const struct {
    const char* Name;
    unsigned Scope;
} Scopes[] = {{"keys", ScopeKeys}, {"read", ScopeRead}, {"status", ScopeStatus}};

// A name must fit in a section header and read back unchanged: 1 to 64 characters, each an isalnum
// character, '-', '_' or '.'. This keeps ']' and newlines out of names.
bool GoodName(std::string_view name) {
    if (name.empty() || name.size() > 64)
        return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

// Only lower-case digits are accepted, the form sodium_bin2hex writes, so a stored hash has a
// single spelling. An empty text passes here; the caller checks the length.
bool IsHex(std::string_view text) {
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) ||
            std::isupper(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// sodium_bin2hex writes a terminating NUL, so the buffer gets one byte beyond the two digits per
// input byte, and pop_back drops it: 32 bytes give 64 characters.
std::string ToHex(const unsigned char* bytes, std::size_t size) {
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

[[noreturn]] void Refuse(int line, const std::string& why) {
    throw HttpTokensError("line " + std::to_string(line) + ": " + why);
}

} // namespace

// Splits the text on commas, trims each name and ORs its bit in; any unknown name, the empty one
// included, makes the whole result nullopt. Example: "keys, status" gives 1|4 = 5, while
// "keys,,read" fails at its empty middle name. An empty text gives 0, which the callers here
// refuse.
std::optional<unsigned> ReadHttpScopes(std::string_view text) {
    unsigned scopes = 0;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view name = Trim(text.substr(0, comma));
        bool known = false;
        for (const auto& s : Scopes)
            if (name == s.Name) {
                scopes |= s.Scope;
                known = true;
            }
        if (!known)
            return std::nullopt;
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return scopes;
}

std::string HttpScopesText(unsigned scopes) {
    std::string text;
    for (const auto& s : Scopes)
        if (scopes & s.Scope)
            text += (text.empty() ? "" : ",") + std::string(s.Name);
    return text;
}

// An unkeyed 32-byte BLAKE2b hash of the token, returned as 64 lower-case hex digits, which is the
// form Read accepts and Text writes.
std::string HttpTokens::Hash(std::string_view token) {
    unsigned char hash[HashBytes];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(token.data()),
                       token.size(), nullptr, 0);
    return ToHex(hash, sizeof hash);
}

// Reads line by line, counting lines for the error messages. Blank lines and lines starting with
// ';' or '#' are skipped. A line starting with '[' opens a client's section; every other line must
// be key=value inside one.
HttpTokens HttpTokens::Read(std::string_view text) {
    HttpTokens tokens;
    int number = 0, sectionLine = 0;
    // A client without its hash or scopes is a file cut short, not a client.
    auto finish = [&] {
        if (!tokens.entries_.empty() &&
            (tokens.entries_.back().Hash.empty() || tokens.entries_.back().Scopes == 0))
            Refuse(sectionLine,
                   "the client " + tokens.entries_.back().Name + " lacks Hash or Scopes");
    };
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = Trim(text.substr(start, end - start));
        // start moves past the newline. On a last line with no newline it goes past text.size(),
        // which ends the loop.
        start = end + 1;
        ++number;
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            finish();
            // A header needs its closing bracket and a good name between the brackets; "[]" fails
            // because its name is empty.
            if (line.size() < 2 || line.back() != ']' || !GoodName(line.substr(1, line.size() - 2)))
                Refuse(number, "not a client's name in brackets");
            const std::string name(line.substr(1, line.size() - 2));
            // A duplicate name is refused, so each name stands for exactly one entry.
            for (const Entry& e : tokens.entries_)
                if (e.Name == name)
                    Refuse(number, "the client " + name + " a second time");
            // A new section starts with no scopes and no hash; finish refuses it if the next
            // header, or the end of the text, comes before both are set.
            tokens.entries_.push_back(Entry{name, 0, {}});
            sectionLine = number;
            continue;
        }
        const std::size_t equals = line.find('=');
        // A key=value line before the first header belongs to no client.
        if (tokens.entries_.empty() || equals == std::string_view::npos)
            Refuse(number, "not key=value in a client's section");
        Entry& current = tokens.entries_.back();
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string_view value = Trim(line.substr(equals + 1));
        if (key == "Hash") {
            // The hash must be exactly 64 lower-case hex digits. A key repeated within a section
            // overwrites its earlier value.
            if (value.size() != HashBytes * 2 || !IsHex(value))
                Refuse(number, "Hash is not 64 hexadecimal digits");
            current.Hash = value;
        } else if (key == "Scopes") {
            const auto scopes = ReadHttpScopes(value);
            // An empty scope list is refused just as an unknown name is.
            if (!scopes || *scopes == 0)
                Refuse(number, "Scopes is not a list of keys, read and status");
            current.Scopes = *scopes;
        } else {
            Refuse(number, "unknown key " + ShowControlBytes(key));
        }
    }
    // The last section has no header after it, so it is checked here.
    finish();
    return tokens;
}

// A missing file gives no tokens. Any other failure to open, and any parse error, throws, with the
// path put in front of the parser's message.
HttpTokens HttpTokens::Load(const std::string& path) {
    // A folder in its place would read as a file of no tokens.
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw HttpTokensError(path + ": not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return {};
        throw HttpTokensError(path + ": " + std::strerror(errno));
    }
    std::ostringstream content;
    content << in.rdbuf();
    try {
        return Read(content.str());
    } catch (const HttpTokensError& e) {
        throw HttpTokensError(path + ", " + e.what());
    }
}

// Writes Scopes before Hash; since Read accepts either order, reading Text() back gives the same
// entries.
std::string HttpTokens::Text() const {
    std::string text;
    for (const Entry& e : entries_)
        text += "[" + e.Name + "]\nScopes=" + HttpScopesText(e.Scopes) + "\nHash=" + e.Hash + "\n";
    return text;
}

// Writes a temporary file beside the target, sets its mode and owner, syncs it, and only then
// renames it over the target, so a reader sees either the old file or the whole new one. Any
// failure removes the temporary file and throws with the reason.
void HttpTokens::Save(const std::string& path) const {
    const auto fail = [&](const std::string& why) {
        throw HttpTokensError("Unable to write to " + path + ": " + why);
    };
    struct stat old {};
    // lstat is used rather than stat, so a symbolic link at the path is seen as a link and refused
    // instead of followed.
    const bool existed = ::lstat(path.c_str(), &old) == 0;
    if (existed && !S_ISREG(old.st_mode))
        fail("it is not a regular file (a link?); it is left as it is");
    const std::size_t slash = path.rfind('/');
    // The folder keeps its trailing slash, so "dir/HttpTokens.ini" gives "dir/"; a bare file name
    // gives ".".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat home {};
    // The folder's owner and group, read here, are what the temporary file is given when the
    // process runs as root.
    if (::stat(folder.c_str(), &home) != 0)
        fail(std::strerror(errno));

    // mkstemp's O_EXCL: a name that is there, a planted link included, is
    // never opened, let alone written through.
    std::string temporary = path + ".new-XXXXXX";
    // mkostemp replaces the six X's with a unique suffix and creates the file with mode 0600.
    // O_CLOEXEC keeps the descriptor out of any program executed later.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        fail(std::strerror(errno));
    bool written = false;
    std::string why;
    {
        const std::string text = Text();
        std::size_t done = 0;
        // Loops until every byte is written, retrying on EINTR. A write that returns 0 is taken as
        // a failure, so the loop cannot spin on it.
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                why = n < 0 ? std::strerror(errno) : "the disk took nothing";
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // The mask 07777 keeps the old file's permission, setuid, setgid and sticky bits and drops
        // its type bits; a new file gets 0600.
        const mode_t mode = existed ? (old.st_mode & 07777) : 0600;
        if (!why.empty())
            written = false;
        else if (::fchmod(fd, mode) != 0)
            why = std::string("chmod: ") + std::strerror(errno);
        // Only root can give a file away; anyone else's file stays theirs.
        else if (::geteuid() == 0 && ::fchown(fd, home.st_uid, home.st_gid) != 0)
            why = std::string("chown: ") + std::strerror(errno);
        else if (::fsync(fd) != 0)
            why = std::strerror(errno);
        else
            written = true;
    }
    ::close(fd);
    // rename replaces the target in one step. When the writing succeeded but rename failed, the
    // reason given is rename's errno. In either case the temporary file is unlinked.
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        if (written)
            why = std::strerror(errno);
        ::unlink(temporary.c_str());
        fail(why);
    }
}

// Checks that the name is good and free, then draws 32 random bytes. The token is "kv_" followed
// by their 64 hex digits, 67 characters in all. Only its hash is stored, and the random buffer is
// wiped before returning.
std::string HttpTokens::Add(const std::string& name, unsigned scopes) {
    if (!GoodName(name))
        throw HttpTokensError("a client's name is 1 to 64 letters, digits, '-', '_' or '.'");
    for (const Entry& e : entries_)
        if (e.Name == name)
            throw HttpTokensError("the client " + name + " has a token already");
    // sodium_init may be called more than once; it returns a negative value only on failure, and
    // it must have succeeded before randombytes_buf is used.
    if (sodium_init() < 0)
        throw HttpTokensError("libsodium does not start");
    unsigned char random[TokenBytes];
    randombytes_buf(random, sizeof random);
    const std::string token = "kv_" + ToHex(random, sizeof random);
    sodium_memzero(random, sizeof random);
    entries_.push_back(Entry{name, scopes, Hash(token)});
    return token;
}

// Changes only the set in memory; the file changes only through Save.
bool HttpTokens::Remove(const std::string& name) {
    return std::erase_if(entries_, [&](const Entry& e) { return e.Name == name; }) > 0;
}

// Hashes the presented token once, then decodes each stored hash back to bytes and compares the
// two. found keeps the first match only, while the loop still runs to the last entry.
const HttpTokens::Entry* HttpTokens::Find(std::string_view token) const {
    unsigned char presented[HashBytes];
    crypto_generichash(presented, sizeof presented,
                       reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                       0);
    const Entry* found = nullptr;
    for (const Entry& e : entries_) {
        unsigned char kept[HashBytes] = {};
        sodium_hex2bin(kept, sizeof kept, e.Hash.data(), e.Hash.size(), nullptr, nullptr, nullptr);
        // No early way out: every entry costs the same.
        const bool same = sodium_memcmp(kept, presented, sizeof kept) == 0;
        if (same && !found)
            found = &e;
    }
    return found;
}

// timespec has no operator==, so the seconds and the nanoseconds are compared one by one.
bool HttpTokenFile::Stamp::operator==(const Stamp& o) const {
    const auto same = [](const std::timespec& a, const std::timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return Exists == o.Exists && Inode == o.Inode && Size == o.Size && Owner == o.Owner &&
           Group == o.Group && Mode == o.Mode && same(Modified, o.Modified) &&
           same(Changed, o.Changed);
}

// A path that stat cannot reach gives the default stamp, with Exists false, so a file that
// disappears, or comes back, also counts as a change.
HttpTokenFile::Stamp HttpTokenFile::StampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    // The change time too: a chown or chmod alone may make the file read.
    return {true,
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            st.st_uid,
            st.st_gid,
            st.st_mode,
            st.st_mtim,
            st.st_ctim};
}

// The lock is taken because Reload expects it held. The stamp is taken before the first read, so a
// change made during that read shows as a different stamp at the next Find.
HttpTokenFile::HttpTokenFile(std::string path, Report report)
    : path_(std::move(path)), report_(std::move(report)) {
    std::lock_guard lock(mutex_);
    stamp_ = StampOf(path_);
    Reload();
}

// A missing file loads as an empty set and is reported as holding no token. A file that fails to
// open or parse clears tokens_, which Find turns into Unreadable.
void HttpTokenFile::Reload() {
    std::string line;
    try {
        tokens_ = HttpTokens::Load(path_);
        const std::size_t count = tokens_->Entries().size();
        line = count == 0 ? "token file " + path_ + " holds no token: every request is refused"
                          : "token file " + path_ + " read: " + std::to_string(count) +
                                (count == 1 ? " client" : " clients");
    } catch (const HttpTokensError& e) {
        tokens_.reset();
        line = std::string("token file does not read, every request is answered 503: ") + e.what();
    }
    if (report_)
        report_(line);
}

// Each lookup stats the file and reloads it if any field of the stamp changed. The result is
// Unreadable when no set is loaded, Found when the token matches, and neither for an unknown
// token. The name and scopes are copied out while the lock is still held, because a later reload
// replaces the entry the pointer refers to.
HttpTokenFile::Lookup HttpTokenFile::Find(std::string_view token) {
    std::lock_guard lock(mutex_);
    if (const Stamp now = StampOf(path_); !(now == stamp_)) {
        stamp_ = now;
        Reload();
    }
    if (!tokens_)
        return {std::nullopt, true};
    if (const HttpTokens::Entry* e = tokens_->Find(token))
        return {Client{e->Name, e->Scopes}, false};
    return {};
}

} // namespace keyvane
