/*
 * Reads one UTF-8 sequence at a byte offset and tells control code points from others; a caller
 * walks a text by adding each returned length and must stop at length 0, where it would not
 * advance.
 */
#include "platform/utf8.h"

namespace zelmor::platform {

// `at` must be below text.size(): the lead byte is read unchecked.
Utf8CodePoint DecodeUtf8At(std::string_view text, size_t at) {
    const auto lead = static_cast<uint8_t>(text[at]);
    if (lead < 0x80) return {lead, 1};
    size_t length = 0;
    uint32_t c = 0;
    uint32_t least = 0;  // the smallest code point written with this many bytes
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        c = lead & 0x1Fu;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        c = lead & 0x0Fu;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        c = lead & 0x07u;
        least = 0x10000;
    } else {
        return {};
    }
    if (text.size() - at < length) return {};
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<uint8_t>(text[at + k]);
        if ((next & 0xC0) != 0x80) return {};
        c = (c << 6) | (next & 0x3Fu);
    }
    // The bytes C0 80 give c = 0, below least = 0x80, and are refused.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
    return {c, length};
}

bool IsControlCodePoint(uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool IsLayoutControl(uint32_t c) {
    return c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace zelmor::platform
