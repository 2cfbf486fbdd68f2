// The central record from the command line: `central init` and `central sync`, the
// listing of `history --central`, and the delivery at the end of a one-shot command.
#pragma once

#include <iosfwd>
#include <string>

#include "cli/history.h"
#include "cli/options.h"

namespace zelmor::cli {

struct CliDefinition;

// `central init` (create or bring up the schema and its roles) or `central sync`
// (deliver every record waiting in the history).
int RunCentral(const GlobalOptions& options, const std::string& action, std::ostream& out,
               std::ostream& err);

// `history --central`: the central record's rows, filtered as the local history's.
int RunCentralHistory(const HistoryOptions& options, const HistoryFilter& filter, std::ostream& out,
                      std::ostream& err);

// How long a one-shot command tries to deliver its records at its end.
constexpr int END_DELIVERY_MS = 2000;

// After upgrade or calibrate with a central record: what waits in the history is
// delivered for at most END_DELIVERY_MS; what is left waits for the next delivery, and
// a warning says so. Nothing for other commands.
void DeliverAtEnd(const CliDefinition& cli, std::ostream& err);

}  // namespace zelmor::cli
