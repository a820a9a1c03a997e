#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

// A token file that does not read; the message names the line.
class HttpTokensError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a token lets its client do.
enum HttpScope : unsigned {
    ScopeKeys = 1,   // issue, erase, end a stay
    ScopeRead = 2,   // read a card
    ScopeStatus = 4, // status, metrics, the status page
};

// "keys,read" as scopes; nullopt for a name that is none.
std::optional<unsigned> ReadHttpScopes(std::string_view text);
std::string HttpScopesText(unsigned scopes);

// The clients' tokens, as HttpTokens.ini keeps them: a section per client
// named after it, with Scopes= and Hash=, the token's hash in hexadecimal.
// The tokens themselves are never kept.
class HttpTokens {
  public:
    struct Entry {
        std::string Name;
        unsigned Scopes = 0;
        std::string Hash; // 64 hexadecimal digits
    };

    // Throws HttpTokensError naming the line that does not read.
    static HttpTokens Read(std::string_view text);
    // The file; a missing one holds no tokens.
    static HttpTokens Load(const std::string& path);
    std::string Text() const;
    // Through a new file of a fresh name (never through a link planted in
    // the folder) renamed over the old one. The file keeps the mode it had
    // (readable by its owner only when new); written by root, it belongs to
    // the folder's owner, so that root's `token add` in the service's home
    // leaves a file the service reads. A `path` that is there and is not a
    // regular file (a link) is refused, nothing written.
    void Save(const std::string& path) const;

    // A new client: its token, to be shown once. Throws HttpTokensError for
    // a name that is taken or cannot stand as a section.
    std::string Add(const std::string& name, unsigned scopes);
    bool Remove(const std::string& name);
    const std::vector<Entry>& Entries() const { return entries_; }

    // The client whose token this is. Every entry is compared, in time
    // that does not depend on which matches or how much of one does.
    const Entry* Find(std::string_view token) const;

    static std::string Hash(std::string_view token);

  private:
    std::vector<Entry> entries_;
};

// The token file as the server uses it: read again when it changes on
// disk (its content, its owner or its mode), so that `token add`, `token
// remove` and a chown take effect at once. A file that does not read lets
// nobody in until it reads again; it never stops the server. Each reading
// is told once to `report` (a file that does not read and why, one that
// holds no token, or how many it holds).
class HttpTokenFile {
  public:
    using Report = std::function<void(const std::string&)>;
    explicit HttpTokenFile(std::string path, Report report = {});

    struct Client {
        std::string Name;
        unsigned Scopes = 0;
    };
    struct Lookup {
        std::optional<Client> Found; // the client of the token
        bool Unreadable = false;     // the file does not read: nobody is let in
    };
    Lookup Find(std::string_view token);

  private:
    struct Stamp {
        bool Exists = false;
        std::uint64_t Inode = 0, Size = 0;
        std::uint32_t Owner = 0, Group = 0, Mode = 0;
        std::timespec Modified{}, Changed{};
        bool operator==(const Stamp& o) const;
    };
    static Stamp StampOf(const std::string& path);
    // mutex_ held.
    void Reload();

    const std::string path_;
    const Report report_;
    std::mutex mutex_;
    Stamp stamp_;
    std::optional<HttpTokens> tokens_; // empty while the file does not read
};

} // namespace keyvane
