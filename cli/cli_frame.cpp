/*
 * Turns log texts, message boxes and error lines from several threads into terminal output, and
 * hands posted messages to the thread waiting in Next or NextFor. Texts are printed on the spot
 * when printing is AtOnce or the caller is the thread that built the frame; others join m_queue,
 * and Take prints them when a waiting thread reaches them. m_lock guards the queue and the last
 * error text, m_printLock the streams, and the two are never held together.
 */
#include "cli/cli_frame.h"

#include "cli/line_stream.h"

#include <chrono>
#include <ostream>
#include <utility>

namespace zelmor::cli {

CliFrame::CliFrame(std::ostream& out, std::ostream& err, FramePrinting printing)
    : m_out(out), m_err(err), m_owner(std::this_thread::get_id()), m_printing(printing) {}

void CliFrame::SetLogStream(std::ostream* stream) {
    std::lock_guard lock(m_printLock);
    m_log = stream;
}

std::shared_ptr<std::ostream> CliFrame::ErrorLineStream() {
    // The weak pointer lets the stream outlive the frame: lines written after the frame is gone
    // are dropped.
    return std::make_shared<LineStream>([frame = weak_from_this()](std::string line) {
        if (auto alive = frame.lock()) alive->WriteErrorLine(std::move(line));
    });
}

void CliFrame::WriteErrorLine(std::string line) {
    PrintOrEnqueue({Entry::ErrorLine, {}, std::move(line), {}, 0});
}

void CliFrame::PrintOrEnqueue(Entry entry) {
    // The owner does not queue its own texts, which would stay unseen until its next wait. They
    // can therefore appear ahead of worker texts queued earlier.
    if (m_printing == FramePrinting::AtOnce || std::this_thread::get_id() == m_owner) {
        Print(entry);
    } else {
        Enqueue(std::move(entry));
    }
}

std::string CliFrame::LastErrorText() const {
    std::lock_guard lock(m_lock);
    return m_lastErrorText;
}

intptr_t CliFrame::Send(uint32_t msg, uintptr_t wParam, intptr_t) {
    if (msg != platform::UWM_LOG_TEXT || !wParam) return 0;
    // The text is copied into the entry, so the sender's buffer need not last until it is printed.
    PrintOrEnqueue({Entry::Log, {}, reinterpret_cast<const char*>(wParam), {}, 0});
    return 1;
}

bool CliFrame::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    // Queued even from the owner thread, since only Next and NextFor hand messages out.
    Enqueue({Entry::Posted, {msg, wParam, lParam}, {}, {}, 0});
    return true;
}

// Answers IDOK without waiting for anyone. An error's text is stored before printing, so
// LastErrorText has it even while the box is still queued.
int CliFrame::MessageBox(std::string_view text, std::string_view caption, uint32_t style) {
    Entry entry{Entry::Box, {}, std::string(text), std::string(caption), style};
    if ((style & platform::MB_ICONMASK) == platform::MB_ICONERROR) {
        std::lock_guard lock(m_lock);
        m_lastErrorText = entry.text;
    }
    PrintOrEnqueue(std::move(entry));
    return platform::IDOK;
}

void CliFrame::Enqueue(Entry entry) {
    {
        std::lock_guard lock(m_lock);
        m_queue.push_back(std::move(entry));
    }
    m_cv.notify_all();
}

void CliFrame::Print(const Entry& entry) {
    std::lock_guard lock(m_printLock);
    if (entry.kind == Entry::ErrorLine) {
        m_err << entry.text << '\n' << std::flush;
        return;
    }
    if (entry.kind == Entry::Log) {
        if (!m_log) return;
        *m_log << entry.text << '\n' << std::flush;
        return;
    }
    const bool error = (entry.style & platform::MB_ICONMASK) == platform::MB_ICONERROR;
    std::ostream& stream = error ? m_err : m_out;
    // A box's text may hold line breaks; each line of it carries the caption.
    const std::string_view text = entry.text;
    size_t start = 0;
    // With `<=`, an empty text still prints one captioned line, and "a\n" prints two, the second
    // empty.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        stream << entry.caption << ": " << text.substr(start, end - start) << '\n';
        start = end + 1;
    }
    stream << std::flush;
}

// Prints every text at the head of the queue; true with the first posted message.
// The lock is let go while printing, so a worker is never held up by the terminal.
bool CliFrame::Take(PostedMessage& message, std::unique_lock<std::mutex>& lock) {
    while (!m_queue.empty()) {
        Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
        if (entry.kind == Entry::Posted) {
            message = entry.message;
            // Returns with the lock held; texts queued behind this message wait for the next call.
            return true;
        }
        lock.unlock();
        Print(entry);
        lock.lock();
    }
    return false;
}

PostedMessage CliFrame::Next() {
    PostedMessage message{};
    std::unique_lock lock(m_lock);
    while (!Take(message, lock))
        m_cv.wait(lock, [this] { return !m_queue.empty(); });
    return message;
}

bool CliFrame::NextFor(PostedMessage& message, uint32_t ms) {
    // One deadline covers the whole call, so a stream of log texts does not restart the wait. What
    // is already queued is taken even when `ms` is 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(m_lock);
    while (!Take(message, lock)) {
        if (!m_cv.wait_until(lock, deadline, [this] { return !m_queue.empty(); })) return false;
    }
    return true;
}

}  // namespace zelmor::cli
