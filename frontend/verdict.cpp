/*
 * Reduces a run to one verdict and gives each verdict its recorded name, its rank and whether it
 * counts as done. WorstVerdict folds many into one by comparing ranks.
 */
#include "frontend/verdict.h"

namespace zelmor {

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Success:
            return "success";
        case Verdict::NotVerified:
            return "not-verified";
        case Verdict::Failed:
            return "failed";
        case Verdict::Stopped:
            return "stopped";
        case Verdict::Refused:
            return "refused";
        case Verdict::Skipped:
            return "skipped";
    }
    return "failed";
}

Verdict VerdictOf(ProcedureOutcome outcome, const std::optional<UpgradeCheck>& check,
                  bool imageWritten) {
    switch (outcome) {
        case ProcedureOutcome::Succeeded:
            // No check at all, as after a calibration, counts as success; only a check that failed
            // lowers it.
            return check && !check->verified ? Verdict::NotVerified : Verdict::Success;
        case ProcedureOutcome::Stopped:
            return Verdict::Stopped;
        case ProcedureOutcome::Failed:
        default:
            return imageWritten ? Verdict::NotVerified : Verdict::Failed;
    }
}

bool IsDone(Verdict verdict) {
    return verdict == Verdict::Success || verdict == Verdict::Skipped;
}

// Severity needs its own scale because the enum's order differs: Refused is declared after Failed
// but ranks below it.
int VerdictRank(Verdict v) {
    switch (v) {
        case Verdict::Failed:
        case Verdict::Stopped:
            return 3;
        case Verdict::Refused:
            return 2;
        case Verdict::NotVerified:
            return 1;
        case Verdict::Success:
        case Verdict::Skipped:
        default:
            return 0;
    }
}

Verdict WorstVerdict(std::span<const Verdict> verdicts) {
    Verdict worst = Verdict::Success;
    for (Verdict v : verdicts) {
        // The strict comparison keeps the first of equals: Failed then Stopped gives Failed.
        // Skipped never replaces the starting Success, so a list of only skipped units gives
        // Success.
        if (VerdictRank(v) > VerdictRank(worst)) worst = v;
    }
    return worst;
}

}  // namespace zelmor
