/*
 * Parses one request with pugixml, with DOCTYPE and escape processing turned off, so every value
 * keeps its references as written until Kind or ChildText decodes them through ResolveReferences.
 * Children of the root are found by ChildElement, counting elements only. CDATA text skips
 * decoding. ReadCopyFlag reads a flag as an integer, then as a decimal number, then as the word
 * true.
 */
#include "xml/DoorRequest.h"

#include "common/TextConvert.h"

#include <pugixml.hpp>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <strings.h>

namespace keyvane {

struct DoorRequest::Impl {
    pugi::xml_document doc;
    pugi::xml_node root;
};

namespace {

// A negative position gives the null node. Text and other non-element nodes are skipped, so in
// "<r> x <a/><b/></r>" position 1 is b.
pugi::xml_node ChildElement(pugi::xml_node root, int position) {
    if (position < 0)
        return {};
    int index = 0;
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        if (index++ == position)
            return child;
    }
    return {};
}

// At least one digit must appear before or after the point, so ".5" and "5." pass while "." and
// "+" fail. An exponent needs its own digits: "1e" fails, "1e+3" passes. Nothing may trail.
bool IsDecimalNumber(std::string_view text) {
    // A plain decimal number with an optional fraction and exponent.
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i, ++digits;
    }
    if (digits == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t expDigits = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i, ++expDigits;
        if (expDigits == 0)
            return false;
    }
    return i == text.size();
}

// Encodes one code point as 1 to 4 UTF-8 bytes; e.g. 0xE9 becomes 0xC3 0xA9. Code 0 becomes a
// single zero byte, which std::string keeps.
void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The character a reference between "&" and ";" stands for.
std::optional<std::uint32_t> ReferencedCharacter(std::string_view name) {
    if (name == "lt")
        return '<';
    if (name == "gt")
        return '>';
    if (name == "amp")
        return '&';
    if (name == "apos")
        return '\'';
    if (name == "quot")
        return '"';
    if (name.size() < 2 || name[0] != '#')
        return std::nullopt;
    // Only a lowercase x marks hex: "&#x41;" gives 'A', while "&#X41;" fails to read and is kept
    // as written.
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    std::uint32_t code = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    // Rejects "&#;" and "&#x;", digits that overflow or trail other characters, values beyond
    // U+10FFFF and surrogates.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return std::nullopt;
    return code;
}

// References are resolved here, not by the XML reader, whose strings end at
// the first zero character: a "&#0;" inside a room code must stay in the
// text for the card's guards to see, not cut the code short.
std::string ResolveReferences(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    while (!raw.empty()) {
        const std::size_t amp = raw.find('&');
        out.append(raw.substr(0, amp));
        if (amp == std::string_view::npos)
            break;
        raw.remove_prefix(amp);
        // The name runs to the first ';' after the '&'. In "a&b;c" the name "b" is unknown, so the
        // '&' is kept and "b;c" follows as text.
        const std::size_t semi = raw.find(';');
        if (semi != std::string_view::npos)
            if (const auto code = ReferencedCharacter(raw.substr(1, semi - 1))) {
                AppendUtf8(out, *code);
                raw.remove_prefix(semi + 1);
                continue;
            }
        out += '&'; // not a reference: kept as written
        raw.remove_prefix(1);
    }
    return out;
}

} // namespace

DoorRequest::DoorRequest(std::string_view text) : impl_(std::make_unique<Impl>()) {
    // No DTD entity expansion at all: a DOCTYPE is skipped, custom entities
    // stay as written and nothing outside the text is read. References are
    // resolved when a value is taken.
    const unsigned options = pugi::parse_default & ~pugi::parse_doctype & ~pugi::parse_escapes;
    const pugi::xml_parse_result result =
        impl_->doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!result)
        throw RequestError(std::string("XML: ") + result.description());
    // The document element is the first top-level element.
    impl_->root = impl_->doc.document_element();
    if (!impl_->root)
        throw RequestError("XML: no root element");
}

DoorRequest::~DoorRequest() = default;

// The first attribute named type in any letter case wins; later ones are ignored.
std::string DoorRequest::Kind() const {
    for (pugi::xml_attribute a = impl_->root.first_attribute(); a; a = a.next_attribute())
        if (strcasecmp(a.name(), "type") == 0)
            return std::string(Trim(ResolveReferences(a.value())));
    return {};
}

bool DoorRequest::HasChild(int position) const {
    return static_cast<bool>(ChildElement(impl_->root, position));
}

std::string DoorRequest::ChildText(int position) const {
    const pugi::xml_node child = ChildElement(impl_->root, position);
    if (!child)
        throw RequestError("request has no child at position " + std::to_string(position));
    // An element with no text or CDATA child yields an empty string.
    const pugi::xml_node text = child.text().data();
    if (text.type() == pugi::node_cdata)
        return text.value(); // taken as written
    return ResolveReferences(text.value());
}

bool ReadCopyFlag(std::string_view text) {
    if (auto v = TryStrToInt(text))
        return *v != 0;
    if (IsDecimalNumber(text)) {
        // from_chars never consults the locale, which the desktop program sets.
        double value = 0;
        // std::from_chars for double does not accept a leading '+', so it is skipped. The text is
        // not empty here, since IsDecimalNumber needed a digit.
        const char* first = text.data() + (text.front() == '+' ? 1 : 0);
        std::from_chars(first, text.data() + text.size(), value);
        // "0.0" and "-0e5" read as false, "0.5" as true.
        return value != 0.0;
    }
    // Copied to a std::string because strcasecmp needs a terminated string; the empty text fails
    // the comparison and is false.
    return strcasecmp(std::string(text).c_str(), "true") == 0;
}

} // namespace keyvane
