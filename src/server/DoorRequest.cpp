/*
 * Parses one XML request from the desk with pugixml, with DOCTYPE handling off, and throws
 * RequestError when the XML does not parse or has no root. Callers then read the root's type
 * attribute and its element children by position, not by name. ReadCopyFlag turns the Copy field's
 * text into a flag.
 */
#include "server/DoorRequest.h"

#include "common/TextConvert.h"

#include <pugixml.hpp>

#include <cctype>
#include <charconv>
#include <strings.h>

namespace keyvane {

// `root` is a handle into `doc`, so both live and go together in this one object.
struct DoorRequest::Impl {
    pugi::xml_document doc;
    pugi::xml_node root;
};

namespace {

// Only element children count; text, comments and processing instructions between them are
// skipped. A negative or too-large position gives a null node.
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

// For example, "1.5e3", ".5" and "5." pass, while "", "e3", "1e" and "1.2x" fail. Each of these is
// traced through the digit and exponent counts.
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

} // namespace

DoorRequest::DoorRequest(std::string_view text) : impl_(std::make_unique<Impl>()) {
    // parse_default has no DTD entity expansion at all: a DOCTYPE is skipped,
    // custom entities stay as written and nothing outside the text is read.
    const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
    const pugi::xml_parse_result result =
        impl_->doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!result)
        throw RequestError(std::string("XML: ") + result.description());
    impl_->root = impl_->doc.document_element();
    if (!impl_->root)
        throw RequestError("XML: no root element");
}

DoorRequest::~DoorRequest() = default;

// The attribute name matches in any case, so TYPE works too. The value is trimmed, and a root with
// no such attribute gives an empty kind.
std::string DoorRequest::Kind() const {
    for (pugi::xml_attribute a = impl_->root.first_attribute(); a; a = a.next_attribute())
        if (strcasecmp(a.name(), "type") == 0)
            return std::string(Trim(a.value()));
    return {};
}

bool DoorRequest::HasChild(int position) const {
    return static_cast<bool>(ChildElement(impl_->root, position));
}

std::string DoorRequest::ChildText(int position) const {
    const pugi::xml_node child = ChildElement(impl_->root, position);
    if (!child)
        throw RequestError("request has no child at position " + std::to_string(position));
    return child.text().get();
}

// An integer that TryStrToInt accepts is true when it is non-zero. Then a decimal number is true
// when it is non-zero, so "0.0" is false and "2.5" is true. Then only "true", in any case, is
// true; "yes" or an empty string is false.
bool ReadCopyFlag(std::string_view text) {
    if (auto v = TryStrToInt(text))
        return *v != 0;
    if (IsDecimalNumber(text)) {
        // from_chars never consults the locale, which the desktop program sets.
        double value = 0;
        // from_chars does not accept a leading '+', so it is skipped. text is never empty here,
        // because IsDecimalNumber rejects empty text.
        const char* first = text.data() + (text.front() == '+' ? 1 : 0);
        std::from_chars(first, text.data() + text.size(), value);
        return value != 0.0;
    }
    return strcasecmp(std::string(text).c_str(), "true") == 0;
}

} // namespace keyvane
