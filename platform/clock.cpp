#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/windows_api.h"

#ifndef _WIN32
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#endif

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

bool SleepInterrupt::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_lock);
    return m_cv.wait_until(lock, deadline,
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

#ifdef _WIN32

void RealClock::SleepMs(uint32_t ms, SleepInterrupt* wake) {
    // The device pacing is made of these sleeps, so they must neither end early nor
    // late. Timed waits here end on the system's timer tick, which may be coarser than
    // a millisecond: the thread sleeps to a millisecond before the deadline and yields
    // for the rest.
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

#else

void RealClock::SleepMs(uint32_t ms, SleepInterrupt* wake) {
    // The device pacing is made of these sleeps, so they must neither end early nor
    // late. The thread sleeps to an absolute deadline on the monotonic clock (the
    // condition variable's wait through pthread_cond_clockwait), which never ends early
    // and uses no processor; but the kernel wakes it some time after the deadline, tens
    // of microseconds on a quiet machine and well over a hundred on a busy virtual one,
    // which adds up over the thousands of sleeps of an upgrade. So each thread learns how
    // late its wake-ups come and sleeps to that much before the deadline; a wake-up that
    // then comes early yields for the few microseconds that are left.
    using namespace std::chrono;
    const auto start = steady_clock::now();
    const auto deadline = start + milliseconds(ms);
    // The timer slack (50 us by default, by which the kernel may put a wake-up off to
    // group it with others) is set to its least on the thread's first sleep.
    thread_local const bool tightSlack = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)tightSlack;
    // A running estimate of how late a wake-up comes, at most MAX_LEAD.
    constexpr nanoseconds MAX_LEAD = microseconds(500);
    thread_local nanoseconds lead{0};

    const auto target = std::max(start, deadline - lead);
    if (wake) {
        if (wake->WaitUntil(target)) return;
    } else {
        const auto sinceEpoch = duration_cast<nanoseconds>(target.time_since_epoch()).count();
        timespec at{};
        at.tv_sec = static_cast<time_t>(sinceEpoch / 1000000000);
        at.tv_nsec = static_cast<long>(sinceEpoch % 1000000000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    if (target > start) {
        const nanoseconds late = std::min<nanoseconds>(steady_clock::now() - target, MAX_LEAD);
        lead += (late - lead) / 8;
    }
    while (steady_clock::now() < deadline) {
        if (wake && wake->Raised()) return;
        std::this_thread::yield();
    }
}

#endif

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
