#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane {

class PeerAddress;

// Which peers the server serves: a comma-separated list of IPv4 addresses
// ("192.168.1.20") and CIDR ranges ("192.168.1.0/24"), or "*" alone for
// every address. A list with no entry at all serves everyone too, unless
// its server takes that for this computer alone (the XML port). An entry
// that does not read allows nobody, so a mistyped list never opens the
// server to all.
class ClientFilter {
  public:
    // `invalid` gets the entries that did not read, as written.
    static ClientFilter Parse(std::string_view list, std::vector<std::string>* invalid = nullptr);

    // An empty list or "*".
    bool AllowsEveryone() const { return everyone_; }
    // "*": every address, asked for in so many words.
    bool NamesEveryone() const { return star_; }
    // No entry at all.
    bool IsEmpty() const { return everyone_ && !star_; }
    // Host byte order.
    bool Allows(std::uint32_t address) const;
    // A dotted IPv4 address; anything else is refused unless everyone is served.
    bool Allows(std::string_view address) const;
    // An IPv4 peer by the list; an IPv6 one only when everyone is served.
    bool Allows(const PeerAddress& peer) const;

    // The filter in force, for the start-up line: "any address", "no
    // address" (only entries that did not read), or the ranges as
    // "127.0.0.2/32, 192.168.1.0/24".
    std::string Describe() const;

    // Strict dotted quad: four decimal parts 0 to 255 without leading zeros.
    static std::optional<std::uint32_t> ParseAddress(std::string_view text);

  private:
    struct Range {
        std::uint32_t Network;
        std::uint32_t Mask;
    };
    bool everyone_ = true;
    bool star_ = false;
    std::vector<Range> ranges_;
};

} // namespace keyvane
