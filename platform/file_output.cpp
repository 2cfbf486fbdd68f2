#include "platform/file_output.h"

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
#include <fcntl.h>
#include <sys/stat.h>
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
#ifdef _WIN32
    std::FILE* file = temporary ? platform::OpenFile(*temporary, "wb") : nullptr;
#else
    // The new file takes the place of the old one with its permissions (a file kept
    // private stays so) and, where this process may give it, its owner and group. It is
    // made with no more than those permissions, so that it is never open to more
    // readers than the old one was; a file where none was gets the umask's.
    struct stat old {};
    const bool replacing = ::stat(destination->c_str(), &old) == 0;
    const mode_t mode = replacing ? (old.st_mode & 0777) : 0666;
    std::FILE* file = nullptr;
    if (temporary) {
        const int fd = ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (replacing) {
                // Only root may give a file away; a group of the user's own may be kept.
                // Where neither is allowed the file stays the user's own, which is no
                // reason to fail.
                const bool owned = ::fchown(fd, old.st_uid, old.st_gid) == 0 ||
                                   ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
                static_cast<void>(owned);
                (void)::fchmod(fd, mode);
            }
            file = ::fdopen(fd, "wb");
            if (!file) ::close(fd);
        }
    }
#endif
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
