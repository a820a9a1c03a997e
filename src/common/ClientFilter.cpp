/*
 * Parses and applies an IPv4 allow-list. Parse splits the text at commas into network and mask
 * pairs and passes unreadable entries back; the Allows overloads test an address against those
 * pairs. everyone_ starts true and the first non-empty entry clears it, whether it reads or not.
 * So a blank list serves all, while a list of only bad entries serves none.
 */
#include "common/ClientFilter.h"

#include "common/PeerAddress.h"
#include "common/TextConvert.h"

#include <charconv>

namespace keyvane {
namespace {

std::optional<int> ParseSmallDecimal(std::string_view text, int max) {
    // No leading zero, which some readers take for octal; from_chars takes
    // no sign for an unsigned value.
    if (text.size() > 1 && text[0] == '0')
        return std::nullopt;
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Empty text, a sign, trailing characters and values past `max` fail here: "", "-1", "8x", and
    // "256" with max 255 all give nullopt.
    if (error != std::errc() || stop != end || value > static_cast<unsigned>(max))
        return std::nullopt;
    return static_cast<int>(value);
}

} // namespace

std::optional<std::uint32_t> ClientFilter::ParseAddress(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        // Parts 0 to 2 need a dot after them and the last part must have none, so "1.2.3" and
        // "1.2.3.4.5" both fail.
        if ((part < 3) == (dot == std::string_view::npos))
            return std::nullopt;
        const auto value = ParseSmallDecimal(text.substr(0, dot), 255);
        if (!value)
            return std::nullopt;
        address = (address << 8) | static_cast<std::uint32_t>(*value);
        text = part < 3 ? text.substr(dot + 1) : std::string_view();
    }
    return address;
}

ClientFilter ClientFilter::Parse(std::string_view list, std::vector<std::string>* invalid) {
    ClientFilter filter;
    if (Trim(list) == "*") {
        filter.star_ = true;
        return filter;
    }
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view entry = Trim(list.substr(0, comma));
        if (!entry.empty()) {
            filter.everyone_ = false;
            const std::size_t slash = entry.find('/');
            const auto address = ParseAddress(entry.substr(0, slash));
            std::optional<int> bits = 32;
            if (slash != std::string_view::npos)
                bits = ParseSmallDecimal(entry.substr(slash + 1), 32);
            if (address && bits) {
                const std::uint32_t mask = *bits == 0 ? 0 : ~std::uint32_t{0} << (32 - *bits);
                filter.ranges_.push_back({*address & mask, mask});
            } else if (invalid) {
                invalid->emplace_back(entry);
            }
        }
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return filter;
}

std::string ClientFilter::Describe() const {
    if (everyone_)
        return "any address";
    if (ranges_.empty())
        return "no address";
    std::string text;
    for (const Range& r : ranges_) {
        if (!text.empty())
            text += ", ";
        for (int shift = 24; shift >= 0; shift -= 8)
            text += std::to_string((r.Network >> shift) & 0xFF) + (shift > 0 ? "." : "");
        int bits = 0;
        // Masks are contiguous from the top, so shifting left until zero counts their bits:
        // 0xFFFFFF00 gives 24.
        for (std::uint32_t m = r.Mask; m != 0; m <<= 1)
            ++bits;
        text += "/" + std::to_string(bits);
    }
    return text;
}

bool ClientFilter::Allows(std::uint32_t address) const {
    if (everyone_)
        return true;
    for (const Range& r : ranges_)
        if ((address & r.Mask) == r.Network)
            return true;
    return false;
}

bool ClientFilter::Allows(const PeerAddress& peer) const {
    if (everyone_)
        return true;
    const auto v4 = peer.Ipv4();
    return v4 && Allows(*v4);
}

bool ClientFilter::Allows(std::string_view address) const {
    if (everyone_)
        return true;
    const auto parsed = ParseAddress(address);
    return parsed && Allows(*parsed);
}

} // namespace keyvane
