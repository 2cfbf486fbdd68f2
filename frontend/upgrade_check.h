// The check after an upgrade: a new search shows whether the chosen controller is back
// in its application, on the same port (or behind the same bridge), and which firmware
// version it now reports.
#pragma once

#include <optional>
#include <set>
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
    // As the controller reports it now; empty when it was not found back.
    std::string firmwareVersion;
    // Whether that version differs from the one it ran before; unknown (empty) when it
    // was not found back or ran no application before (a unit chosen in its bootloader).
    std::optional<bool> firmwareChanged;
    std::string line;  // the log line that says so
    // Not found back because the unit on its port has another serial number.
    bool otherUnitOnPort = false;
};

// What the check knows besides the chosen record.
struct CheckBasis {
    // The appearances on the bus of the other devices of the search the unit was chosen
    // from (OtherAppearances): a device that was there all along is another unit.
    std::set<std::string> others;
    // The image's version as a release manifest approved it; empty without one. A unit
    // back with another version is not verified.
    std::string approvedVersion;
};

// "serial", "port" or "alone", for records and JSON.
const char* VerifiedByName(VerifiedBy by);

// `chosen` is the record that was upgraded, as the search before the upgrade found it;
// `records` the `count` records of the search after it. `subject` is how the line names
// the controller ("device 3", "the unit"); empty: "device N" by its place in the new
// search. Found back with the version it ran before, and no manifest to name the
// version expected, the line ends ", unchanged".
UpgradeCheck CheckUpgradedDevice(const TOUCH_DEVICE_INFO& chosen, const TOUCH_DEVICE_INFO* records,
                                 int count, std::string_view subject = {},
                                 const CheckBasis& basis = {});

// The check when the search after the upgrade could not enumerate the devices: it saw
// nothing, so it cannot say whether the controller is back.
UpgradeCheck UnsearchedCheck();

}  // namespace zelmor
