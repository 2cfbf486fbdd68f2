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

// What became of one unit's run, whichever way it was run.
struct UnitResult {
    std::string operation;  // "upgrade" or "calibrate"
    int number = 0;         // the device's number in the search before the run
    TOUCH_DEVICE_INFO record{};
    Verdict verdict = Verdict::Failed;
    std::string failure;                // the text the procedure reported, unless it succeeded
    std::string reason;                 // the system's word on the device call that failed
    std::optional<UpgradeCheck> check;  // after an upgrade that wrote the image
    double seconds = 0;
};

// The unit's object in --json, the same for one device and for many.
nlohmann::json UnitJson(const UnitResult& result);

// The record of the run: with the HEX file and its digest for an upgrade.
UnitRecord MakeUnitRecord(const UnitResult& result, const std::string& hexPath,
                          const std::string& imageSha256);

// Stores the record where the options say (none for a run on the simulated bench
// without --history); `warn` gets a warning and the record itself when it cannot be
// stored. Safe to call from several threads.
void RecordUnit(const GlobalOptions& options, const UnitRecord& record,
                const std::function<void(const std::string&)>& warn);

}  // namespace zelmor::cli
