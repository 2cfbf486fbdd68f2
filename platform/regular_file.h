// A regular file opened once by its UTF-8 path and read through that one open.
//
// What was opened is checked, not the path: a folder, a FIFO or a device is refused
// without waiting on it, and what is read is the file that was checked, even when
// another one has taken its path meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zelmor::platform {

class RegularFile {
public:
    // Nullopt when the path cannot be opened or names anything but a regular file;
    // then `reason` (when given) says why: the system's words ("No such file or
    // directory"), or what the path is instead ("it is a FIFO").
    static std::optional<RegularFile> Open(const std::string& utf8, std::string* reason = nullptr);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    // The size when the file was opened.
    uint64_t Size() const { return m_size; }

    // The whole text, Size() bytes: mapped from the system's file cache where it can
    // be (nothing is copied or cleared), read into memory otherwise.
    class Text {
    public:
        Text() = default;
        Text(Text&& other) noexcept;
        Text& operator=(Text&& other) noexcept;
        Text(const Text&) = delete;
        Text& operator=(const Text&) = delete;
        ~Text();

        std::span<const char> Bytes() const { return {m_data, m_size}; }

    private:
        friend class RegularFile;
        void Release();

        const char* m_data = nullptr;
        size_t m_size = 0;
        bool m_mapped = false;  // unmapped, otherwise freed, when released
    };

    enum class ReadError { None, NoMemory, ReadFailed };

    // Reads the file from its start. ReadFailed also when it has become shorter than
    // Size() since it was opened.
    ReadError ReadAll(Text& text);

private:
#ifdef _WIN32
    using Handle = void*;
    static constexpr Handle NO_FILE = nullptr;
#else
    using Handle = int;
    static constexpr Handle NO_FILE = -1;
#endif
    RegularFile(Handle handle, uint64_t size) : m_handle(handle), m_size(size) {}
    void Close();

    Handle m_handle = NO_FILE;
    uint64_t m_size = 0;
};

}  // namespace zelmor::platform
