// A unit's run held to the release policy: what the policy's decision, or its refusal,
// makes of the unit's result, the same for both front ends.
#pragma once

#include "frontend/unit_history.h"
#include "frontend/verdict.h"
#include "policy/release_policy.h"

namespace zelmor {

// The verdict of a unit that the decision does not let be flashed: Refused or Skipped;
// nullopt when it is allowed.
std::optional<Verdict> PolicyVerdict(const PolicyDecision& decision);

// Holds the unit to the release policy's decision: the unit keeps what the policy said,
// and one the decision does not let be flashed takes its verdict (refused or skipped),
// the policy's line as its failure and the rule. True when it may be flashed.
bool ApplyPolicyDecision(UnitResult& result, const PolicyDecision& decision);
// The unit is refused because the policy itself could not be used (its manifest or
// signature).
void ApplyPolicyRefusal(UnitResult& result, const PolicyRefusal& refusal);

}  // namespace zelmor
