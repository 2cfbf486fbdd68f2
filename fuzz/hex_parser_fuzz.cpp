// libFuzzer target: any byte string fed to the Intel HEX reader must neither read past the text
// nor write past the image, and a successful parse must leave a consistent range.
#include "firmware/hex_parser.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace {
uint8_t g_image[zelmor::HEX_IMAGE_SIZE];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t start = 0;
    uint32_t end = 0;
    const zelmor::HexParseOutcome outcome = zelmor::ParseHexText(
        std::span<const char>(reinterpret_cast<const char*>(data), size), g_image, start, end);

    // The range is the inverted empty one, or a real range inside the image.
    const bool empty = start == zelmor::HEX_IMAGE_SIZE && end == 0;
    if (!empty && (start > end || end > zelmor::HEX_IMAGE_SIZE)) {
        __builtin_trap();
    }
    if (outcome.error == zelmor::HexError::Checksum &&
        (outcome.expected > 0xFF || outcome.found > 0xFF || outcome.expected == outcome.found)) {
        __builtin_trap();
    }
    if (outcome.error != zelmor::HexError::Checksum &&
        (outcome.address != 0 || outcome.expected != 0 || outcome.found != 0)) {
        __builtin_trap();
    }
    return 0;
}
