// Running one unit: a device manager of its own for one selected device, its procedure,
// the check after an upgrade and its record, and the console every unit of a run
// prints to. Several units (cli/units.cpp) and the station (cli/station.cpp) are made
// of these.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/session.h"
#include "cli/unit_record.h"
#include "cli/verdict.h"
#include "frontend/device_info_text.h"
#include "frontend/unit_history.h"
#include "frontend/upgrade_check.h"
#include "platform/clock.h"
#include "platform/format.h"

namespace zelmor::cli {

using platform::Format;

enum class Operation { Upgrade, Calibrate };

// One selected device and what became of it.
struct Unit {
    int number = 0;  // in the search before the run
    TOUCH_DEVICE_INFO record{};
    std::string where;  // the port, or the path where the port is unknown

    // Updated by the unit's thread while it runs, read by the display.
    std::atomic<uint32_t> percent{0};
    std::atomic<bool> marquee{false};
    std::atomic<bool> finished{false};

    // Complete once the unit's thread has ended.
    ProcedureOutcome outcome = ProcedureOutcome::Failed;
    Verdict verdict = Verdict::Failed;
    std::string failure;
    std::string reason;
    std::optional<UpgradeCheck> check;
    double seconds = 0;
    // The appearances on the bus its own searches saw on its port: as long as only these
    // are there, the unit has not left (a station takes a new appearance as a new unit).
    std::set<std::string> appearances;
};

// Everything the run prints, from whichever thread: whole lines under one lock, and
// on a terminal one progress line per unit, redrawn in place by the main thread.
class Console {
public:
    Console(std::ostream& out, std::ostream& err, bool terminal)
        : m_out(out), m_err(err), m_terminal(terminal) {}

    // A unit's log line; on a terminal the progress lines stand for them.
    void UnitLine(const Unit& unit, const std::string& text, bool toError) {
        if (m_terminal && !toError) return;
        std::lock_guard lock(m_lock);
        ClearLocked();
        (toError ? m_err : m_out) << '[' << unit.number << "] " << unit.where << ' ' << text << '\n'
                                  << std::flush;
    }
    void ErrorLine(const std::string& text) {
        std::lock_guard lock(m_lock);
        ClearLocked();
        m_err << text << '\n' << std::flush;
    }

    void Draw(const std::vector<std::unique_ptr<Unit>>& units) {
        if (!m_terminal) return;
        std::lock_guard lock(m_lock);
        ClearLocked();
        constexpr int WIDTH = 10;
        for (const auto& unit : units) {
            const uint32_t percent = unit->percent.load();
            std::string bar;
            if (unit->marquee.load()) {
                bar = "  restart ";
            } else {
                const int filled = static_cast<int>(percent) * WIDTH / 100;
                for (int i = 0; i < WIDTH; ++i)
                    bar += i < filled ? "\u2588" : "\u2591";
            }
            m_err << '[' << unit->number << "] " << unit->where << ' '
                  << DeviceKindName(unit->record.dwKind) << "  " << bar << ' '
                  << Format("%3u%%", percent) << (unit->finished.load() ? "  done" : "")
                  << "\033[K\n";
        }
        m_err << std::flush;
        m_drawnLines = units.size();
    }

private:
    void ClearLocked() {
        if (m_drawnLines == 0) return;
        m_err << "\033[" << m_drawnLines << "F\033[J";
        m_drawnLines = 0;
    }

    std::ostream& m_out;
    std::ostream& m_err;
    const bool m_terminal;
    std::mutex m_lock;
    size_t m_drawnLines = 0;
};

// How long a station waits for a unit that was not back after its upgrade: a unit that
// comes back on its port within this time is the same unit, and is checked again.
constexpr uint32_t LATE_RETURN_MS = 30000;

struct RunContext {
    Operation operation;
    bool calibrateAfter;   // a station's units are calibrated after a verified upgrade
    bool awaitLateReturn;  // a station's unit not back after its upgrade is waited for
    const GlobalOptions& options;
    const DeviceManagerEnvironment& environment;  // shared by every unit's manager
    const CTouchDeviceManager& checked;           // holds the checked image
    Console& console;
    std::string hexPath;
    std::string imageSha256;
};

// Where a unit sits: its port, or its path where the port is unknown.
std::string PlaceOf(const TOUCH_DEVICE_INFO& record);

// What became of the unit, for its JSON object and its record.
UnitResult ResultOf(const Unit& unit, const char* operation);
std::vector<Verdict> VerdictsOf(const std::vector<std::unique_ptr<Unit>>& units);

// A session whose trace lines (--trace) go through the console, between its own lines.
bool OpenConsoleSession(const GlobalOptions& options, Console& console, std::ostream& out,
                        std::ostream& err, Session& session);

// On the virtual clock the units' times pass side by side, as on a real one: each unit
// takes part in the clock from before its thread starts to its end.
std::unique_ptr<platform::ClockParticipant> JoinClock(const RunContext& context);

// One unit's procedure on a device manager of its own, then the check of an upgrade, on
// the calling thread (a unit's own). `participant` joined the clock before the thread
// was started, so that no time passes on the virtual clock while it is still starting;
// it leaves with the unit's end, when `unit.finished` is set.
void RunUnit(const RunContext& context, Unit& unit,
             std::unique_ptr<platform::ClockParticipant> participant);

}  // namespace zelmor::cli
