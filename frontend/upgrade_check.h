// The check after an upgrade: a new search shows whether the chosen controller is back
// in its application, on the same port (or behind the same bridge), and which firmware
// version it now reports.
#pragma once

#include <string>
#include <string_view>

#include "device/device_types.h"

namespace zelmor {

// What the check could tell the flashed unit by.
enum class VerifiedBy {
    Serial,  // the unit's own serial number, on its port
    Port,    // the port (or the bridge) alone: another unit plugged in meanwhile would pass
    Alone,   // neither port nor serial is known: it is the only controller there is
};

struct UpgradeCheck {
    bool verified = false;
    VerifiedBy by = VerifiedBy::Port;  // when verified
    int index = -1;                    // the controller's record in the new search
    std::string firmwareVersion;       // as the controller reports it now; empty when not verified
    std::string line;                  // the log line that says so
};

// "serial", "port" or "alone", for records and JSON.
const char* VerifiedByName(VerifiedBy by);

// `chosen` is the record that was upgraded, as the search before the upgrade found it;
// `records` the `count` records of the search after it. `subject` is how the line names
// the controller ("device 3", "the unit"); empty: "device N" by its place in the new
// search.
UpgradeCheck CheckUpgradedDevice(const TOUCH_DEVICE_INFO& chosen, const TOUCH_DEVICE_INFO* records,
                                 int count, std::string_view subject = {});

}  // namespace zelmor
