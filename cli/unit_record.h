// The record of every upgrade and calibration a command runs, kept in the history.
// A record that cannot be stored never fails the procedure: it goes to standard error.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "cli/options.h"
#include "cli/verdict.h"
#include "device/touch_device_manager.h"
#include "frontend/unit_history.h"
#include "frontend/verdict.h"

namespace zelmor::cli {

// A text for a table or a line, "-" where there is none.
inline std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// The unit's object in --json, the same for one device and for many.
nlohmann::json UnitJson(const UnitResult& result);

// Where a command's records go, and who made them, as its options say.
HistoryTarget HistoryTargetOf(const GlobalOptions& options);

// Stores the record where the options say (none for a run on the simulated bench
// without --history); `warn` gets a warning and the record itself when it cannot be
// stored. Safe to call from several threads.
// A record whose time the history cannot hold (a clock past it) is refused: `warn` gets
// the reason and the record, and the command fails (RecordRefused, cli/record_options.h).
void RecordUnit(const GlobalOptions& options, const HistoryEntry& entry,
                const std::function<void(const std::string&)>& warn);

}  // namespace zelmor::cli
