// A station's log: a file that every unit's lines are appended to, from any thread
// (one writer at a time). A write that fails (a full disk, a file size limit) is kept,
// so that the station can say so once and end as a failure, as with any output lost;
// nothing more is written after it.
#pragma once

#include <atomic>
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>

namespace zelmor::cli {

class LogFileBuffer final : public std::streambuf {
public:
    LogFileBuffer() = default;
    ~LogFileBuffer() override;
    LogFileBuffer(const LogFileBuffer&) = delete;
    LogFileBuffer& operator=(const LogFileBuffer&) = delete;

    // Opens `path` (UTF-8) to append to; false with errno set.
    bool Open(const std::string& path);
    // The errno of the first write that failed; 0 while every write has succeeded.
    int Error() const { return m_error.load(); }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void Lose();

    std::FILE* m_file = nullptr;
    std::atomic<int> m_error{0};
};

class LogFile final : public std::ostream {
public:
    LogFile() : std::ostream(nullptr) { rdbuf(&m_buffer); }

    bool Open(const std::string& path) { return m_buffer.Open(path); }
    int Error() const { return m_buffer.Error(); }

private:
    LogFileBuffer m_buffer;
};

}  // namespace zelmor::cli
