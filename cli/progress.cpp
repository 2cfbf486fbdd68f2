/*
 * Draws a progress line that overwrites itself in place. Show stores the state and draws it; Clear
 * and Finish act only while a line stands on the screen, which m_drawn tracks. An inactive display
 * writes nothing.
 */
#include "cli/progress.h"

#include <cstdio>
#include <ostream>
#include <string>

namespace zelmor::cli {

namespace {
constexpr int BAR_WIDTH = 30;
}

ProgressDisplay::ProgressDisplay(std::ostream& err, bool active)
    : m_err(err), m_active(active), m_start(std::chrono::steady_clock::now()) {}

void ProgressDisplay::Restart() {
    m_start = std::chrono::steady_clock::now();
}

void ProgressDisplay::Show(uint32_t percent, bool marquee) {
    m_percent = percent > 100 ? 100 : percent;
    m_marquee = marquee;
    ++m_spin;
    Draw();
}

void ProgressDisplay::Clear() {
    if (!m_active || !m_drawn) return;
    m_err << "\r\033[K" << std::flush;
    m_drawn = false;
}

void ProgressDisplay::Finish() {
    if (!m_active || !m_drawn) return;
    m_err << '\n' << std::flush;
    m_drawn = false;
}

void ProgressDisplay::Draw() {
    if (!m_active) return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_start)
            .count();
    std::string bar(BAR_WIDTH, ' ');
    if (m_marquee) {
        // A block of three running back and forth.
        const unsigned span = BAR_WIDTH - 3;
        // With a span of 27 the counter cycles through 54 steps: 27 puts the block at the right
        // edge and 28 folds back to 26, so it stays within the 30 columns.
        unsigned pos = m_spin % (2 * span);
        if (pos > span) pos = 2 * span - pos;
        bar.replace(pos, 3, "<=>");
    } else {
        // Rounds down: 50 percent fills 15 cells, 99 fills 29, and only 100 fills all 30. Show's
        // cap keeps the bar from growing.
        const int filled = static_cast<int>(m_percent) * BAR_WIDTH / 100;
        bar.replace(0, static_cast<size_t>(filled), static_cast<size_t>(filled), '#');
    }
    char line[96];
    if (m_marquee) {
        std::snprintf(line, sizeof(line), "\r[%s] wait  %02lld:%02lld", bar.c_str(),
                      static_cast<long long>(elapsed / 60), static_cast<long long>(elapsed % 60));
    } else {
        std::snprintf(line, sizeof(line), "\r[%s] %3u%%  %02lld:%02lld", bar.c_str(), m_percent,
                      static_cast<long long>(elapsed / 60), static_cast<long long>(elapsed % 60));
    }
    m_err << line << "\033[K" << std::flush;
    m_drawn = true;
}

}  // namespace zelmor::cli
