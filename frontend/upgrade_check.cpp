/*
 * Decides whether the controller found after an upgrade is the one that was flashed, and how
 * surely. CheckUpgradedDevice matches the chosen record against the new search, compares the
 * version with the approved one if there is one, then grades the evidence as serial, port or
 * alone. Each way out fills the line to be logged. SetVerdict strips the opening "Upgrade not
 * verified: " from failed lines, so that wording has to stay the same in both places.
 */
#include "frontend/upgrade_check.h"

#include <span>
#include <string_view>

#include "device/unit_identity.h"
#include "frontend/device_info_text.h"
#include "platform/format.h"

namespace zelmor {

using platform::Format;

const char* VerifiedByName(VerifiedBy by) {
    switch (by) {
        case VerifiedBy::Serial:
            return "serial";
        case VerifiedBy::Port:
            return "port";
        case VerifiedBy::Alone:
            return "alone";
    }
    // Reached only by a value outside the enum.
    return "port";
}

UpgradeCheck UnsearchedCheck() {
    UpgradeCheck check;
    check.line =
        "Upgrade not verified: the search after the upgrade could not enumerate the HID "
        "devices";
    return check;
}

UpgradeCheck CheckUpgradedDevice(const TOUCH_DEVICE_INFO& chosen, const TOUCH_DEVICE_INFO* records,
                                 int count, std::string_view subject, const CheckBasis& basis) {
    UpgradeCheck check;
    // A negative count becomes an empty span, so nothing matches and the unit is reported as not
    // back.
    const std::span<const TOUCH_DEVICE_INFO> found(records,
                                                   static_cast<size_t>(std::max(count, 0)));
    const bool bridged = IsBehindBridge(chosen.dwKind);
    // Behind the bridge the controller is reached through the bridge's path; on USB it
    // comes back on its port.
    const UnitMatch match =
        FindSameUnit(chosen.szPort, chosen.szSerial, found, [&](const TOUCH_DEVICE_INFO& r) {
            // A device already present before the upgrade is ruled out first, even if its kind and
            // path would fit.
            if (ListedBefore(basis.others, r)) return false;
            if (bridged) {
                return r.dwKind == DEVICE_I2C_TOUCH &&
                       std::string_view(r.szDevicePath) == chosen.szDevicePath;
            }
            return r.dwKind == DEVICE_USB_TOUCH;
        });
    // A negative index means no match, and it must not reach the indexing below.
    if (match.index < 0) {
        check.otherUnitOnPort = match.otherUnitOnPort;
        check.line = match.otherUnitOnPort
                         ? Format("Upgrade not verified: another unit is on port %s", chosen.szPort)
                         : std::string(
                               "Upgrade not verified: the controller did not come back "
                               "in application mode");
        return check;
    }
    const TOUCH_DEVICE_INFO& back = found[static_cast<size_t>(match.index)];
    // Index and version are filled before the approval test, so a result that is not verified can
    // hold both. Callers must test `verified`, not the index.
    check.index = match.index;
    check.firmwareVersion = VersionText(back.FirmwareVersion);
    const std::string before = RunningVersionText(chosen);
    // With no earlier version to compare, firmwareChanged stays empty instead of claiming a
    // change.
    if (!before.empty()) check.firmwareChanged = before != check.firmwareVersion;
    // Numbers shown start at 1: index 0 reads "device 1".
    const std::string shown =
        subject.empty() ? Format("device %d", match.index + 1) : std::string(subject);
    const char* version = check.firmwareVersion.c_str();
    // Under a manifest the version the image brings is known: any other is not it.
    if (!basis.approvedVersion.empty() && check.firmwareVersion != basis.approvedVersion) {
        check.line = Format(
            "Upgrade not verified: %s is back with firmware version %s, not the "
            "approved %s",
            shown.c_str(), version, basis.approvedVersion.c_str());
        return check;
    }
    check.verified = true;
    // Without a manifest, a version that did not change is said beside it.
    const std::string told =
        check.firmwareVersion +
        (basis.approvedVersion.empty() && check.firmwareChanged == false ? ", unchanged" : "");
    // Points into `told`, which must live until the lines below are formatted.
    version = told.c_str();
    // A bridge's serial names the fixture, not the controller behind it.
    if (!bridged && chosen.szSerial[0] && back.szSerial[0]) {
        check.by = VerifiedBy::Serial;
    } else if (chosen.szPort[0] || bridged) {
        check.by = VerifiedBy::Port;
    } else {
        check.by = VerifiedBy::Alone;
    }
    switch (check.by) {
        case VerifiedBy::Serial:
            check.line =
                Format("Upgrade verified: %s is back in application mode with firmware version %s",
                       shown.c_str(), version);
            break;
        case VerifiedBy::Port:
            check.line = Format(
                "Upgrade verified by port only: %s is back in application mode on port %s "
                "with firmware version %s (no serial number tells the unit from another)",
                shown.c_str(), chosen.szPort[0] ? chosen.szPort : chosen.szDevicePath, version);
            break;
        case VerifiedBy::Alone:
            check.line = Format(
                "Upgrade verified by neither port nor serial: %s, the only controller there is, "
                "is back in application mode with firmware version %s",
                shown.c_str(), version);
            break;
    }
    return check;
}

}  // namespace zelmor
