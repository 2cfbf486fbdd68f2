// Ctrl+C while a procedure runs: the first asks the procedure to stop by its own
// path, later ones are ignored so a report is never cut in the middle.
#pragma once

namespace zelmor::cli {

class InterruptGuard {
public:
    InterruptGuard();   // catches SIGINT, SIGTERM, SIGHUP; Ctrl+C and Ctrl+Break on Windows
    ~InterruptGuard();  // restores what was there before

    // How many interrupts arrived since the guard was made.
    static int Count();
};

}  // namespace zelmor::cli
