#include "frontend/file_output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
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

namespace fs = std::filesystem;

bool Flush(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return fsync(fileno(file)) == 0;
#endif
}

// The file that writing `path` replaces: `path` itself, or the regular file that the
// symbolic link `path` leads to (every link on the way resolved). Nullopt with a
// message in `error` when `path` may not be written. Replacing anything but a regular
// file would destroy it: a device node (/dev/null, as root), a FIFO another program
// reads, a socket, or the link itself.
std::optional<fs::path> Destination(const std::string& path, const std::string& keep,
                                    std::string& error) {
    const fs::path given = platform::NativePath(path);
    std::error_code code;
    const fs::file_status own = fs::symlink_status(given, code);
    if (own.type() == fs::file_type::not_found) return given;  // a new file
    if (code) {
        error = "cannot write " + path + ": " + code.message();
        return std::nullopt;
    }
    if (!keep.empty() && fs::equivalent(given, platform::NativePath(keep), code)) {
        error = "refusing to write " + path + ": it is the input file";
        return std::nullopt;
    }
    if (own.type() == fs::file_type::regular) return given;
    if (own.type() != fs::file_type::symlink) {
        error = "refusing to write " + path + ": it is " + platform::FileTypeText(own.type());
        return std::nullopt;
    }
    const fs::file_status target = fs::status(given, code);
    if (target.type() == fs::file_type::not_found) {
        // As cp does: a link that leads nowhere is not written through, since the file
        // it would make is not the one the link's owner had in mind.
        const fs::path link = fs::read_symlink(given, code);
        error = "refusing to write " + path + ": it is a symbolic link to " +
                platform::Utf8Path(link).value_or("?") + ", which does not exist";
        return std::nullopt;
    }
    fs::path resolved = fs::canonical(given, code);
    if (code) {
        error = "cannot write " + path + ": " + code.message();
        return std::nullopt;
    }
    if (target.type() != fs::file_type::regular) {
        error = "refusing to write " + path + ": it leads to " +
                platform::Utf8Path(resolved).value_or("?") + ", " +
                platform::FileTypeText(target.type());
        return std::nullopt;
    }
    return resolved;
}

}  // namespace

bool CanReplaceFile(const std::string& path, const std::string& keep, std::string& error) {
    return Destination(path, keep, error).has_value();
}

bool ReplaceFile(const std::string& path, std::span<const uint8_t> bytes, const std::string& keep,
                 std::string& error) {
    const std::optional<fs::path> destination = Destination(path, keep, error);
    if (!destination) return false;

    // A name of our own beside the file replaced, so the rename stays on one file system.
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const unsigned long process = static_cast<unsigned long>(_getpid());
#else
    const unsigned long process = static_cast<unsigned long>(getpid());
#endif
    fs::path temporaryPath = *destination;
    temporaryPath += ".tmp-" + std::to_string(process) + "-" + std::to_string(counter++);
    const std::optional<std::string> temporary = platform::Utf8Path(temporaryPath);
    std::FILE* file = temporary ? platform::OpenFile(*temporary, "wb") : nullptr;
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written =
        (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size()) &&
        Flush(file);
    const int savedErrno = errno;
    const bool closed = std::fclose(file) == 0;
    std::error_code code;
    if (!written || !closed) {
        fs::remove(temporaryPath, code);
        error = "cannot write " + path + ": " + std::strerror(written ? errno : savedErrno);
        return false;
    }
    fs::rename(temporaryPath, *destination, code);
    if (code) {
        error = "cannot write " + path + ": " + code.message();
        fs::remove(temporaryPath, code);
        return false;
    }
    return true;
}

}  // namespace zelmor
