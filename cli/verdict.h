// The exit status of a run of the command-line tool, from its units' verdicts.
#pragma once

#include <span>

#include "frontend/verdict.h"

namespace zelmor::cli {

// The exit status of a run, which its worst verdict decides: failed or stopped 1,
// refused 4, not-verified 3, success or skipped 0.
int ExitStatus(std::span<const Verdict> verdicts);

}  // namespace zelmor::cli
