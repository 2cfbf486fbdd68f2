// A HID report descriptor that gives a simulated interface's capabilities: what a
// device standing in for the model on a real bus (hidraw, uhid, a USB gadget) hands
// to the operating system.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/hid.h"

namespace zelmor::sim {

// Usage page and usage as given; one input and one output report of 8-bit fields
// whose counted lengths (report ID byte included) are the caps' lengths. The vendor
// command page (0xFF00) numbers its reports with ID 3; every other page uses none.
std::vector<uint8_t> ReportDescriptorFor(const platform::HidCaps& caps);

}  // namespace zelmor::sim
