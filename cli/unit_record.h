// The record of every upgrade and calibration a command runs, kept in the history
// (frontend/unit_history.h). A record that cannot be stored never fails the procedure:
// it goes to standard error.
#pragma once

#include <functional>
#include <string>

#include "cli/commands.h"
#include "frontend/unit_history.h"

namespace zelmor::cli {

// Stores the record where the options say (none for a run on the simulated bench
// without --history); `warn` gets a warning and the record itself when it cannot be
// stored. Safe to call from several threads.
void RecordUnit(const GlobalOptions& options, const UnitRecord& record,
                const std::function<void(const std::string&)>& warn);

}  // namespace zelmor::cli
