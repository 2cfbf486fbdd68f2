// A flashing station: waits for units to arrive and runs each as it appears.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/options.h"

namespace zelmor::cli {

// Upgrades (and with `calibrate` calibrates) each unit as soon as it appears, side by
// side with those already running, until Ctrl+C or, with `stopAfter`, once that many
// units have ended. A unit that has ended keeps its port until it has left it or
// another unit is there.
struct StationOptions {
    std::string hexPath;
    bool calibrate = false;
    std::vector<std::string> ports;    // only these ports; empty: every port
    std::vector<std::string> serials;  // only units with these serial numbers; empty: any
    int stopAfter = 0;                 // 0: until Ctrl+C
    std::string logFile;               // every unit's lines, appended; empty: none
    // A unit without a serial number of its own waits for its label, scanned as a line
    // on standard input, and is recorded under it.
    bool scan = false;
};
int RunStation(const GlobalOptions& options, const StationOptions& station, std::istream& in,
               std::ostream& out, std::ostream& err);

}  // namespace zelmor::cli
