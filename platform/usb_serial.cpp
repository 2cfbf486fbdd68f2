#include "platform/usb_serial.h"

#include <cstddef>
#include <cstdint>

namespace zelmor::platform {

namespace {

// A string descriptor holds 126 UTF-16 code units after its two header bytes.
constexpr size_t kMaxSerialCharacters = 126;

// C0 controls, DEL and C1 controls.
bool IsControl(uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The code point that starts at text[at] and its length in bytes; length 0 where the
// bytes are no UTF-8 (overlong forms and surrogates included).
struct Decoded {
    uint32_t c = 0;
    size_t length = 0;
};
Decoded DecodeAt(std::string_view text, size_t at) {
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
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
    return {c, length};
}

}  // namespace

std::string UsbSerialNumber(std::string_view text) {
    size_t characters = 0;
    for (size_t at = 0; at < text.size(); ++characters) {
        const Decoded decoded = DecodeAt(text, at);
        if (decoded.length == 0 || IsControl(decoded.c)) return {};
        at += decoded.length;
    }
    if (characters == 0 || characters > kMaxSerialCharacters) return {};
    return std::string(text);
}

}  // namespace zelmor::platform
