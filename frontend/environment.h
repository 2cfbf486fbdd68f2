// What both front ends need to build a device manager from their command line: the
// HID backend (the simulated bench or the real one), the clock, the device profile,
// and the report trace.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "device/device_profile.h"
#include "device/touch_device_manager.h"
#include "sim/bench_profile.h"

namespace zelmor::sim {
class Bench;
}

namespace zelmor {

struct FrontendOptions {
    bool simulate = false;
    std::string benchFile;     // empty: the default bench
    bool virtualTime = false;  // only with simulate
    bool trace = false;        // every report to traceStream
    std::shared_ptr<std::ostream> traceStream;
    std::string profileFile;  // empty: the built-in profile
};

struct FrontendEnvironment {
    DeviceManagerEnvironment manager;
    std::shared_ptr<sim::Bench> bench;  // set when simulating
};

// Builds the environment; on failure returns nullopt with a message in `error`.
std::optional<FrontendEnvironment> MakeFrontendEnvironment(const FrontendOptions& options,
                                                           std::string& error);

// Reads a profile file (JSON: "vendorId", "bootloaderEntryKey", "bootloaderSignature",
// "applicationReturnKey"); fields not given keep their built-in values. On error the
// message names the file and the field ("p.json: /vendorId: ..."), and the profile is
// left as it was.
bool LoadDeviceProfile(const std::string& path, DeviceProfile& profile, std::string& error);

// The same for the file's text; the message names the field only.
bool ParseDeviceProfile(const std::string& text, DeviceProfile& profile, std::string& error);

// The bench's profile from the core's: what a front end or a test that loaded a profile
// hands the simulated bench, so that the bench's devices answer to the keys the core
// sends. The bench itself knows nothing of the core's type.
sim::BenchProfile ToBenchProfile(const DeviceProfile& profile);

}  // namespace zelmor
