#include "ui/frame_target.h"

#include <QMetaObject>
#include <QObject>

namespace zelmor::ui {

// Lives on the GUI thread beside the frame; each queued wake-up handles one item of
// the target's queue, so items are handled in the order they were queued, also when
// a handler runs a modal loop of its own.
class FrameTargetPump final : public QObject {
    Q_OBJECT
public:
    FrameTargetPump(QObject* owner, std::weak_ptr<FrameTarget> target)
        : QObject(owner), m_target(std::move(target)) {}
    ~FrameTargetPump() override {
        if (auto target = m_target.lock()) target->Close();
    }

    Q_INVOKABLE void Drain() {
        if (auto target = m_target.lock()) target->HandleOne();
    }

private:
    std::weak_ptr<FrameTarget> m_target;
};

FrameTarget::FrameTarget(MessageHandler onMessage, BoxHandler onBox)
    : m_guiThread(std::this_thread::get_id()),
      m_onMessage(std::move(onMessage)),
      m_onBox(std::move(onBox)) {}

std::shared_ptr<FrameTarget> FrameTarget::Create(QObject* owner, MessageHandler onMessage,
                                                 BoxHandler onBox) {
    std::shared_ptr<FrameTarget> target(new FrameTarget(std::move(onMessage), std::move(onBox)));
    // The owner deletes the pump; until Close the target only posts wake-ups to it.
    target->m_pump = new FrameTargetPump(owner, target);
    return target;
}

FrameTarget::~FrameTarget() = default;

void FrameTarget::Close() {
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        m_queue.clear();
        m_pump = nullptr;
    }
    m_answered.notify_all();
}

bool FrameTarget::IsClosed() const {
    std::lock_guard lock(m_lock);
    return m_closed;
}

int FrameTarget::WaitingCallers() const {
    std::lock_guard lock(m_lock);
    return m_waiting;
}

bool FrameTarget::Enqueue(Pending pending) {
    std::lock_guard lock(m_lock);
    if (m_closed) return false;
    m_queue.push_back(std::move(pending));
    // Under the lock: Close cannot run in between, so the pump is still alive.
    QMetaObject::invokeMethod(m_pump, "Drain", Qt::QueuedConnection);
    return true;
}

intptr_t FrameTarget::EnqueueAndWait(Pending pending, intptr_t closedResult) {
    auto call = std::make_shared<Call>();
    pending.call = call;
    std::unique_lock lock(m_lock);
    if (m_closed) return closedResult;
    m_queue.push_back(std::move(pending));
    QMetaObject::invokeMethod(m_pump, "Drain", Qt::QueuedConnection);
    ++m_waiting;
    m_answered.wait(lock, [&] { return call->done || m_closed; });
    --m_waiting;
    return call->done ? call->result : closedResult;
}

void FrameTarget::HandleOne() {
    Pending pending;
    {
        std::lock_guard lock(m_lock);
        if (m_closed || m_queue.empty()) return;
        pending = std::move(m_queue.front());
        m_queue.pop_front();
    }
    const intptr_t result = Run(pending);
    if (pending.call) {
        {
            std::lock_guard lock(m_lock);
            pending.call->result = result;
            pending.call->done = true;
        }
        m_answered.notify_all();
    }
}

intptr_t FrameTarget::Run(const Pending& pending) {
    if (pending.kind == Pending::Box) return m_onBox(pending.text, pending.caption, pending.style);
    const uintptr_t wParam =
        pending.hasText ? reinterpret_cast<uintptr_t>(pending.text.c_str()) : pending.wParam;
    return m_onMessage(pending.msg, wParam, pending.lParam);
}

intptr_t FrameTarget::Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    if (OnGuiThread()) return IsClosed() ? 0 : m_onMessage(msg, wParam, lParam);
    Pending pending;
    pending.msg = msg;
    pending.wParam = wParam;
    pending.lParam = lParam;
    if (msg == platform::UWM_LOG_TEXT && wParam) {
        // Copied: a caller released by Close returns while the text may still be queued.
        pending.hasText = true;
        pending.text = reinterpret_cast<const char*>(wParam);
    }
    return EnqueueAndWait(std::move(pending), 0);
}

bool FrameTarget::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    Pending pending;
    pending.msg = msg;
    pending.wParam = wParam;
    pending.lParam = lParam;
    return Enqueue(std::move(pending));
}

int FrameTarget::MessageBox(std::string_view text, std::string_view caption, uint32_t style) {
    if (OnGuiThread()) return IsClosed() ? platform::IDCANCEL : m_onBox(text, caption, style);
    Pending pending;
    pending.kind = Pending::Box;
    pending.text = std::string(text);
    pending.caption = std::string(caption);
    pending.style = style;
    return static_cast<int>(EnqueueAndWait(std::move(pending), platform::IDCANCEL));
}

}  // namespace zelmor::ui

#include "frame_target.moc"
