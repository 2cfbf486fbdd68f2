// Paths and texts are UTF-8 throughout the program. The file system takes a path's
// bytes as they are on Linux, and UTF-16 on Windows; these turn one into the other.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace zelmor::platform {

// The file system's form of a UTF-8 path. On Windows a text that is not UTF-8 gives
// the empty path, which names no file, rather than the path of another file.
std::filesystem::path NativePath(const std::string& utf8);

// The UTF-8 form of a path of the file system; nullopt on Windows for one that is not
// valid UTF-16.
std::optional<std::string> Utf8Path(const std::filesystem::path& path);

// std::fopen for a UTF-8 path; null on failure.
std::FILE* OpenFile(const std::string& utf8, const char* mode);

// What a file of this type is, for a message that refuses it: "a FIFO", "a folder",
// "a character device"...
const char* FileTypeText(std::filesystem::file_type type);

#ifdef _WIN32
// nullopt for an invalid sequence, instead of a text that means something else.
std::optional<std::wstring> WideFromUtf8(const std::string& text);
std::optional<std::string> Utf8FromWide(const std::wstring& text);
#endif

}  // namespace zelmor::platform
