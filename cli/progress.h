// The terminal's progress display on standard error: a bar with the percentage and
// the elapsed time, or a spinner while the device restarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>

namespace zelmor::cli {

class ProgressDisplay {
public:
    // An inactive display draws nothing.
    ProgressDisplay(std::ostream& err, bool active);

    // Its elapsed time counts from now.
    void Restart();
    // Redraws with the percent or the spinner, which turns on every call.
    void Show(uint32_t percent, bool marquee);
    // Clears the line before other output; the next Tick draws again.
    void Clear();
    // Ends the display, leaving the last state on its own line.
    void Finish();

private:
    void Draw();

    std::ostream& m_err;
    bool m_active;
    bool m_drawn = false;
    bool m_marquee = false;
    uint32_t m_percent = 0;
    unsigned m_spin = 0;
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace zelmor::cli
