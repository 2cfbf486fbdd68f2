// Millisecond tick counter and sleeps. The real clock follows a monotonic clock; the
// virtual clock only moves when somebody sleeps or waits on it, so every wait of a
// procedure passes at once and deterministically.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace zelmor::platform {

// Wakes sleeps early: once raised, every sleep that is given this interrupt returns
// at once, now and later, until Reset.
class SleepInterrupt {
public:
    void Raise();
    void Reset();
    bool Raised() const { return m_raised.load(std::memory_order_acquire); }

    // Waits up to ms for Raise; true when raised.
    bool WaitFor(uint32_t ms);
    // Waits for Raise until the steady clock reaches `deadline`, never returning before
    // it unless raised; true when raised.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::atomic<bool> m_raised{false};
};

class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since an arbitrary start; wraps like a 32-bit tick counter.
    virtual uint32_t TickMs() = 0;

    // Sleeps ms milliseconds, or less when `wake` is raised.
    virtual void SleepMs(uint32_t ms, SleepInterrupt* wake = nullptr) = 0;

    // True for a clock on which time passes only through SleepMs.
    virtual bool IsVirtual() const = 0;

    // The calling thread waits for another thread (a lock it holds), not for time:
    // a virtual clock may move on meanwhile. Called in pairs.
    virtual void BeginOtherWait() {}
    virtual void EndOtherWait() {}
};

// Marks a wait on another thread for the clock, for as long as it lives.
class OtherWait {
public:
    explicit OtherWait(Clock& clock) : m_clock(clock) { m_clock.BeginOtherWait(); }
    ~OtherWait() { m_clock.EndOtherWait(); }
    OtherWait(const OtherWait&) = delete;
    OtherWait& operator=(const OtherWait&) = delete;

private:
    Clock& m_clock;
};

class RealClock final : public Clock {
public:
    uint32_t TickMs() override;
    void SleepMs(uint32_t ms, SleepInterrupt* wake = nullptr) override;
    bool IsVirtual() const override { return false; }
};

// Time that passes only through sleeps. With one thread of control a sleep passes at
// once. Threads of control that run side by side (one per device) join the clock:
// then time moves only when every one of them sleeps or waits on another, to the
// earliest deadline among the sleepers, so that each sees the others' time as it would
// on a real clock.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(uint64_t startMs = 0) : m_nowMs(startMs) {}

    uint32_t TickMs() override { return static_cast<uint32_t>(NowMs()); }
    void SleepMs(uint32_t ms, SleepInterrupt* wake = nullptr) override;
    bool IsVirtual() const override { return true; }
    void BeginOtherWait() override;
    void EndOtherWait() override;

    uint64_t NowMs() const { return m_nowMs.load(std::memory_order_acquire); }
    void Advance(uint64_t ms) { m_nowMs.fetch_add(ms, std::memory_order_acq_rel); }

    // A thread of control that runs side by side with others from now on, and its end.
    void Join();
    void Leave();

private:
    // Moves time to the earliest deadline when every participant is waiting.
    void MoveOnLocked();

    std::atomic<uint64_t> m_nowMs;
    std::mutex m_lock;
    std::condition_variable m_moved;
    int m_participants = 0;
    int m_waiting = 0;                    // sleeping, or waiting on another thread
    std::multiset<uint64_t> m_deadlines;  // of the sleepers
};

// A participant of a virtual clock for as long as it lives; nothing on a real one.
class ClockParticipant {
public:
    explicit ClockParticipant(Clock& clock)
        : m_clock(clock.IsVirtual() ? static_cast<VirtualClock*>(&clock) : nullptr) {
        if (m_clock) m_clock->Join();
    }
    ~ClockParticipant() {
        if (m_clock) m_clock->Leave();
    }
    ClockParticipant(const ClockParticipant&) = delete;
    ClockParticipant& operator=(const ClockParticipant&) = delete;

private:
    VirtualClock* m_clock;
};

}  // namespace zelmor::platform
