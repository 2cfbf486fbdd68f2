// Everything a run of units prints, from whichever thread: whole lines under one lock,
// and on a terminal a view of the units that the main thread redraws in place.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "cli/line_stream.h"
#include "cli/progress.h"
#include "cli/unit.h"

namespace zelmor::cli {

enum class ConsoleView {
    One,      // `upgrade N`: the procedure's lines as they are, under one progress bar
    Units,    // several at once: lines named by their unit, a bar per unit on a terminal
    Station,  // a station: lines named by their unit; on a terminal a line per unit's state
};

class Console {
public:
    // `terminal`: standard error is a terminal the view may be drawn on. `log`: where
    // every unit's lines go as well (a station's log file), or null.
    Console(std::ostream& out, std::ostream& err, ConsoleView view, bool terminal,
            std::ostream* log = nullptr);

    // A unit's line, for standard error or standard output. On a terminal the drawn
    // view stands for a unit's ordinary lines (except in the one-unit view).
    void UnitLine(const Unit& unit, const std::string& text, bool toError);
    // A unit's line that is printed on a terminal too (a station's news of a unit).
    void UnitNotice(const Unit& unit, const std::string& text, bool toError);
    // A line of the run's own, for standard error, never drawn over.
    void ErrorLine(const std::string& text);
    // Streams whose lines reach standard output and standard error as the run's own
    // lines; one writer at a time each.
    std::ostream& Out() { return m_outLines; }
    std::ostream& Err() { return m_errLines; }

    // Redraws the view of `units` with `footer` below it (the station's count).
    void Draw(const std::vector<const Unit*>& units, const std::string& footer = {});
    // The run's procedures start: the one-unit bar's clock counts from now, not from
    // the confirmation before them.
    void ProceduresStart();
    // The unit's procedure has ended: the one-unit bar is left on its line, as it ended.
    void ProcedureEnded(const Unit& unit);
    // Clears what is drawn, for what the run prints at its end.
    void Clear();

    bool Drawing() const { return m_terminal; }

private:
    void Line(const Unit& unit, const std::string& text, bool toError, bool always);
    void PlainLine(const std::string& text, bool toError);
    void ClearLocked();
    std::string Prefixed(const Unit& unit, const std::string& text) const;

    std::ostream& m_out;
    std::ostream& m_err;
    const ConsoleView m_view;
    const bool m_terminal;
    std::ostream* const m_log;
    std::mutex m_lock;
    size_t m_drawnLines = 0;
    ProgressDisplay m_bar;  // the one-unit view's
    bool m_barEnded = false;
    LineStream m_outLines;
    LineStream m_errLines;
};

}  // namespace zelmor::cli
