#include "platform/regular_file.h"

#include <utility>

#ifdef _WIN32
#include <climits>

#include "platform/native_path.h"
#include "platform/windows_api.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace zelmor::platform {

RegularFile::RegularFile(RegularFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, NO_FILE)), m_size(other.m_size) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_handle = std::exchange(other.m_handle, NO_FILE);
        m_size = other.m_size;
    }
    return *this;
}

RegularFile::~RegularFile() {
    Close();
}

#ifdef _WIN32

std::optional<RegularFile> RegularFile::Open(const std::string& utf8) {
    std::optional<std::wstring> wide = WideFromUtf8(utf8);
    if (!wide || wide->empty()) return std::nullopt;
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open; the file type then
    // tells a file on a disk from a pipe, a console or a device.
    HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    LARGE_INTEGER size{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size) ||
        size.QuadPart < 0) {
        CloseHandle(handle);
        return std::nullopt;
    }
    return RegularFile(handle, static_cast<uint64_t>(size.QuadPart));
}

bool RegularFile::ReadExactly(char* buffer, size_t size) {
    while (size > 0) {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD got = 0;
        if (!ReadFile(m_handle, buffer, chunk, &got, nullptr) || got == 0) return false;
        buffer += got;
        size -= got;
    }
    return true;
}

void RegularFile::Close() {
    if (m_handle != NO_FILE) CloseHandle(std::exchange(m_handle, NO_FILE));
}

#else

std::optional<RegularFile> RegularFile::Open(const std::string& utf8) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; it has no effect
    // on reading a regular file.
    const int fd = ::open(utf8.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        ::close(fd);
        return std::nullopt;
    }
    return RegularFile(fd, static_cast<uint64_t>(status.st_size));
}

bool RegularFile::ReadExactly(char* buffer, size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(m_handle, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

void RegularFile::Close() {
    if (m_handle != NO_FILE) ::close(std::exchange(m_handle, NO_FILE));
}

#endif

}  // namespace zelmor::platform
