/*
 * Appends stream output to a file through C stdio and keeps the first failure: once one is stored,
 * later writes and flushes fail at once without touching the file.
 */
#include "cli/log_file.h"

#include <cerrno>

#include "platform/native_path.h"

namespace zelmor::cli {

LogFileBuffer::~LogFileBuffer() {
    if (m_file) std::fclose(m_file);
}

bool LogFileBuffer::Open(const std::string& path) {
    m_file = platform::OpenFile(path, "ab");
    return m_file != nullptr;
}

LogFileBuffer::int_type LogFileBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize LogFileBuffer::xsputn(const char* s, std::streamsize n) {
    if (!m_file || m_error.load() != 0) return 0;
    const size_t count = static_cast<size_t>(n);
    if (std::fwrite(s, 1, count, m_file) == count) return n;
    Lose();
    return 0;
}

int LogFileBuffer::sync() {
    if (!m_file || m_error.load() != 0) return -1;
    if (std::fflush(m_file) == 0) return 0;
    Lose();
    return -1;
}

void LogFileBuffer::Lose() {
    // A stored 0 would read as no failure, so EIO stands in when errno is 0.
    const int error = errno != 0 ? errno : EIO;
    int none = 0;
    // The exchange takes effect only while 0 is stored: after ENOSPC, a later EIO changes nothing.
    m_error.compare_exchange_strong(none, error);
}

}  // namespace zelmor::cli
