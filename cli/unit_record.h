// The record of every upgrade and calibration a command runs, kept in the history
// (frontend/unit_history.h). A record that cannot be stored never fails the procedure:
// it goes to standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "device/touch_device_manager.h"
#include "frontend/unit_history.h"
#include "frontend/upgrade_check.h"

namespace zelmor::cli {

// Stores the record where the options say (none for a run on the simulated bench
// without --history); `warn` gets a warning and the record itself when it cannot be
// stored. Safe to call from several threads.
void RecordUnit(const GlobalOptions& options, const UnitRecord& record,
                const std::function<void(const std::string&)>& warn);

// "success", "failed" or "stopped".
const char* OutcomeName(ProcedureOutcome outcome);

// The outcome a record and a summary give: as OutcomeName, but "not-verified" for a
// success that the check after it did not find back in application mode.
const char* RecordedOutcome(ProcedureOutcome outcome, const std::optional<UpgradeCheck>& check);

}  // namespace zelmor::cli
