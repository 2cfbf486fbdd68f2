// The Linux backend: HID interfaces through the kernel's hidraw nodes (/dev/hidrawN),
// listed through udev.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace zelmor::platform {

// Every hidraw node is one member of the enumeration, numbered in the order of the
// nodes' numbers: /dev/hidraw0, /dev/hidraw2, /dev/hidraw10 are members 0, 1, 2. A
// member's serial is the `serial` attribute of the USB device it belongs to, its
// instance the name of its HID device in sysfs, which the kernel gives afresh to every
// device it adds.
//
// Exclusive and shared opens are flock()s on the node, so they keep out the other
// instances of this program (and any other program that locks the node the same way);
// the kernel itself does not refuse a second opener.
//
// Reports keep the hidraw framing: one read() returns one whole input report, report
// ID first when the device numbers its reports; a write() or HIDIOCSOUTPUT sends one
// report whose first byte is the report ID (0 on devices without report IDs). On a
// kernel without HIDIOCSOUTPUT (before 5.11) a device's command reports go by write()
// once the kernel has refused the request.
//
// A failed call keeps errno's text as the device's LastError().
class HidrawBackend final : public HidBackend {
public:
    // How long a command report written to the node (without HIDIOCSOUTPUT) may wait
    // for the node to take it.
    static constexpr std::chrono::milliseconds kCommandWriteTimeout{5000};

    HidrawBackend();
    explicit HidrawBackend(std::chrono::milliseconds commandWriteTimeout);
    ~HidrawBackend() override;

    // The hidraw nodes present now. nullopt only when udev cannot list them at all;
    // a machine without any hidraw node gives an empty list.
    std::optional<std::vector<HidInterface>> Enumerate() override;

    std::unique_ptr<HidDevice> Open(const std::string& path, HidShare share,
                                    HidOpenError* error = nullptr,
                                    std::string* reason = nullptr) override;

    // From the HID_ID of the node's HID device in sysfs.
    uint16_t VendorIdOf(const std::string& path) const override;

    // Word of hidraw nodes arriving and leaving, from a udev monitor made on the first
    // call; null where udev cannot give one.
    HidHotplug* Hotplug() override;

    std::string Name() const override { return "hidraw"; }
    std::string AccessDeniedHint() const override {
        return "install the udev rule 70-zelmor-tptool.rules";
    }

private:
    class Monitor;
    const std::chrono::milliseconds m_commandWriteTimeout;
    std::mutex m_monitorLock;
    std::unique_ptr<Monitor> m_monitor;
    bool m_monitorTried = false;
};

}  // namespace zelmor::platform
