// One selected unit of a run and what became of it, shared by the thread that runs it
// and the one that draws the console.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cli/unit_record.h"

namespace zelmor::cli {

// Where a unit's run is, for the console's line of it.
enum class Stage : uint8_t { WaitingForLabel, Starting, Running, Checking, Calibrating, Ended };

struct Unit {
    // Set before its thread starts; the rest of `result` once the thread has ended.
    UnitResult result;
    std::string where;  // the port, or the path where the port is unknown
    // The search the unit was chosen from, and its record's place in it. The other
    // devices listed there were on the bus before the unit's procedure began: none of
    // them is the unit after its restart. Emptied when the run ends.
    std::vector<TOUCH_DEVICE_INFO> search;
    int searchIndex = -1;

    // Updated by the unit's thread while it runs, read by the display.
    // An upgrade's percent is its data phase's alone; a calibration's, its own.
    std::atomic<uint32_t> percent{0};
    // Where its upgrade is, as its manager publishes it; Idle for a calibration.
    std::atomic<UpgradePhase> phase{UpgradePhase::Idle};
    std::atomic<Stage> stage{Stage::Starting};
    std::atomic<bool> finished{false};

    // Complete once the unit's thread has ended.
    ProcedureOutcome outcome = ProcedureOutcome::Failed;
    // The appearances on the bus its own searches saw on its port: as long as only these
    // are there, the unit has not left (a station takes a new appearance as a new unit).
    std::set<std::string> appearances;

    // The run has ended, whichever way: the search it was chosen from is freed (a station
    // keeps its last units), and `finished` is set last, for the threads that wait on it.
    void End() {
        std::vector<TOUCH_DEVICE_INFO>().swap(search);
        stage = Stage::Ended;
        finished = true;
    }
};

// Whether the unit's controller is restarting or being looked for (the restart, the
// bootloader's search, the return to its application): the views show no percent then.
inline bool Restarting(const Unit& unit) {
    const UpgradePhase phase = unit.phase.load();
    return phase == UpgradePhase::Restarting || phase == UpgradePhase::Searching ||
           phase == UpgradePhase::Returning;
}

}  // namespace zelmor::cli
