// The real clock's sleeps: the device pacing is made of them, so none may end before its
// time, and teardown must still be able to cut one short.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zelmor::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(RealClock, SleepsNeverEndEarly) {
    RealClock clock;
    SleepInterrupt wake;
    // Enough sleeps in a row for the clock to have learnt how late its wake-ups come.
    for (int round = 0; round < 20; ++round) {
        for (const uint32_t ms : {0u, 1u, 3u}) {
            for (SleepInterrupt* interrupt : {static_cast<SleepInterrupt*>(nullptr), &wake}) {
                const auto start = steady_clock::now();
                clock.SleepMs(ms, interrupt);
                EXPECT_GE(steady_clock::now() - start, milliseconds(ms))
                    << ms << " ms, round " << round << (interrupt ? ", interruptible" : "");
            }
        }
    }
}

TEST(RealClock, RaisedInterruptEndsASleepAtOnce) {
    RealClock clock;
    SleepInterrupt wake;
    std::thread raiser([&] {
        std::this_thread::sleep_for(milliseconds(5));
        wake.Raise();
    });
    const auto start = steady_clock::now();
    clock.SleepMs(60000, &wake);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
    raiser.join();
    // Raised, it keeps every later sleep from starting.
    const auto again = steady_clock::now();
    clock.SleepMs(60000, &wake);
    EXPECT_LT(steady_clock::now() - again, std::chrono::seconds(30));
}

}  // namespace
}  // namespace zelmor::platform
