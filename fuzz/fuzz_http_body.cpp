// Any bytes as the body of POST /v1/keys: the reader never fails, and what
// it takes holds what the API relies on.
#include "common/Utf8.h"
#include "http/HttpKeyBody.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

using namespace keyvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto read = ReadHttpKeyBody(body);
    if (const auto* taken = std::get_if<HttpKeyBody>(&read)) {
        if (taken->Encoder < 1)
            std::abort();
        const TDateTime first = EncodeDateTime({2000, 1, 1});
        const TDateTime last = EncodeDateTime({2100, 1, 1});
        if (taken->CheckOut < first || taken->CheckOut >= last)
            std::abort();
        if (taken->CheckIn && !(*taken->CheckIn < taken->CheckOut))
            std::abort();
        if (const auto* number = std::get_if<std::string>(&taken->Room); number && number->empty())
            std::abort();
        // Texts as the document bounds them: in characters, of valid UTF-8.
        for (const std::string* text : {&taken->Guest, &taken->RegisterId})
            if (!IsValidUtf8(*text) || Utf8Length(*text) > 200)
                std::abort();
        // What the answer gives back reads again as the same time.
        if (ReadHttpTime(HttpTimeText(taken->CheckOut)) != taken->CheckOut)
            std::abort();
    } else if (std::get<HttpFieldError>(read).Why.empty()) {
        std::abort();
    }
    return 0;
}
