// The check after an upgrade: a new search shows whether the chosen controller is back
// in its application, on the same port (or behind the same bridge), and which firmware
// version it now reports.
#pragma once

#include <string>

#include "device/device_types.h"

namespace zelmor {

struct UpgradeCheck {
    bool verified = false;
    int index = -1;               // the controller's record in the new search
    std::string firmwareVersion;  // as the controller reports it now; empty when not verified
    std::string line;             // the log line that says so
};

// `chosen` is the record that was upgraded, as the search before the upgrade found it;
// `records` the `count` records of the search after it.
UpgradeCheck CheckUpgradedDevice(const TOUCH_DEVICE_INFO& chosen, const TOUCH_DEVICE_INFO* records,
                                 int count);

}  // namespace zelmor
