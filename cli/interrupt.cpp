#include "cli/interrupt.h"

#include <atomic>
#include <csignal>

namespace zelmor::cli {

namespace {
std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

struct sigaction g_oldInt;
struct sigaction g_oldTerm;

void OnInterrupt(int) {
    g_interrupts.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

InterruptGuard::InterruptGuard() {
    g_interrupts.store(0);
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &g_oldInt);
    sigaction(SIGTERM, &action, &g_oldTerm);
}

InterruptGuard::~InterruptGuard() {
    sigaction(SIGINT, &g_oldInt, nullptr);
    sigaction(SIGTERM, &g_oldTerm, nullptr);
}

int InterruptGuard::Count() {
    return g_interrupts.load(std::memory_order_relaxed);
}

}  // namespace zelmor::cli
