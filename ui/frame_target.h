// The frame's window as the device manager's workers see it. Workers call Send, Post
// and MessageBox from their own threads; the calls are carried to the GUI thread,
// where the frame's handlers run:
//  - Send blocks the caller until the GUI thread has handled the message (a log
//    line's text is copied first, so it stays valid however the call ends);
//  - Post queues the message and returns at once;
//  - MessageBox shows the frame's modal box on the GUI thread and blocks the caller
//    until the box is closed.
// Calls made on the GUI thread itself run the handler directly.
//
// Close (GUI thread) releases every caller still waiting and turns every later call
// into a no-op, so a frame that is going away never waits for a worker that waits for
// it. Messages queued before Close and not yet handled are dropped.
//
// The hand-over goes through this class's own mutex and queue; the Qt event that
// wakes the GUI thread carries no data.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/message.h"

class QObject;

namespace zelmor::ui {

class FrameTargetPump;

class FrameTarget final : public platform::MessageTarget,
                          public std::enable_shared_from_this<FrameTarget> {
public:
    using MessageHandler = std::function<intptr_t(uint32_t msg, uintptr_t wParam, intptr_t lParam)>;
    using BoxHandler =
        std::function<int(std::string_view text, std::string_view caption, uint32_t style)>;

    // Built on the GUI thread. The handlers run there; `owner` (the frame) parents
    // the object that receives the wake-ups, and closing it closes the target.
    static std::shared_ptr<FrameTarget> Create(QObject* owner, MessageHandler onMessage,
                                               BoxHandler onBox);
    ~FrameTarget() override;

    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    bool Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    int MessageBox(std::string_view text, std::string_view caption, uint32_t style) override;

    // GUI thread. Idempotent.
    void Close();
    bool IsClosed() const;

    // Callers blocked in Send or MessageBox right now.
    int WaitingCallers() const;

private:
    friend class FrameTargetPump;

    struct Call {
        intptr_t result = 0;
        bool done = false;
    };
    struct Pending {
        enum Kind { Message, Box } kind = Message;
        uint32_t msg = 0;
        uintptr_t wParam = 0;
        intptr_t lParam = 0;
        bool hasText = false;
        std::string text;  // log text, or box text
        std::string caption;
        uint32_t style = 0;
        std::shared_ptr<Call> call;  // set for Send and MessageBox
    };

    FrameTarget(MessageHandler onMessage, BoxHandler onBox);

    bool OnGuiThread() const { return std::this_thread::get_id() == m_guiThread; }
    // Queues an item and wakes the GUI thread; false when closed.
    bool Enqueue(Pending pending);
    // Queues an item and waits for its answer; `closedResult` when closed first.
    intptr_t EnqueueAndWait(Pending pending, intptr_t closedResult);
    // GUI thread: handles the oldest queued item.
    void HandleOne();
    intptr_t Run(const Pending& pending);

    const std::thread::id m_guiThread;
    MessageHandler m_onMessage;
    BoxHandler m_onBox;

    mutable std::mutex m_lock;
    std::condition_variable m_answered;
    bool m_closed = false;
    int m_waiting = 0;
    std::deque<Pending> m_queue;
    FrameTargetPump* m_pump = nullptr;  // GUI-thread object; used under m_lock while open
};

}  // namespace zelmor::ui
