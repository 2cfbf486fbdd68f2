#include "platform/clock.h"

#include <chrono>
#include <thread>

#include "platform/windows_api.h"

namespace zelmor::platform {

void SleepInterrupt::Raise() {
    {
        std::lock_guard lock(m_lock);
        m_raised.store(true, std::memory_order_release);
    }
    m_cv.notify_all();
}

void SleepInterrupt::Reset() {
    std::lock_guard lock(m_lock);
    m_raised.store(false, std::memory_order_release);
}

bool SleepInterrupt::WaitFor(uint32_t ms) {
    std::unique_lock lock(m_lock);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms),
                         [this] { return m_raised.load(std::memory_order_acquire); });
}

uint32_t RealClock::TickMs() {
#ifdef _WIN32
    // The system's millisecond tick counter: monotonic, and unaffected by changes of
    // the wall clock.
    return static_cast<uint32_t>(GetTickCount64());
#else
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(ms);
#endif
}

void RealClock::SleepMs(uint32_t ms, SleepInterrupt* wake) {
    // The device pacing is made of these sleeps, so they must neither end early nor
    // late: the thread sleeps to a millisecond before the deadline (waking up from a
    // timed wait takes a good fraction of one) and yields for the rest.
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(ms);
    constexpr uint32_t SPIN_MS = 1;
    if (ms > SPIN_MS) {
        const uint32_t coarse = ms - SPIN_MS;
        if (wake) {
            if (wake->WaitFor(coarse)) return;
        } else {
            std::this_thread::sleep_for(milliseconds(coarse));
        }
    }
    while (steady_clock::now() < deadline) {
        if (wake && wake->Raised()) return;
        std::this_thread::yield();
    }
}

void VirtualClock::SleepMs(uint32_t ms, SleepInterrupt* wake) {
    if (wake && wake->Raised()) return;
    std::unique_lock lock(m_lock);
    if (m_participants == 0) {
        Advance(ms);
        return;
    }
    const uint64_t deadline = NowMs() + ms;
    const auto entry = m_deadlines.insert(deadline);
    ++m_waiting;
    MoveOnLocked();
    // A raised interrupt is noticed within a few milliseconds of real time.
    while (NowMs() < deadline && !(wake && wake->Raised()))
        m_moved.wait_for(lock, std::chrono::milliseconds(5));
    m_deadlines.erase(entry);
    --m_waiting;
}

void VirtualClock::BeginOtherWait() {
    std::lock_guard lock(m_lock);
    if (m_participants == 0) return;
    ++m_waiting;
    MoveOnLocked();
}

void VirtualClock::EndOtherWait() {
    std::lock_guard lock(m_lock);
    if (m_participants == 0) return;
    --m_waiting;
}

void VirtualClock::Join() {
    std::lock_guard lock(m_lock);
    ++m_participants;
}

void VirtualClock::Leave() {
    std::lock_guard lock(m_lock);
    --m_participants;
    MoveOnLocked();
}

void VirtualClock::MoveOnLocked() {
    if (m_participants == 0 || m_waiting < m_participants || m_deadlines.empty()) return;
    const uint64_t earliest = *m_deadlines.begin();
    if (earliest > NowMs()) m_nowMs.store(earliest, std::memory_order_release);
    m_moved.notify_all();
}

}  // namespace zelmor::platform
