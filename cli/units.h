// Several devices at once: each selected device runs its own procedure on a device
// manager of its own, side by side with the others, and the run ends with a summary.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace zelmor::cli {

// Which devices of the search a command is for.
struct UnitSelection {
    std::vector<int> numbers;          // as list shows them
    std::vector<std::string> ports;    // physical locations, as list --json shows them
    std::vector<std::string> serials;  // units' serial numbers, as list shows them
    bool all = false;                  // every device the command is for

    // One device number and nothing else: the command's single-device form.
    bool IsSingleNumber() const {
        return !all && ports.empty() && serials.empty() && numbers.size() == 1;
    }
};

// "2,3,5" into device numbers; nullopt with a message for anything else.
std::optional<std::vector<int>> ParseDeviceNumbers(const std::string& text, std::string& error);

int RunUpgradeUnits(const GlobalOptions& options, const UnitSelection& selection,
                    const std::string& hexPath, std::istream& in, std::ostream& out,
                    std::ostream& err);
// A flashing station: waits for units to arrive, upgrades (and with `calibrate`
// calibrates) each as soon as it appears, side by side with those already running,
// until Ctrl+C or, with `stopAfter`, once that many units have ended. A unit that has
// ended is not taken again until it has left the bus.
struct StationOptions {
    std::string hexPath;
    bool calibrate = false;
    std::vector<std::string> ports;    // only these ports; empty: every port
    std::vector<std::string> serials;  // only units with these serial numbers; empty: any
    int stopAfter = 0;                 // 0: until Ctrl+C
};
int RunStation(const GlobalOptions& options, const StationOptions& station, std::istream& in,
               std::ostream& out, std::ostream& err);

int RunCalibrateUnits(const GlobalOptions& options, const UnitSelection& selection,
                      std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace zelmor::cli
