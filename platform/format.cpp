/*
 * Formats text by measuring it first and printing it second, and parses decimal numbers that must
 * fill their whole text.
 */
#include "platform/format.h"

#include <charconv>
#include <cstdio>

namespace zelmor::platform {

std::string FormatV(const char* format, va_list args) {
    va_list copy;
    // Measuring uses up a va_list, so it works on a copy and leaves args for the printing pass.
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed <= 0) return {};
    std::string out(static_cast<size_t>(needed), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = FormatV(format, args);
    va_end(args);
    return out;
}

std::optional<unsigned long> ParseDecimal(std::string_view text, unsigned long maximum) {
    unsigned long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // "12a" fails because parsing stops before the end; overflow arrives as an error.
    if (text.empty() || error != std::errc() || stop != end || value > maximum) {
        return std::nullopt;
    }
    return value;
}

}  // namespace zelmor::platform
