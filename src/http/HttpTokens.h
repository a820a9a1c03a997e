#pragma once

#include <cstdint>
#include <ctime>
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
    // Through a new file renamed over the old one, readable by its owner only.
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
// disk, so that `token add` and `token remove` take effect at once. A file
// that stops reading lets nobody in until it reads again.
class HttpTokenFile {
  public:
    // Throws HttpTokensError when the file is there and does not read.
    explicit HttpTokenFile(std::string path);

    struct Client {
        std::string Name;
        unsigned Scopes = 0;
    };
    // The client of `token`; nullopt when there is none. `problem` gets a
    // line when the file changed and no longer reads.
    std::optional<Client> Find(std::string_view token, std::string* problem = nullptr);

  private:
    struct Stamp {
        bool Exists = false;
        std::uint64_t Inode = 0, Size = 0;
        std::timespec Modified{};
        bool operator==(const Stamp& o) const;
    };
    static Stamp StampOf(const std::string& path);

    const std::string path_;
    std::mutex mutex_;
    Stamp stamp_;
    std::optional<HttpTokens> tokens_; // empty while the file does not read
};

} // namespace keyvane
