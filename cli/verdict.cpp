/*
 * Maps the worst verdict's rank to an exit status through a table ordered by rank.
 */
#include "cli/verdict.h"

#include "cli/options.h"

namespace zelmor::cli {

int ExitStatus(std::span<const Verdict> verdicts) {
    constexpr int STATUS_OF_RANK[] = {EXIT_OK, EXIT_NOT_VERIFIED, EXIT_REFUSED, EXIT_FAILED};
    return STATUS_OF_RANK[VerdictRank(WorstVerdict(verdicts))];
}

}  // namespace zelmor::cli
