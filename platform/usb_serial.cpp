#include "platform/usb_serial.h"

#include <cstddef>

#include "platform/utf8.h"

namespace zelmor::platform {

namespace {

// A string descriptor holds 126 UTF-16 code units after its two header bytes.
constexpr size_t kMaxSerialCharacters = 126;

}  // namespace

std::string UsbSerialNumber(std::string_view text) {
    size_t characters = 0;
    for (size_t at = 0; at < text.size(); ++characters) {
        const Utf8CodePoint decoded = DecodeUtf8At(text, at);
        if (decoded.length == 0 || IsControlCodePoint(decoded.c)) return {};
        at += decoded.length;
    }
    if (characters == 0 || characters > kMaxSerialCharacters) return {};
    return std::string(text);
}

}  // namespace zelmor::platform
