// The command-line tool's frame: log lines are printed as they are sent, posted
// messages are queued for the main thread, and message boxes become lines.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>

#include "platform/message.h"

namespace zelmor::cli {

struct PostedMessage {
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
};

class CliFrame final : public platform::MessageTarget, public platform::DesktopBoxes {
public:
    CliFrame(std::ostream& out, std::ostream& err) : m_out(out), m_err(err) {}

    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    bool Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    int MessageBox(std::string_view text, std::string_view caption, uint32_t style) override;

    // Where log lines go (standard output for procedures, standard error for the
    // search before a listing); null: nowhere.
    void SetLogStream(std::ostream* stream);
    // Called for every log line and box text, after printing (for --json summaries).
    void OnText(std::function<void(std::string_view text, uint32_t style, bool box)> hook);
    // Called before each log line is printed (the progress bar clears its line).
    void BeforePrint(std::function<void()> hook);
    void SetQuietBoxes(bool quiet) { m_quietBoxes = quiet; }

    // Waits for the next posted message.
    PostedMessage Next();
    // Waits at most `ms` for the next posted message.
    bool NextFor(PostedMessage& message, uint32_t ms);

private:
    std::ostream& m_out;
    std::ostream& m_err;
    std::ostream* m_log = nullptr;
    bool m_quietBoxes = false;
    std::mutex m_printLock;
    std::function<void(std::string_view, uint32_t, bool)> m_onText;
    std::function<void()> m_beforePrint;

    std::mutex m_queueLock;
    std::condition_variable m_queueCv;
    std::deque<PostedMessage> m_queue;
};

}  // namespace zelmor::cli
