/*
 * Writes the release policy's answer into a unit's result, so that a refused or skipped unit ends
 * with a verdict and text like one that ran.
 */
#include "frontend/unit_policy.h"

namespace zelmor {

std::optional<Verdict> PolicyVerdict(const PolicyDecision& decision) {
    switch (decision.action) {
        case PolicyAction::Refuse:
            return Verdict::Refused;
        case PolicyAction::Skip:
            return Verdict::Skipped;
        case PolicyAction::Allow:
            break;
    }
    return std::nullopt;
}

bool ApplyPolicyDecision(UnitResult& result, const PolicyDecision& decision) {
    // Kept before the verdict is looked at, so an allowed unit's history names the policy too.
    result.policy = decision.record;
    const std::optional<Verdict> verdict = PolicyVerdict(decision);
    // The verdict is left alone here; SetVerdict gives it after the run.
    if (!verdict) return true;
    result.verdict = *verdict;
    result.failure = decision.text;
    if (decision.rule) result.refusedBy = PolicyRuleName(*decision.rule);
    return false;
}

void ApplyPolicyRefusal(UnitResult& result, const PolicyRefusal& refusal) {
    result.verdict = Verdict::Refused;
    result.failure = refusal.text;
    result.refusedBy = PolicyRuleName(refusal.rule);
}

}  // namespace zelmor
