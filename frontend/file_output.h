// Writing a file that replaces another without ever destroying it: the bytes go to a
// new file in the same folder, reach the disk, and only then take the old one's name.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zelmor {

// Writes `bytes` as the file `path`. The file at `path` stays as it was on every
// failure, and a `path` that is the same file as `keep` (for instance the input the
// bytes came from) is refused. False with a message in `error`.
bool ReplaceFile(const std::string& path, std::span<const uint8_t> bytes, const std::string& keep,
                 std::string& error);

}  // namespace zelmor
