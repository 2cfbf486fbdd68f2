// How a unit's run ended, as every front end and every way of running it (one device,
// a list, --all, the station, the desktop program) names it and records it.
#pragma once

#include <optional>
#include <span>

#include "device/touch_device_manager.h"
#include "frontend/upgrade_check.h"

namespace zelmor {

enum class Verdict {
    Success,      // done, and for an upgrade the unit was found back in its application
    NotVerified,  // the image was written, but the unit was not found back in its application
    Failed,
    Stopped,
    Refused,  // the release policy does not allow the image for the unit
    Skipped,  // the unit already holds the image
};

// "success", "not-verified", "failed", "stopped", "refused" or "skipped".
const char* VerdictName(Verdict verdict);

// The verdict of a procedure's outcome and, for an upgrade, the check after it.
// `imageWritten` (ProcedureResult): the whole image was sent, so a failure after it
// leaves the unit with the new firmware and not back, which is not-verified.
Verdict VerdictOf(ProcedureOutcome outcome, const std::optional<UpgradeCheck>& check,
                  bool imageWritten);

// Whether the unit counts as done (a station's count, a summary's).
bool IsDone(Verdict verdict);

// The worst of the verdicts: failed or stopped over refused over not-verified over
// success and skipped (the first of equals). No verdict: success.
Verdict WorstVerdict(std::span<const Verdict> verdicts);

// How bad a verdict is, for WorstVerdict and the command-line tool's exit status:
// 3 failed or stopped, 2 refused, 1 not-verified, 0 success or skipped.
int VerdictRank(Verdict verdict);

}  // namespace zelmor
