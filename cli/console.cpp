/*
 * Turns calls from several threads into whole lines on two streams, an optional log and a view at
 * the bottom of the terminal. m_lock covers each write together with the record of what is drawn:
 * a line first erases the view, is printed in its place, and the view stays away until the next
 * Draw. The one-unit view keeps its bar in m_bar; the other views count their rows in
 * m_drawnLines, which stays 0 off a terminal.
 */
#include "cli/console.h"

#include <ostream>

#include "frontend/device_info_text.h"
#include "platform/format.h"

namespace zelmor::cli {

using platform::Format;

namespace {

// A unit's state in the station's view: what it is doing, with its percent.
std::string StageText(const Unit& unit) {
    switch (unit.stage.load()) {
        case Stage::WaitingForLabel:
            return "waiting for its label to be scanned";
        case Stage::Starting:
            return "starting";
        case Stage::Running:
            if (Restarting(unit)) return "restarting";
            return Format(
                "%s %3u%%",
                unit.result.operation == Operation::Calibrate ? "calibrating" : "upgrading",
                unit.percent.load());
        case Stage::Checking:
            return "checking";
        case Stage::Calibrating:
            return "calibrating";
        case Stage::Ended:
            return VerdictName(unit.result.verdict);
    }
    return {};
}

// A unit's bar in the several-units view.
std::string BarText(const Unit& unit) {
    constexpr int WIDTH = 10;
    // Read once, so that the bar and the number after it agree even if the percent changes
    // meanwhile.
    const uint32_t percent = unit.percent.load();
    std::string bar;
    if (Restarting(unit)) {
        // Ten columns, as wide as the bar, so the percent after it does not shift.
        bar = "  restart ";
    } else {
        // Rounds down: 37 percent fills 370 / 100 = 3 of the 10 cells, and the last cell fills
        // only at 100.
        const int filled = static_cast<int>(percent) * WIDTH / 100;
        for (int i = 0; i < WIDTH; ++i)
            bar += i < filled ? "\u2588" : "\u2591";
    }
    return bar + Format(" %3u%%", percent) + (unit.finished.load() ? "  done" : "");
}

}  // namespace

Console::Console(std::ostream& out, std::ostream& err, ConsoleView view, bool terminal,
                 std::ostream* log)
    : m_out(out),
      m_err(err),
      m_view(view),
      m_terminal(terminal),
      m_log(log),
      m_bar(err, terminal && view == ConsoleView::One),
      m_outLines([this](std::string line) { PlainLine(line, false); }),
      m_errLines([this](std::string line) { PlainLine(line, true); }) {}

std::string Console::Prefixed(const Unit& unit, const std::string& text) const {
    if (m_view == ConsoleView::One) return text;
    return Format("[%d] ", unit.result.number) + unit.where + ' ' + text;
}

void Console::UnitLine(const Unit& unit, const std::string& text, bool toError) {
    Line(unit, text, toError, false);
}

void Console::UnitNotice(const Unit& unit, const std::string& text, bool toError) {
    Line(unit, text, toError, true);
}

void Console::Line(const Unit& unit, const std::string& text, bool toError, bool always) {
    const std::string line = Prefixed(unit, text);
    std::lock_guard lock(m_lock);
    // Logged before the return below, so the log also gets the lines that the drawn view stands in
    // for.
    if (m_log) *m_log << line << '\n' << std::flush;
    if (m_terminal && !toError && !always && m_view != ConsoleView::One) return;
    ClearLocked();
    (toError ? m_err : m_out) << line << '\n' << std::flush;
}

void Console::ErrorLine(const std::string& text) {
    PlainLine(text, true);
}

// Adds no unit prefix and writes nothing to the log. It takes m_lock, which is not recursive, so a
// caller must not hold it already.
void Console::PlainLine(const std::string& text, bool toError) {
    std::lock_guard lock(m_lock);
    ClearLocked();
    (toError ? m_err : m_out) << text << '\n' << std::flush;
}

void Console::Draw(const std::vector<const Unit*>& units, const std::string& footer) {
    if (!m_terminal) return;
    std::lock_guard lock(m_lock);
    if (m_view == ConsoleView::One) {
        if (m_barEnded || units.empty()) return;
        m_bar.Show(units.front()->percent.load(), Restarting(*units.front()));
        return;
    }
    ClearLocked();
    for (const Unit* unit : units) {
        m_err << Format("[%d] ", unit->result.number) << unit->where << ' '
              << DeviceKindName(unit->result.record.dwKind) << "  "
              << (m_view == ConsoleView::Units ? BarText(*unit) : StageText(*unit)) << "\033[K\n";
    }
    // ClearLocked goes up by this count, so it must equal the rows written, the footer's included.
    // Each row ends in a newline, which leaves the cursor at the start of the row below the view.
    m_drawnLines = units.size();
    if (!footer.empty()) {
        m_err << footer << "\033[K\n";
        ++m_drawnLines;
    }
    m_err << std::flush;
}

void Console::ProceduresStart() {
    std::lock_guard lock(m_lock);
    if (m_view == ConsoleView::One) m_bar.Restart();
}

void Console::ProcedureEnded(const Unit& unit) {
    std::lock_guard lock(m_lock);
    if (m_view != ConsoleView::One || m_barEnded) return;
    // The last Draw may have shown an older percent, so the final one is drawn before the bar is
    // left behind. m_barEnded then turns every later Draw of this view into a no-op.
    if (m_terminal) m_bar.Show(unit.percent.load(), false);
    m_bar.Finish();
    m_barEnded = true;
}

void Console::Clear() {
    std::lock_guard lock(m_lock);
    ClearLocked();
}

// The caller holds m_lock.
void Console::ClearLocked() {
    if (m_view == ConsoleView::One) {
        m_bar.Clear();
        return;
    }
    // Terminals take a count of 0 as 1, so without this return the sequence below would erase a
    // printed line.
    if (m_drawnLines == 0) return;
    // Moves up to the first drawn row and erases to the end of the screen: three units and a
    // footer make it 4 rows.
    m_err << "\033[" << m_drawnLines << "F\033[J";
    m_drawnLines = 0;
}

}  // namespace zelmor::cli
