// Reads the capabilities of a HID interface from its report descriptor, so that a
// backend that only has the raw descriptor (hidraw) reports the same HidCaps as the
// Windows HID class driver does for the device's first top-level collection.
#pragma once

#include <cstdint>
#include <span>

#include "platform/hid.h"

namespace zelmor::platform {

// Parses `descriptor` and fills `caps` from its first top-level application
// collection:
//  - usagePage/usage: the collection's usage (an extended 32-bit usage brings its own
//    page; without any usage the current usage page and usage 0);
//  - input/outputReportByteLength: the longest report of that direction among the
//    reports declared inside that collection (bits summed per report ID, rounded up
//    to whole bytes) plus one byte for the report ID, which is 0 on devices that use
//    no report IDs. A direction without any report data has length 0. Feature
//    reports count for neither.
// Reports of later top-level collections are not counted: Windows gives every
// top-level collection a device of its own.
//
// Returns false, leaving `caps` untouched, when the descriptor is malformed (a
// truncated item, unbalanced collections or pops, too deep a push, a report ID of 0
// or above 255, a report size above 256 bits, a report longer than the lengths can
// express, an unknown global item) or declares no application collection. Works on
// the span alone: no allocation, and nothing is read past its end.
bool ReadHidCaps(std::span<const uint8_t> descriptor, HidCaps& caps);

}  // namespace zelmor::platform
