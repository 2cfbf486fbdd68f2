#include "frontend/upgrade_check.h"

#include <string_view>

#include "frontend/device_info_text.h"
#include "platform/format.h"

namespace zelmor {

namespace {

// Where the chosen controller is in the new search, or -1.
int FindController(const TOUCH_DEVICE_INFO& chosen, const TOUCH_DEVICE_INFO* records, int count) {
    const std::string_view port = chosen.szPort;
    if (IsBehindBridge(chosen.dwKind)) {
        // Behind the bridge it is reached through the bridge's path.
        for (int i = 0; i < count; ++i) {
            const TOUCH_DEVICE_INFO& r = records[i];
            if (r.dwKind == DEVICE_I2C_TOUCH &&
                std::string_view(r.szDevicePath) == chosen.szDevicePath &&
                (port.empty() || !r.szPort[0] || port == r.szPort)) {
                return i;
            }
        }
        return -1;
    }
    // On USB it comes back on its port; where a port is unknown, only a lone USB
    // controller can be taken for it.
    int listed = 0;
    int only = -1;
    for (int i = 0; i < count; ++i) {
        const TOUCH_DEVICE_INFO& r = records[i];
        if (r.dwKind != DEVICE_USB_TOUCH) continue;
        if (!port.empty() && port == r.szPort) return i;
        ++listed;
        if (port.empty() || !r.szPort[0]) only = i;
    }
    return listed == 1 ? only : -1;
}

}  // namespace

UpgradeCheck CheckUpgradedDevice(const TOUCH_DEVICE_INFO& chosen, const TOUCH_DEVICE_INFO* records,
                                 int count) {
    UpgradeCheck check;
    check.index = FindController(chosen, records, count);
    if (check.index < 0) {
        check.line = "Upgrade not verified: the controller did not come back in application mode";
        return check;
    }
    check.verified = true;
    check.firmwareVersion = VersionText(records[check.index].FirmwareVersion);
    check.line = platform::Format(
        "Upgrade verified: device %d is back in application mode with firmware version %s",
        check.index + 1, check.firmwareVersion.c_str());
    return check;
}

}  // namespace zelmor
