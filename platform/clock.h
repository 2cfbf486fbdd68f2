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
};

class RealClock final : public Clock {
public:
    uint32_t TickMs() override;
    void SleepMs(uint32_t ms, SleepInterrupt* wake = nullptr) override;
    bool IsVirtual() const override { return false; }
};

class VirtualClock final : public Clock {
public:
    explicit VirtualClock(uint64_t startMs = 0) : m_nowMs(startMs) {}

    uint32_t TickMs() override { return static_cast<uint32_t>(NowMs()); }
    void SleepMs(uint32_t ms, SleepInterrupt* wake = nullptr) override;
    bool IsVirtual() const override { return true; }

    uint64_t NowMs() const { return m_nowMs.load(std::memory_order_acquire); }
    void Advance(uint64_t ms) { m_nowMs.fetch_add(ms, std::memory_order_acq_rel); }

private:
    std::atomic<uint64_t> m_nowMs;
};

}  // namespace zelmor::platform
