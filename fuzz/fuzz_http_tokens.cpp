// Any bytes as HttpTokens.ini: the reader never fails but with its own
// error, and a file it takes is written back to one that reads the same.
#include "http/HttpTokens.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace keyvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const HttpTokens tokens = HttpTokens::Read(text);
        const HttpTokens again = HttpTokens::Read(tokens.Text());
        if (again.Entries().size() != tokens.Entries().size())
            std::abort();
        for (std::size_t i = 0; i < tokens.Entries().size(); ++i) {
            const auto& a = tokens.Entries()[i];
            const auto& b = again.Entries()[i];
            if (a.Name != b.Name || a.Scopes != b.Scopes || a.Hash != b.Hash || a.Scopes == 0)
                std::abort();
        }
        // No token is the empty one's.
        if (tokens.Find("") && tokens.Find("")->Hash != HttpTokens::Hash(""))
            std::abort();
    } catch (const HttpTokensError&) {
    }
    return 0;
}
