// libFuzzer target: any byte string fed to the Intel HEX reader must neither read past the text
// nor write past the image, and a successful parse must leave a consistent range; the
// reader of the filled range only must give the same outcome, range and bytes of it.
#include "firmware/hex_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace {
uint8_t g_image[zelmor::HEX_IMAGE_SIZE];
uint8_t g_range[zelmor::HEX_IMAGE_SIZE];
}  // namespace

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

    uint32_t rangeStart = 0;
    uint32_t rangeEnd = 0;
    const zelmor::HexParseOutcome range =
        zelmor::ParseHexRange(std::span<const char>(reinterpret_cast<const char*>(data), size),
                              g_range, rangeStart, rangeEnd);
    if (range.error != outcome.error || range.address != outcome.address ||
        range.expected != outcome.expected || range.found != outcome.found || rangeStart != start ||
        rangeEnd != end ||
        (start < end && std::memcmp(g_range + start, g_image + start, end - start) != 0)) {
        __builtin_trap();
    }
    return 0;
}
