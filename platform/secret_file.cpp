#include "platform/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelmor {

namespace {

// `fd`, opened from `file`, if it is a regular file that only its owner may use.
bool OwnerOnly(int fd, const std::string& file, const char* what, std::string& error) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        error = std::string("cannot read the ") + what + " " + file + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = std::string("the ") + what + " " + file + " is not a regular file";
        return false;
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = std::string("the ") + what + " " + file +
                " can be read or written by others than its owner: chmod 600 it";
        return false;
    }
    return true;
}

int OpenToRead(const std::string& file, const char* what, std::string& error) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        error = std::string("cannot read the ") + what + " " + file + ": " + std::strerror(errno);
    return fd;
}

}  // namespace

bool OwnerOnlyFile(const std::string& file, const char* what, std::string& error) {
    const int fd = OpenToRead(file, what, error);
    if (fd < 0) return false;
    const bool ok = OwnerOnly(fd, file, what, error);
    close(fd);
    return ok;
}

bool ReadSecretFile(const std::string& file, const char* what, std::string& secret,
                    std::string& error) {
    const int fd = OpenToRead(file, what, error);
    if (fd < 0) return false;
    std::string text;
    bool ok = OwnerOnly(fd, file, what, error);
    char buffer[4096];
    ssize_t got = 0;
    while (ok && text.size() < 64 * 1024 && (got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    close(fd);
    if (!ok) return false;
    secret = text.substr(0, text.find_first_of("\r\n"));
    if (secret.empty() || secret.find_first_not_of(" \t") == std::string::npos) {
        error = std::string("the ") + what + " " + file + " holds nothing on its first line";
        return false;
    }
    return true;
}

}  // namespace zelmor
