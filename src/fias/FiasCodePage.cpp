#include "fias/FiasCodePage.h"

#include "common/Utf8.h"

#include <cerrno>
#include <iconv.h>
#include <strings.h>

namespace keyvane {
namespace {

bool IsUtf8Name(std::string_view name) {
    return strcasecmp(std::string(name).c_str(), "UTF-8") == 0 ||
           strcasecmp(std::string(name).c_str(), "UTF8") == 0;
}

// Length of the UTF-8 sequence that starts with `lead`, by its lead byte
// only; 1 for a byte that cannot lead.
std::size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    if (lead >= 0xE0)
        return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2)
        return 2;
    return 1;
}

// Printable ASCII and the frame bytes, which must pass through unchanged.
std::string AsciiProbe() {
    std::string probe = "\x02\x03";
    for (char c = 0x20; c < 0x7F; ++c)
        probe += c;
    return probe;
}

} // namespace

// One iconv descriptor, closed with the object.
struct FiasCodePage::Converter {
    iconv_t Handle = reinterpret_cast<iconv_t>(-1);

    Converter(const std::string& to, const std::string& from) {
        Handle = ::iconv_open(to.c_str(), from.c_str());
    }
    ~Converter() {
        if (Ok())
            ::iconv_close(Handle);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool Ok() const { return Handle != reinterpret_cast<iconv_t>(-1); }

    std::optional<std::string> Convert(std::string_view input) {
        ::iconv(Handle, nullptr, nullptr, nullptr, nullptr); // back to the initial state
        std::string output;
        char buffer[1024];
        char* in = const_cast<char*>(input.data());
        std::size_t inLeft = input.size();
        // The last round (a null input) writes what a stateful code page
        // needs to return to its initial state.
        for (bool flush = false;;) {
            char* out = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t r = flush ? ::iconv(Handle, nullptr, nullptr, &out, &outLeft)
                                        : ::iconv(Handle, &in, &inLeft, &out, &outLeft);
            output.append(buffer, static_cast<std::size_t>(out - buffer));
            if (r == static_cast<std::size_t>(-1)) {
                if (errno == E2BIG)
                    continue;
                return std::nullopt; // EILSEQ or EINVAL: a byte that does not convert, or a cut one
            }
            // glibc counts characters it replaced instead of failing; none may be.
            if (r != 0)
                return std::nullopt;
            if (flush)
                return output;
            flush = true;
        }
    }
};

FiasCodePage::FiasCodePage(std::string name) : name_(std::move(name)) {
    // "//IGNORE" and "//TRANSLIT" would let iconv drop or guess characters.
    if (name_.empty() || name_.find('/') != std::string::npos)
        throw FiasCodePageError("'" + name_ + "' is not a code page name");
    utf8_ = IsUtf8Name(name_);
    if (utf8_)
        return;
    in_ = std::make_unique<Converter>("UTF-8", name_);
    out_ = std::make_unique<Converter>(name_, "UTF-8");
    if (!in_->Ok() || !out_->Ok())
        throw FiasCodePageError("iconv knows no code page '" + name_ + "'");
    const std::string probe = AsciiProbe();
    if (ToUtf8(probe) != probe || FromUtf8(probe) != probe)
        throw FiasCodePageError(
            "the code page '" + name_ +
            "' does not keep ASCII as it is, so records cannot be framed in it");
}

FiasCodePage::~FiasCodePage() = default;

std::optional<std::string> FiasCodePage::ToUtf8(std::string_view bytes) const {
    if (utf8_) {
        if (!IsValidUtf8(bytes))
            return std::nullopt;
        return std::string(bytes);
    }
    const std::lock_guard lock(mutex_);
    return in_->Convert(bytes);
}

std::optional<std::string> FiasCodePage::FromUtf8(std::string_view utf8) const {
    if (!IsValidUtf8(utf8))
        return std::nullopt;
    if (utf8_)
        return std::string(utf8);
    const std::lock_guard lock(mutex_);
    return out_->Convert(utf8);
}

bool FiasCodePage::CanHold(std::string_view utf8) const {
    return FromUtf8(utf8).has_value();
}

std::string FiasCodePage::Representable(std::string_view utf8) const {
    if (CanHold(utf8))
        return std::string(utf8);
    std::string shown;
    while (!utf8.empty()) {
        std::size_t n = std::min(SequenceLength(static_cast<unsigned char>(utf8[0])), utf8.size());
        const std::string_view character = utf8.substr(0, n);
        if (CanHold(character)) {
            shown += character;
        } else {
            shown += '?';
            if (!IsValidUtf8(character))
                n = 1; // a broken sequence: go on from its next byte
        }
        utf8.remove_prefix(n);
    }
    return shown;
}

std::string AsciiOnly(std::string_view bytes) {
    std::string ascii(bytes);
    for (char& c : ascii)
        if (static_cast<unsigned char>(c) >= 0x80)
            c = '?';
    return ascii;
}

} // namespace keyvane
