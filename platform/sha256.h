// SHA-256 of a byte range, as the history records the image that was sent and as
// hex-check shows it, so that two HEX files can be told apart.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zelmor {

// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::span<const uint8_t> bytes);

}  // namespace zelmor
