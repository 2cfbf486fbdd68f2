/*
 * Keeps one list of events that worker threads append to and the test reads, guarded by a single
 * mutex. Send, Post and MessageBox all go through Record, which also wakes WaitFor. Hooks run on
 * the calling thread after the event is stored and with the mutex free. The readers filter a copy
 * of the list, so they may run while a worker is still reporting.
 */
#include "support/recording_frame.h"

#include <algorithm>

namespace zelmor::test {

void RecordingFrame::Record(FrameEvent event) {
    {
        std::lock_guard lock(m_lock);
        m_events.push_back(std::move(event));
    }
    // Notified after unlocking, so a woken waiter does not run straight into a held mutex.
    m_cv.notify_all();
}

intptr_t RecordingFrame::Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    FrameEvent event{FrameEvent::Sent, msg, wParam, lParam, {}, {}, 0};
    if (msg == platform::UWM_LOG_TEXT && wParam) {
        event.text = reinterpret_cast<const char*>(wParam);
        event.wParam = 0;  // the pointer is only valid during the call
    }
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(m_lock);
        // Copied under the lock but called without it: a hook may then call the frame's own
        // methods, which would deadlock on this non-recursive mutex otherwise.
        hook = m_onLog;
    }
    const std::string text = event.text;
    // Recorded before the hook runs, so the hook finds its own line in LogLines. The text was
    // copied first because the event is moved away here.
    Record(std::move(event));
    if (hook && msg == platform::UWM_LOG_TEXT) hook(text);
    return 1;
}

bool RecordingFrame::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    Record({FrameEvent::Posted, msg, wParam, lParam, {}, {}, 0});
    return true;
}

int RecordingFrame::MessageBox(std::string_view text, std::string_view caption, uint32_t style) {
    FrameEvent event{FrameEvent::Box, 0, 0, 0, std::string(text), std::string(caption), style};
    std::function<void(const FrameEvent&)> hook;
    int answer = platform::IDOK;
    {
        std::lock_guard lock(m_lock);
        hook = m_onBox;
        // Only OK/Cancel boxes use up the script. With the single answer IDCANCEL, a plain OK box
        // returns IDOK and leaves it, the next OK/Cancel box returns IDCANCEL, and the one after
        // that IDOK.
        if ((style & platform::MB_BUTTONMASK) == platform::MB_OKCANCEL && !m_answers.empty()) {
            answer = m_answers.front();
            m_answers.pop_front();
        }
    }
    // Must stay outside the block above, since Record takes the same mutex.
    Record(event);
    if (hook) hook(event);
    return answer;
}

void RecordingFrame::OnLog(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(m_lock);
    m_onLog = std::move(hook);
}

void RecordingFrame::AnswerBoxes(std::deque<int> answers) {
    std::lock_guard lock(m_lock);
    m_answers = std::move(answers);
}

void RecordingFrame::OnBox(std::function<void(const FrameEvent&)> hook) {
    std::lock_guard lock(m_lock);
    m_onBox = std::move(hook);
}

std::vector<FrameEvent> RecordingFrame::Events() const {
    std::lock_guard lock(m_lock);
    return m_events;
}

std::vector<std::string> RecordingFrame::LogLines() const {
    std::vector<std::string> lines;
    for (const FrameEvent& e : Events()) {
        if (e.kind == FrameEvent::Sent && e.msg == platform::UWM_LOG_TEXT) lines.push_back(e.text);
    }
    return lines;
}

std::vector<uintptr_t> RecordingFrame::Progress() const {
    std::vector<uintptr_t> values;
    for (const FrameEvent& e : Events()) {
        if (e.kind == FrameEvent::Posted && e.msg == platform::UWM_PROGRESS) {
            values.push_back(e.wParam);
        }
    }
    return values;
}

std::vector<FrameEvent> RecordingFrame::Boxes() const {
    std::vector<FrameEvent> boxes;
    for (const FrameEvent& e : Events()) {
        if (e.kind == FrameEvent::Box) boxes.push_back(e);
    }
    return boxes;
}

int RecordingFrame::Count(uint32_t msg) const {
    int n = 0;
    for (const FrameEvent& e : Events()) {
        // Boxes carry msg 0 and would otherwise count as messages of that number.
        if (e.kind != FrameEvent::Box && e.msg == msg) ++n;
    }
    return n;
}

void RecordingFrame::Clear() {
    std::lock_guard lock(m_lock);
    // Hooks and scripted answers stay in place. Later counts, those of WaitFor included, start
    // again from zero.
    m_events.clear();
}

bool RecordingFrame::WaitFor(uint32_t msg, int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_lock);
    // Counts here instead of calling Count, which would lock the mutex already held. The condition
    // is tested before sleeping, so messages that came earlier are enough.
    return m_cv.wait_for(lock, timeout, [&] {
        int n = 0;
        for (const FrameEvent& e : m_events) {
            if (e.kind != FrameEvent::Box && e.msg == msg) ++n;
        }
        return n >= count;
    });
}

int RecordingDesktop::MessageBox(std::string_view text, std::string_view caption, uint32_t style) {
    // This list has no lock, so read it only when no other thread can show a box.
    boxes.push_back({FrameEvent::Box, 0, 0, 0, std::string(text), std::string(caption), style});
    return platform::IDOK;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    // Compares whole lines; a part of a line does not match.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace zelmor::test
