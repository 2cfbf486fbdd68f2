// printf-style formatting into a std::string (the program's texts are printf formats
// and are kept exactly as they are written), and the reading of decimal numbers.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

namespace zelmor::platform {

[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...);
[[gnu::format(printf, 1, 0)]] std::string FormatV(const char* format, va_list args);

// The number that `text` writes in decimal digits alone (no sign, space or other
// character), when it is at most `maximum`.
std::optional<unsigned long> ParseDecimal(std::string_view text, unsigned long maximum);

}  // namespace zelmor::platform
