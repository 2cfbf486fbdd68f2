#include "frontend/file_output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include "platform/native_path.h"

namespace zelmor {

namespace {

bool Flush(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return fsync(fileno(file)) == 0;
#endif
}

std::string Reason(const std::error_code& error) {
    return error.message();
}

}  // namespace

bool ReplaceFile(const std::string& path, std::span<const uint8_t> bytes, const std::string& keep,
                 std::string& error) {
    namespace fs = std::filesystem;
    const fs::path target = platform::NativePath(path);
    std::error_code code;
    if (!keep.empty() && fs::equivalent(target, platform::NativePath(keep), code)) {
        error = "refusing to write " + path + ": it is the input file";
        return false;
    }

    // A name of our own beside the target, so the rename stays on one file system.
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const unsigned long process = static_cast<unsigned long>(_getpid());
#else
    const unsigned long process = static_cast<unsigned long>(getpid());
#endif
    const std::string temporary =
        path + ".tmp-" + std::to_string(process) + "-" + std::to_string(counter++);
    std::FILE* file = platform::OpenFile(temporary, "wb");
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written =
        (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size()) &&
        Flush(file);
    const int savedErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        fs::remove(platform::NativePath(temporary), code);
        error = "cannot write " + path + ": " + std::strerror(written ? errno : savedErrno);
        return false;
    }
    fs::rename(platform::NativePath(temporary), target, code);
    if (code) {
        error = "cannot write " + path + ": " + Reason(code);
        fs::remove(platform::NativePath(temporary), code);
        return false;
    }
    return true;
}

}  // namespace zelmor
