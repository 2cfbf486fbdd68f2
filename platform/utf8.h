// Reading UTF-8 one code point at a time, and the code points no text of ours shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelmor::platform {

// The code point that starts at text[at] and its length in bytes; length 0 where the
// bytes are no UTF-8 (overlong forms and surrogates included).
struct Utf8CodePoint {
    uint32_t c = 0;
    size_t length = 0;
};
Utf8CodePoint DecodeUtf8At(std::string_view text, size_t at);

// C0 controls, DEL and C1 controls.
bool IsControlCodePoint(uint32_t c);

// The controls of Unicode's own that change how a line is laid out: the line and
// paragraph separators (U+2028, U+2029) and the marks, embeddings, overrides and
// isolates of direction (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069). A name
// holding one can print as another name.
bool IsLayoutControl(uint32_t c);

}  // namespace zelmor::platform
