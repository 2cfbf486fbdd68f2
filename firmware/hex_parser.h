// Reader of Intel HEX text into the in-memory firmware image.
//
// A pure function over a text buffer: no file access, no allocation, no global state. The field
// rules are this tool's own and are kept deliberately loose (see ParseHexText): digits are never
// rejected, the start character is never looked at, and an end-of-file record does not stop
// reading.
#pragma once
#include <cstdint>
#include <span>

namespace zelmor {

inline constexpr uint32_t HEX_IMAGE_SIZE = 0x40000;  // must equal FIRMWARE_IMAGE_SIZE

enum class HexError { None, InvalidFile, Checksum };

struct HexParseOutcome {
    HexError error = HexError::None;
    uint32_t address = 0;   // Checksum: the record's address (extended base included)
    uint32_t expected = 0;  // Checksum: the checksum the record's bytes call for
    uint32_t found = 0;     // Checksum: the checksum written in the file
};

// Value of `count` hexadecimal digit characters, most significant first.
//
// '0'..'9' count 0..9, 'a'..'z' count 10..35, and every other character (its code taken as an
// unsigned byte) counts code - 55, as if it were an upper-case letter; the subtraction wraps in
// unsigned 32-bit arithmetic for codes below 55. Each digit is OR-ed in after shifting the value
// left by 4 bits, so out-of-range digits spill into the neighbouring bits. A count of 0 or less
// gives 0.
uint32_t HexDigitsToValue(const char* characters, int count);

// Parses the whole text of a HEX file into `image` (HEX_IMAGE_SIZE bytes) and the filled range.
//
// The image is first set to 0xFF and the range to the empty, inverted [HEX_IMAGE_SIZE, 0);
// `start` ends as the lowest data address and `end` as one past the highest. A data record
// reaching past the image, or a record that the end of the text cuts short (unless all that is
// left is whitespace), gives InvalidFile; a record whose checksum is wrong gives Checksum with
// its address and both checksums. On failure the image and range keep what the records before
// the failing one stored. An image of the wrong size gives InvalidFile and nothing is touched.
HexParseOutcome ParseHexText(std::span<const char> text, std::span<uint8_t> image, uint32_t& start,
                             uint32_t& end);

// The same for a reader that needs only the filled range: the outcome, `start` and `end`
// are ParseHexText's, and so are the bytes of [start, end), on failure too; the rest of
// the image is left as it was, but for the 4 KiB pages that the range's records reach.
// A file of a few records then costs none of the image's other pages.
HexParseOutcome ParseHexRange(std::span<const char> text, std::span<uint8_t> image, uint32_t& start,
                              uint32_t& end);

}  // namespace zelmor
