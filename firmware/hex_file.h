// Reading a HEX file into a firmware image, with the checks an upgrade makes before it
// starts. The device manager reads its image this way, and so does a front end that
// only checks a file (hex-check): the same lines, boxes and bytes either way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelmor {

// Where a reading of a HEX file says how it goes.
class HexFileReport {
public:
    virtual ~HexFileReport() = default;
    // A line for the log ("Parse Hex file...").
    virtual void Log(std::string_view text) = 0;
    // Why the reading failed: a line for the log, and an error box with `caption`.
    virtual void Fail(std::string_view text, std::string_view caption) = 0;
};

// What becomes of the image: all of it as an upgrade sends it (0xFF past the range), or
// only the filled range (ParseHexRange: the pages it does not reach stay untouched).
enum class HexImageFill { Whole, RangeOnly };

// The image a HEX file is read into: FIRMWARE_IMAGE_SIZE bytes, or none when they could
// not be had (the reading then fails with "Allocate memory failed"), and the range.
struct HexImage {
    std::span<uint8_t> bytes;
    uint32_t& start;
    uint32_t& end;
};

// Checks and parses the file at `path` into `image` as an upgrade does before it starts,
// logging each step; false after the failure was reported. A file that fills no byte
// fails too ("The Hex file holds no data").
bool CheckHexFile(const std::string& path, const HexImage& image, HexImageFill fill,
                  HexFileReport& report);

// Parses the file at `path` into `image` (the whole of it), logging nothing but the
// failure; false after it was reported.
bool ParseHexFile(const std::string& path, const HexImage& image, HexFileReport& report);

}  // namespace zelmor
