// An output stream that hands every complete line written to it to a function, for
// output that must reach the terminal in order with other threads' lines.
#pragma once

#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

namespace zelmor::cli {

class LineBuffer final : public std::streambuf {
public:
    explicit LineBuffer(std::function<void(std::string)> sink) : m_sink(std::move(sink)) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    std::function<void(std::string)> m_sink;
    std::string m_line;
};

class LineStream final : public std::ostream {
public:
    // `sink` gets each line without its line end; writers must not write at once.
    explicit LineStream(std::function<void(std::string)> sink)
        : std::ostream(nullptr), m_buffer(std::move(sink)) {
        rdbuf(&m_buffer);
    }

private:
    LineBuffer m_buffer;
};

}  // namespace zelmor::cli
