// The record of every upgrade and calibration a command runs, kept in the history.
// A record that cannot be stored never fails the procedure: it goes to standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "device/touch_device_manager.h"
#include "frontend/upgrade_check.h"

namespace zelmor::cli {

struct UnitRecord {
    std::string operation;  // "upgrade" or "calibrate"
    TOUCH_DEVICE_INFO device{};
    std::string firmwareBefore;
    std::string firmwareAfter;  // empty when not known
    std::string hexPath;
    std::string imageSha256;
    std::string outcome;     // "success", "failed", "stopped" or "not-verified"
    std::string verifiedBy;  // VerifiedByName of a verified upgrade; empty otherwise
    std::string failure;
    double seconds = 0;
};

// Stores the record; `warn` gets a warning and the record itself when it cannot be
// stored. Safe to call from several threads.
void RecordUnit(const GlobalOptions& options, const UnitRecord& record,
                const std::function<void(const std::string&)>& warn);

// "success", "failed" or "stopped".
const char* OutcomeName(ProcedureOutcome outcome);

// The outcome a record and a summary give: as OutcomeName, but "not-verified" for a
// success that the check after it did not find back in application mode.
const char* RecordedOutcome(ProcedureOutcome outcome, const std::optional<UpgradeCheck>& check);

// The SHA-256 of the image range that an upgrade sends.
std::string ImageSha256(const CTouchDeviceManager& manager);

}  // namespace zelmor::cli
