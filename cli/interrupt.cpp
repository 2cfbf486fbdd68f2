#include "cli/interrupt.h"

#include <atomic>
#include <iterator>

#ifdef _WIN32
#include "platform/windows_api.h"
#else
#include <csignal>
#endif

namespace zelmor::cli {

namespace {
std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

#ifdef _WIN32
// Runs on a thread of its own that the console starts. Ctrl+C and Ctrl+Break are
// taken; closing the console window still ends the program as it always does.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    g_interrupts.fetch_add(1, std::memory_order_relaxed);
    return TRUE;
}
#else
// A dropped terminal or SSH session (SIGHUP) is an interrupt like Ctrl+C: the
// procedure stops by its own path rather than dying mid-flash.
constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_old[std::size(SIGNALS)];

void OnInterrupt(int) {
    g_interrupts.fetch_add(1, std::memory_order_relaxed);
}
#endif
}  // namespace

InterruptGuard::InterruptGuard() {
    g_interrupts.store(0);
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(SIGNALS); ++i)
        sigaction(SIGNALS[i], &action, &g_old[i]);
#endif
}

InterruptGuard::~InterruptGuard() {
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
#else
    for (size_t i = 0; i < std::size(SIGNALS); ++i)
        sigaction(SIGNALS[i], &g_old[i], nullptr);
#endif
}

int InterruptGuard::Count() {
    return g_interrupts.load(std::memory_order_relaxed);
}

}  // namespace zelmor::cli
