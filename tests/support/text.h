// Small helpers on texts that tests of every kind share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace zelmor::test {

// Whether `part` occurs anywhere in `text`.
inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// How many times `part` occurs in `text`, none overlapping.
inline size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The bytes as upper-case hex digits, two to a byte and nothing between ("0AFF"), as
// umockdev's descriptions write binary attributes.
inline std::string HexDigits(std::span<const uint8_t> bytes) {
    std::string out;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02X", b);
        out += digits;
    }
    return out;
}

}  // namespace zelmor::test
