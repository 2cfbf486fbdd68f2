#include "platform/regular_file.h"

#include <cstdint>
#include <filesystem>
#include <utility>

#include "platform/native_path.h"

#ifdef _WIN32
#include <climits>
#include <system_error>

#include "platform/windows_api.h"
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <new>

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

RegularFile::Text::Text(Text&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_mapped(std::exchange(other.m_mapped, false)) {}

RegularFile::Text& RegularFile::Text::operator=(Text&& other) noexcept {
    if (this != &other) {
        Release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_mapped = std::exchange(other.m_mapped, false);
    }
    return *this;
}

RegularFile::Text::~Text() {
    Release();
}

namespace {

// Reads `size` bytes from the file's current position into fresh memory; the memory is
// not cleared first, since the read overwrites all of it.
template <typename ReadSome>
RegularFile::ReadError ReadIntoMemory(size_t size, char*& data, ReadSome readSome) {
    data = new (std::nothrow) char[size == 0 ? 1 : size];
    if (data == nullptr) return RegularFile::ReadError::NoMemory;
    for (size_t done = 0; done < size;) {
        const size_t got = readSome(data + done, size - done);
        if (got == 0) {
            delete[] data;
            data = nullptr;
            return RegularFile::ReadError::ReadFailed;
        }
        done += got;
    }
    return RegularFile::ReadError::None;
}

}  // namespace

#ifdef _WIN32

std::optional<RegularFile> RegularFile::Open(const std::string& utf8, std::string* reason) {
    auto fail = [reason](std::string why) -> std::optional<RegularFile> {
        if (reason) *reason = std::move(why);
        return std::nullopt;
    };
    std::optional<std::wstring> wide = WideFromUtf8(utf8);
    if (!wide || wide->empty()) return fail("the path is not valid UTF-8");
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open; the file type then
    // tells a file on a disk from a pipe, a console or a device. Others may still write,
    // rename or replace the file while it is open, as on Linux (an editor saving it
    // must not fail); what is read stays the file that was opened.
    HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(wide->c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return fail("it is a folder");
        }
        return fail(std::system_category().message(static_cast<int>(error)));
    }
    LARGE_INTEGER size{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size) ||
        size.QuadPart < 0) {
        CloseHandle(handle);
        return fail("it is not a file on a disk");
    }
    return RegularFile(handle, static_cast<uint64_t>(size.QuadPart));
}

RegularFile::ReadError RegularFile::ReadAll(Text& text) {
    text.Release();
    if (m_size > SIZE_MAX) return ReadError::NoMemory;
    const auto size = static_cast<size_t>(m_size);
    char* data = nullptr;
    const ReadError error = ReadIntoMemory(size, data, [this](char* buffer, size_t wanted) {
        const DWORD chunk = wanted > (1u << 30) ? (1u << 30) : static_cast<DWORD>(wanted);
        DWORD got = 0;
        if (!ReadFile(m_handle, buffer, chunk, &got, nullptr)) return size_t{0};
        return static_cast<size_t>(got);
    });
    if (error != ReadError::None) return error;
    text.m_data = data;
    text.m_size = size;
    return ReadError::None;
}

void RegularFile::Text::Release() {
    delete[] m_data;
    m_data = nullptr;
    m_size = 0;
}

void RegularFile::Close() {
    if (m_handle != NO_FILE) CloseHandle(std::exchange(m_handle, NO_FILE));
}

#else

namespace {

std::filesystem::file_type FileType(mode_t mode) {
    using std::filesystem::file_type;
    if (S_ISDIR(mode)) return file_type::directory;
    if (S_ISCHR(mode)) return file_type::character;
    if (S_ISBLK(mode)) return file_type::block;
    if (S_ISFIFO(mode)) return file_type::fifo;
    if (S_ISSOCK(mode)) return file_type::socket;
    return file_type::unknown;
}

}  // namespace

std::optional<RegularFile> RegularFile::Open(const std::string& utf8, std::string* reason) {
    auto fail = [reason](std::string why) -> std::optional<RegularFile> {
        if (reason) *reason = std::move(why);
        return std::nullopt;
    };
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; it has no effect
    // on reading a regular file.
    const int fd = ::open(utf8.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(std::strerror(error));
    }
    if (!S_ISREG(status.st_mode) || status.st_size < 0) {
        ::close(fd);
        return fail(std::string("it is ") + FileTypeText(FileType(status.st_mode)));
    }
    return RegularFile(fd, static_cast<uint64_t>(status.st_size));
}

RegularFile::ReadError RegularFile::ReadAll(Text& text) {
    text.Release();
    if (m_size > SIZE_MAX) return ReadError::NoMemory;
    const auto size = static_cast<size_t>(m_size);
    // Mapped, the text costs neither a copy nor the clearing and faulting in of fresh
    // memory, which take longer than parsing it. A file that another program cuts short
    // while it is mapped would fault on the pages it lost: a file already shorter than
    // when it was opened is refused, and the mapping is kept only as long as the parse.
    // The pages are not populated up front: the parse reads them in order, and the
    // kernel maps the cached pages around each fault, which costs less.
    if (size > 0) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, m_handle, 0);
        if (mapped != MAP_FAILED) {
            struct stat status {};
            if (::fstat(m_handle, &status) != 0 || status.st_size < 0 ||
                static_cast<uint64_t>(status.st_size) < m_size) {
                ::munmap(mapped, size);
                return ReadError::ReadFailed;
            }
            text.m_data = static_cast<const char*>(mapped);
            text.m_size = size;
            text.m_mapped = true;
            return ReadError::None;
        }
    }
    // A file system that cannot map files, or no address space left for the mapping.
    char* data = nullptr;
    const ReadError error = ReadIntoMemory(size, data, [this](char* buffer, size_t wanted) {
        for (;;) {
            const ssize_t got = ::read(m_handle, buffer, wanted);
            if (got < 0 && errno == EINTR) continue;
            return got < 0 ? size_t{0} : static_cast<size_t>(got);
        }
    });
    if (error != ReadError::None) return error;
    text.m_data = data;
    text.m_size = size;
    return ReadError::None;
}

void RegularFile::Text::Release() {
    if (m_mapped) {
        ::munmap(const_cast<char*>(m_data), m_size);
    } else {
        delete[] m_data;
    }
    m_data = nullptr;
    m_size = 0;
    m_mapped = false;
}

void RegularFile::Close() {
    if (m_handle != NO_FILE) ::close(std::exchange(m_handle, NO_FILE));
}

#endif

}  // namespace zelmor::platform
