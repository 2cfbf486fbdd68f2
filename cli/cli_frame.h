// The command-line tool's frame: posted messages, log lines and message boxes are
// queued in the order they arrive and handled by the thread that made the frame, which
// prints the texts as it takes them. Only that thread writes to the terminal, so the
// progress bar it draws is never cut by a line from a worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/message.h"

namespace zelmor::cli {

struct PostedMessage {
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
};

// When a worker's texts are printed.
enum class FramePrinting {
    OnOwnThread,  // queued for the frame's thread, in order with its posted messages
    AtOnce,       // on the worker's thread as it says them, into streams that take lines
                  // from several threads (a run's console)
};

class CliFrame final : public platform::MessageTarget,
                       public platform::DesktopBoxes,
                       public std::enable_shared_from_this<CliFrame> {
public:
    // The calling thread becomes the frame's own: it takes the messages, and prints
    // unless `printing` says at once.
    CliFrame(std::ostream& out, std::ostream& err,
             FramePrinting printing = FramePrinting::OnOwnThread);

    // A log line is taken by copying it; a box is answered with OK at once. Called on
    // the frame's own thread, both print straight away.
    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    bool Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    int MessageBox(std::string_view text, std::string_view caption, uint32_t style) override;

    // Where log lines go (standard output for procedures, standard error for the
    // search before a listing); null: nowhere.
    void SetLogStream(std::ostream* stream);
    // A stream whose lines reach standard error in order with the frame's other texts
    // (the report trace); lines written after the frame is gone are dropped.
    std::shared_ptr<std::ostream> ErrorLineStream();
    // One line for standard error, printed in order with the frame's other texts.
    void WriteErrorLine(std::string line);

    // The text of the last box with the error icon, for summaries.
    std::string LastErrorText() const;

    // On the frame's thread: prints the texts that came before it and waits for the
    // next posted message.
    PostedMessage Next();
    // The same, waiting at most `ms`; false when no posted message came in that time.
    bool NextFor(PostedMessage& message, uint32_t ms);

private:
    struct Entry {
        enum Kind { Posted, Log, Box, ErrorLine } kind;
        PostedMessage message{};
        std::string text;
        std::string caption;
        uint32_t style = 0;
    };

    void Enqueue(Entry entry);
    // Prints `entry` now on the frame's thread or when printing at once, else queues it.
    void PrintOrEnqueue(Entry entry);
    void Print(const Entry& entry);
    bool Take(PostedMessage& message, std::unique_lock<std::mutex>& lock);

    std::ostream& m_out;
    std::ostream& m_err;
    const std::thread::id m_owner;
    const FramePrinting m_printing;
    std::mutex m_printLock;  // held while printing, and while the log stream changes
    std::ostream* m_log = nullptr;

    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<Entry> m_queue;
    std::string m_lastErrorText;
};

}  // namespace zelmor::cli
