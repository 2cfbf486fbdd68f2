/*
 * Converts text between UTF-8 and UTF-16 on Windows and builds the path and file-opening functions
 * on those two conversions; elsewhere the bytes pass through unchanged. A Windows text that cannot
 * be converted exactly comes out as nullopt, an empty path or a null FILE*, depending on what the
 * function returns.
 */
#include "platform/native_path.h"

#ifdef _WIN32
#include "platform/windows_api.h"

#include <climits>
#endif

namespace zelmor::platform {

#ifdef _WIN32

std::optional<std::wstring> WideFromUtf8(const std::string& text) {
    // Answered here because the API fails on a length of 0, which would look like invalid text.
    if (text.empty()) return std::wstring();
    if (text.size() > INT_MAX) return std::nullopt;
    const int size = static_cast<int>(text.size());
    // Without a buffer the call only counts UTF-16 units: "é" is two bytes but one unit. The
    // explicit length keeps a terminator out of the count.
    const int count =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (count <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(count), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), count) !=
        count) {
        return std::nullopt;
    }
    return wide;
}

std::optional<std::string> Utf8FromWide(const std::wstring& text) {
    if (text.empty()) return std::string();
    if (text.size() > INT_MAX) return std::nullopt;
    const int size = static_cast<int>(text.size());
    // The flag makes a lone surrogate fail instead of turning into U+FFFD. The result can outgrow
    // the input: "€" is one unit but three bytes.
    const int count = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr,
                                          0, nullptr, nullptr);
    if (count <= 0) return std::nullopt;
    std::string narrow(static_cast<size_t>(count), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, narrow.data(), count,
                            nullptr, nullptr) != count) {
        return std::nullopt;
    }
    return narrow;
}

std::filesystem::path NativePath(const std::string& utf8) {
    std::optional<std::wstring> wide = WideFromUtf8(utf8);
    if (!wide) return {};
    return std::filesystem::path(*wide);
}

std::optional<std::string> Utf8Path(const std::filesystem::path& path) {
    return Utf8FromWide(path.wstring());
}

std::FILE* OpenFile(const std::string& utf8, const char* mode) {
    std::optional<std::wstring> wide = WideFromUtf8(utf8);
    // The mode becomes a std::string on the way in, so it must not be null.
    std::optional<std::wstring> wideMode = WideFromUtf8(mode);
    if (!wide || wide->empty() || !wideMode) return nullptr;
    return _wfopen(wide->c_str(), wideMode->c_str());
}

#else

std::filesystem::path NativePath(const std::string& utf8) {
    return std::filesystem::path(utf8);
}

std::optional<std::string> Utf8Path(const std::filesystem::path& path) {
    // The native bytes are returned unchecked, so this branch never gives nullopt.
    return path.string();
}

std::FILE* OpenFile(const std::string& utf8, const char* mode) {
    return std::fopen(utf8.c_str(), mode);
}

#endif

const char* FileTypeText(std::filesystem::file_type type) {
    using std::filesystem::file_type;
    switch (type) {
        case file_type::regular:
            return "a file";
        case file_type::directory:
            return "a folder";
        case file_type::symlink:
            return "a symbolic link";
        case file_type::block:
            return "a block device";
        case file_type::character:
            return "a character device";
        case file_type::fifo:
            return "a FIFO";
        case file_type::socket:
            return "a socket";
        case file_type::not_found:
            return "nothing";
        // Takes file_type::unknown, which regular_file.cpp passes for modes it does not recognise.
        default:
            return "not a regular file";
    }
}

}  // namespace zelmor::platform
