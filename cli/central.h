// The central record from the command line: `central init` and `central sync`, the
// listing of `history --central`, and the delivery at the end of a one-shot command.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "cli/history.h"
#include "cli/options.h"

namespace zelmor {
class CentralDelivery;
namespace platform {
class Clock;
}
}  // namespace zelmor

namespace zelmor::cli {

struct CliDefinition;
class Console;

// `central init` (create or bring up the schema and its roles) or `central sync`
// (deliver every record waiting in the history; with `retryRefused` those the server
// refused before too). Sync ends with EXIT_FAILED while a record waits or stands refused.
int RunCentral(const GlobalOptions& options, const std::string& action, bool retryRefused,
               std::ostream& out, std::ostream& err);

// `history --central`: the central record's rows, filtered as the local history's.
int RunCentralHistory(const HistoryOptions& options, const HistoryFilter& filter, std::ostream& out,
                      std::ostream& err);

// How long a one-shot command tries to deliver its records at its end.
constexpr int END_DELIVERY_MS = 2000;

// After upgrade or calibrate with a central record: what waits in the history is
// delivered for at most END_DELIVERY_MS; what is left waits for the next delivery, and
// a warning says so. Nothing for other commands.
void DeliverAtEnd(const CliDefinition& cli, std::ostream& err);

// A station's delivery to the central record, on a thread of its own for as long as the
// station runs, and its line: nothing at all without a central record.
class StationCentral {
public:
    StationCentral(const GlobalOptions& options, platform::Clock& clock, Console& console);
    ~StationCentral();
    StationCentral(const StationCentral&) = delete;
    StationCentral& operator=(const StationCentral&) = delete;

    // A unit's records are in the journal: they are delivered now.
    void Wake();
    // The view's count with the delivery's line after it ("12 done, 0 failed, 1 running;
    // central: 3 records waiting (server unreachable since 10:02:11)"); off a terminal,
    // the line is printed as a line of its own whenever the delivery's state changes.
    std::string Footer(const std::string& counts);
    // At the station's end: the thread ends, and what still waits is delivered for at
    // most END_DELIVERY_MS; what is left is said.
    void Finish();

private:
    std::unique_ptr<CentralDelivery> m_delivery;
    Console& m_console;
    std::string m_said;  // the state last printed off a terminal
};

}  // namespace zelmor::cli
