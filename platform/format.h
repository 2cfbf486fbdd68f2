// printf-style formatting into a std::string: the program's texts are printf formats
// and are kept exactly as they are written.
#pragma once

#include <cstdarg>
#include <string>

namespace zelmor::platform {

[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...);
[[gnu::format(printf, 1, 0)]] std::string FormatV(const char* format, va_list args);

}  // namespace zelmor::platform
