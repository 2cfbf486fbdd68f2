// A frame for tests: records every message and box in the order they arrive,
// answers boxes from a script, and lets a test wait for a message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message.h"

namespace zelmor::test {

struct FrameEvent {
    enum Kind { Sent, Posted, Box } kind;
    uint32_t msg = 0;  // for Sent and Posted
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    std::string text;  // log text, or box text
    std::string caption;
    uint32_t style = 0;
};

class RecordingFrame final : public platform::MessageTarget {
public:
    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    bool Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    int MessageBox(std::string_view text, std::string_view caption, uint32_t style) override;

    // Answers for OK/Cancel boxes, in order; IDOK once they run out.
    void AnswerBoxes(std::deque<int> answers);
    // Called inside MessageBox (on the worker's thread) before it returns.
    void OnBox(std::function<void(const FrameEvent&)> hook);
    // Called inside Send of a log line (on the worker's thread) before it returns.
    void OnLog(std::function<void(const std::string&)> hook);

    std::vector<FrameEvent> Events() const;
    std::vector<std::string> LogLines() const;
    std::vector<uintptr_t> Progress() const;
    std::vector<FrameEvent> Boxes() const;
    int Count(uint32_t msg) const;
    void Clear();

    // Waits until `msg` has arrived `count` times in all; false on time-out.
    bool WaitFor(uint32_t msg, int count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    void Record(FrameEvent event);

    mutable std::mutex m_lock;
    mutable std::condition_variable m_cv;
    std::vector<FrameEvent> m_events;
    std::deque<int> m_answers;
    std::function<void(const FrameEvent&)> m_onBox;
    std::function<void(const std::string&)> m_onLog;
};

// Whether `line` is one of the lines (a frame's log lines, say).
bool Contains(const std::vector<std::string>& lines, const std::string& line);

// Boxes without an owner.
class RecordingDesktop final : public platform::DesktopBoxes {
public:
    int MessageBox(std::string_view text, std::string_view caption, uint32_t style) override;
    std::vector<FrameEvent> boxes;
};

}  // namespace zelmor::test
