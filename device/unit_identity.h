// When a record of a new search is the unit that was chosen in an earlier one: paths
// are reused and tables rebuilt, so a unit is known by the port it sits on and, where
// it has one, its serial number. Where the chosen unit's port is known, a device on
// another port, or on no known port, is never taken for it.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "device/device_types.h"

namespace zelmor {

// Two serial numbers that may belong to one unit: equal, or one of them unknown.
inline bool SerialsAgree(std::string_view a, std::string_view b) {
    return a.empty() || b.empty() || a == b;
}

struct UnitMatch {
    int index = -1;  // the unit's record, or -1
    // No record was taken although one sat on the chosen port: its serial number is
    // another unit's.
    bool otherUnitOnPort = false;
};

// Looks for the chosen unit among the records that `fits` accepts. With the chosen
// unit's port known: the first of them on that port whose serial agrees. With the port
// unknown: the one whose serial equals the chosen unit's, else the only one there is,
// if its serial agrees.
inline UnitMatch FindSameUnit(std::string_view port, std::string_view serial,
                              std::span<const TOUCH_DEVICE_INFO> records,
                              const std::function<bool(const TOUCH_DEVICE_INFO&)>& fits) {
    UnitMatch match;
    int listed = 0;
    int only = -1;
    int bySerial = -1;
    int serialMatches = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const TOUCH_DEVICE_INFO& record = records[i];
        if (!fits(record)) continue;
        const int index = static_cast<int>(i);
        if (!port.empty()) {
            if (port != record.szPort) continue;
            if (SerialsAgree(serial, record.szSerial)) return {index, false};
            match.otherUnitOnPort = true;
            continue;
        }
        ++listed;
        only = index;
        if (!serial.empty() && serial == record.szSerial) {
            bySerial = index;
            ++serialMatches;
        }
    }
    if (!port.empty()) return match;
    if (serialMatches == 1)
        match.index = bySerial;
    else if (listed == 1 && SerialsAgree(serial, records[static_cast<size_t>(only)].szSerial))
        match.index = only;
    return match;
}

}  // namespace zelmor
