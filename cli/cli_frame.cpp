#include "cli/cli_frame.h"

#include <chrono>
#include <ostream>

namespace zelmor::cli {

void CliFrame::SetLogStream(std::ostream* stream) {
    std::lock_guard lock(m_printLock);
    m_log = stream;
}

void CliFrame::OnText(std::function<void(std::string_view, uint32_t, bool)> hook) {
    std::lock_guard lock(m_printLock);
    m_onText = std::move(hook);
}

void CliFrame::BeforePrint(std::function<void()> hook) {
    std::lock_guard lock(m_printLock);
    m_beforePrint = std::move(hook);
}

intptr_t CliFrame::Send(uint32_t msg, uintptr_t wParam, intptr_t) {
    if (msg != platform::UWM_LOG_TEXT || !wParam) return 0;
    const char* text = reinterpret_cast<const char*>(wParam);
    std::lock_guard lock(m_printLock);
    if (m_log) {
        if (m_beforePrint) m_beforePrint();
        *m_log << text << '\n' << std::flush;
    }
    if (m_onText) m_onText(text, 0, false);
    return 1;
}

bool CliFrame::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    {
        std::lock_guard lock(m_queueLock);
        m_queue.push_back({msg, wParam, lParam});
    }
    m_queueCv.notify_all();
    return true;
}

int CliFrame::MessageBox(std::string_view text, std::string_view caption, uint32_t style) {
    std::lock_guard lock(m_printLock);
    const bool error = (style & platform::MB_ICONMASK) == platform::MB_ICONERROR;
    if (!m_quietBoxes) {
        if (m_beforePrint) m_beforePrint();
        std::ostream& stream = error ? m_err : m_out;
        // A box's text may hold line breaks; each line of it carries the caption.
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            stream << caption << ": " << text.substr(start, end - start) << '\n';
            start = end + 1;
        }
        stream << std::flush;
    }
    if (m_onText) m_onText(text, style, true);
    return platform::IDOK;
}

PostedMessage CliFrame::Next() {
    std::unique_lock lock(m_queueLock);
    m_queueCv.wait(lock, [this] { return !m_queue.empty(); });
    PostedMessage message = m_queue.front();
    m_queue.pop_front();
    return message;
}

bool CliFrame::NextFor(PostedMessage& message, uint32_t ms) {
    std::unique_lock lock(m_queueLock);
    if (!m_queueCv.wait_for(lock, std::chrono::milliseconds(ms),
                            [this] { return !m_queue.empty(); })) {
        return false;
    }
    message = m_queue.front();
    m_queue.pop_front();
    return true;
}

}  // namespace zelmor::cli
