// Writing a file that replaces another without ever destroying it: the bytes go to a
// new file in the same folder, reach the disk, and only then take the old one's name.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zelmor {

// Whether ReplaceFile may write `path`: false with a message in `error` (naming `path`
// and what it is) when it is the same file as `keep`, or when it is or leads to anything
// but a regular file: a device, a FIFO, a socket, a folder, a symbolic link to nothing.
// A path where nothing is yet may be written.
bool CanReplaceFile(const std::string& path, const std::string& keep, std::string& error);

// Writes `bytes` as the file `path`, when CanReplaceFile allows it. A symbolic link is
// written through: the regular file it leads to is replaced, and the link stays. The
// file at `path` stays as it was on every failure. False with a message in `error`.
bool ReplaceFile(const std::string& path, std::span<const uint8_t> bytes, const std::string& keep,
                 std::string& error);

}  // namespace zelmor
