/*
 * Gathers written characters into a line and hands it to the sink when its newline arrives; text
 * without a final newline stays in m_line.
 */
#include "cli/line_stream.h"

#include <utility>

namespace zelmor::cli {

LineBuffer::int_type LineBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (ch == '\n') {
        // The exchange empties m_line before the sink is called.
        m_sink(std::exchange(m_line, {}));
    } else {
        m_line.push_back(ch);
    }
    return c;
}

std::streamsize LineBuffer::xsputn(const char* s, std::streamsize n) {
    for (std::streamsize i = 0; i < n; ++i)
        overflow(traits_type::to_int_type(s[i]));
    return n;
}

}  // namespace zelmor::cli
