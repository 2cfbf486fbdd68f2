// libFuzzer target: any text given as a bench description is either refused with a
// message of our own (naming what is wrong, never a library's text, nothing a terminal
// would take for a control sequence) or gives a bench that a search runs on, before
// and after every arrival and departure it schedules.
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/touch_device_manager.h"
#include "frontend/environment.h"
#include "fuzz/loader_errors.h"
#include "sim/bench.h"

namespace {

bool Printable(const std::string& text) {
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

}  // namespace

using zelmor::fuzz::LibraryText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelmor;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto clock = std::make_shared<platform::VirtualClock>();
    const DeviceProfile profile{};
    std::string error;
    auto bench = sim::Bench::FromJson(text, clock, ToBenchProfile(profile), error);
    if (!bench) {
        if (error.empty() || LibraryText(error) || error.size() > 1000 || !Printable(error)) {
            __builtin_trap();
        }
        return 0;
    }
    if (!error.empty()) __builtin_trap();

    auto backend = bench->Backend();
    auto manager = CTouchDeviceManager::Create({backend, clock, nullptr, profile});
    platform::HidHotplug* hotplug = backend->Hotplug();
    if (!hotplug) __builtin_trap();
    for (int round = 0; round < 4; ++round) {
        const int count = manager->SearchDevices();
        if (count < 0 || count > MAX_TOUCH_DEVICES) __builtin_trap();
        if (!hotplug->WaitForChange(86400000)) break;
    }
    return 0;
}
