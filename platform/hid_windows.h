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
// device paths in UTF-8.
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

}  // namespace zelmor::platform
