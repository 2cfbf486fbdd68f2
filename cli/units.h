// Several devices at once: each selected device runs its own procedure on a device
// manager of its own, side by side with the others, and the run ends with a summary.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"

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
int RunCalibrateUnits(const GlobalOptions& options, const UnitSelection& selection,
                      std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace zelmor::cli
