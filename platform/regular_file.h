// A regular file opened once by its UTF-8 path and read through that one open.
//
// What was opened is checked, not the path: a folder, a FIFO or a device is refused
// without waiting on it, and what is read is the file that was checked, even when
// another one has taken its path meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zelmor::platform {

class RegularFile {
public:
    // Nullopt when the path cannot be opened or names anything but a regular file.
    static std::optional<RegularFile> Open(const std::string& utf8);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    // The size when the file was opened.
    uint64_t Size() const { return m_size; }

    // Reads `size` bytes from the current position; false on an error or when the
    // file ends first.
    bool ReadExactly(char* buffer, size_t size);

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
