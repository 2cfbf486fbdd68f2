// When a record of a new search is the unit that was chosen in an earlier one: paths
// are reused and tables rebuilt, so a unit is known by the port it sits on and, where
// it has one, its serial number. Where the chosen unit's port is known, a device on
// another port, or on no known port, is never taken for it.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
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
// if its serial agrees; where that one's port is unknown too, nothing but the serial
// tells the units apart, so a unit with a serial number is never taken to be a device
// that reports none.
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
    else if (listed == 1) {
        const TOUCH_DEVICE_INFO& record = records[static_cast<size_t>(only)];
        const bool serialTells = !serial.empty() && !record.szPort[0];
        if (!serialTells && SerialsAgree(serial, record.szSerial)) match.index = only;
    }
    return match;
}

// The appearances on the bus of the devices a search listed besides the chosen unit
// (`chosen`, its index in `records`). A restart makes a new appearance, so none of them
// is the chosen unit after its restart: a device that was there all along is another
// unit. A record that shares the chosen unit's appearance (a bridge and the controller
// behind it) is left out.
inline std::set<std::string> OtherAppearances(std::span<const TOUCH_DEVICE_INFO> records,
                                              int chosen) {
    std::set<std::string> others;
    const std::string_view own =
        chosen >= 0 && static_cast<size_t>(chosen) < records.size()
            ? std::string_view(records[static_cast<size_t>(chosen)].szInstance)
            : std::string_view();
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string_view instance = records[i].szInstance;
        if (static_cast<int>(i) != chosen && !instance.empty() && instance != own)
            others.emplace(instance);
    }
    return others;
}

// Whether a record of a new search is one of those appearances.
inline bool ListedBefore(const std::set<std::string>& others, const TOUCH_DEVICE_INFO& record) {
    return record.szInstance[0] && others.count(record.szInstance) > 0;
}

}  // namespace zelmor
