// The Windows backend: HID interfaces through SetupAPI and the HID class driver.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace zelmor::platform {

// Members of the enumeration are the present interfaces of the HID interface class,
// numbered as SetupDiEnumDeviceInterfaces numbers them; a member whose details cannot
// be read is left out, which leaves a gap in the numbers. Paths are the interfaces'
// device paths in UTF-8. An interface's port is the location path of the USB device
// it belongs to ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USB(2)"), the same for
// whatever device is on that port, its bootloader included. Its serial is the serial
// number in that USB device's instance ID; its instance is unknown (empty).
//
// Devices are opened overlapped, for reading and writing, without sharing (Exclusive)
// or sharing reads (ShareRead). Command reports go out with HidD_SetOutputReport,
// other reports with WriteFile; input comes with ReadFile. A transfer that has not
// completed when its wait ends is cancelled, and the call returns only once the
// cancellation has finished, so nothing of it can arrive later. A failed call keeps
// the system's text for GetLastError as the device's LastError().
class HidWindowsBackend final : public HidBackend {
public:
    // The present HID interfaces. nullopt when SetupAPI cannot list them at all; a
    // machine without any gives an empty list.
    std::optional<std::vector<HidInterface>> Enumerate() override;

    std::unique_ptr<HidDevice> Open(const std::string& path, HidShare share,
                                    HidOpenError* error = nullptr,
                                    std::string* reason = nullptr) override;

    std::string Name() const override { return "Windows HID"; }
};

// One device node as the configuration manager describes it.
struct DeviceNodeText {
    std::wstring instanceId;    // USB\VID_2D1F&PID_0003\5&1A2B3C4D&0&2
    std::wstring locationPath;  // the first of its location paths; empty when it has none
};

// The port of a HID interface from its device's ancestors, nearest first: the location
// path of the first USB device among them (an interface of a composite device is not
// one), or that device's instance ID where it has no location path; empty without a
// USB device (Bluetooth, I2C).
std::string PortFromAncestors(const std::vector<DeviceNodeText>& ancestors);

// The serial number of that USB device: the last part of its instance ID
// (USB\VID_2D1F&PID_0001\ZTP20417). Empty where Windows made that part up for a device
// without a serial number (5&1A2B3C4D&0&2: '&' shows it), and without a USB device.
std::string SerialFromAncestors(const std::vector<DeviceNodeText>& ancestors);

}  // namespace zelmor::platform
