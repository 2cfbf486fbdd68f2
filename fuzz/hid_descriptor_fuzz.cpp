// libFuzzer target: any byte string taken as a report descriptor must be read without
// reading past it, and the caps of an accepted one must be self-consistent.
#include "platform/hid_descriptor.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> descriptor(data, size);
    const zelmor::platform::HidCaps sentinel{0xABCD, 0x1234, 0x5555, 0x6666};

    zelmor::platform::HidCaps caps = sentinel;
    const bool accepted = zelmor::platform::ReadHidCaps(descriptor, caps);
    if (!accepted) {
        // A rejected descriptor leaves the caller's caps as they were.
        if (caps.usagePage != sentinel.usagePage || caps.usage != sentinel.usage ||
            caps.inputReportByteLength != sentinel.inputReportByteLength ||
            caps.outputReportByteLength != sentinel.outputReportByteLength) {
            __builtin_trap();
        }
        return 0;
    }
    // A present direction has at least one data byte after the report ID byte.
    if (caps.inputReportByteLength == 1 || caps.outputReportByteLength == 1) __builtin_trap();

    // The reader keeps no state between calls.
    zelmor::platform::HidCaps again;
    if (!zelmor::platform::ReadHidCaps(descriptor, again) || again.usagePage != caps.usagePage ||
        again.usage != caps.usage || again.inputReportByteLength != caps.inputReportByteLength ||
        again.outputReportByteLength != caps.outputReportByteLength) {
        __builtin_trap();
    }
    return 0;
}
