/*
 * Converts text to and from a form with no zero bytes by escaping in both directions, and
 * round-trips it exactly.
 */
#include "records/shared/StoredText.h"

namespace keyvane {
namespace {

constexpr std::string_view Zero = "&#0;";
constexpr std::string_view Ampersand = "&#38;";

// Whether `text` begins with "#38;" repeated (perhaps never), then "#0;".
bool ReferenceToZeroFollows(std::string_view text) {
    while (text.starts_with("#38;"))
        text.remove_prefix(4);
    return text.starts_with("#0;");
}

} // namespace

std::string ToStoredText(std::string_view text) {
    // Text with no zero byte and no "&" is returned unchanged without a scan.
    if (text.find_first_of(std::string_view("\0&", 2)) == std::string_view::npos)
        return std::string(text);
    std::string stored;
    stored.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0')
            stored += Zero;
        else if (text[i] == '&' && ReferenceToZeroFollows(text.substr(i + 1)))
            stored += Ampersand;
        else
            stored += text[i];
    }
    return stored;
}

std::string FromStoredText(std::string_view stored) {
    if (stored.find('&') == std::string_view::npos)
        return std::string(stored);
    std::string text;
    text.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size();) {
        const std::string_view rest = stored.substr(i);
        if (rest.starts_with(Zero)) {
            text += '\0';
            i += Zero.size();
        } else if (rest.starts_with(Ampersand) &&
                   ReferenceToZeroFollows(rest.substr(Ampersand.size()))) {
            text += '&';
            i += Ampersand.size();
        } else {
            text += stored[i++];
        }
    }
    return text;
}

} // namespace keyvane
