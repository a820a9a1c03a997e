/*
 * Gathers one request from successive chunks up to the first zero byte; the returned count tells
 * the caller where the request ended in the last chunk.
 */
#include "xml/RequestFramer.h"

#include <cstring>

namespace keyvane {

std::size_t RequestFramer::Feed(std::string_view chunk) {
    if (state_ != State::NeedMore)
        return 0;
    const void* zero = std::memchr(chunk.data(), 0, chunk.size());
    const std::size_t take =
        zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - chunk.data())
             : chunk.size();
    // Only bytes before the zero byte count: with 16380 held, 4 bytes then a zero completes, while
    // 5 bytes refuses.
    if (buffer_.size() + take > MaxRequestBytes) {
        state_ = State::TooLong;
        return 0;
    }
    buffer_.append(chunk.data(), take);
    if (zero) {
        state_ = State::Complete;
        // The zero byte is consumed but not stored.
        return take + 1;
    }
    return take;
}

} // namespace keyvane
