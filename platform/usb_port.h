// Where a USB device sits, as Linux names it.
#pragma once

#include <string_view>

namespace zelmor::platform {

// The most port numbers a path has after its bus: a device behind the root hub's port
// and up to six hubs.
constexpr int MAX_USB_PORT_NUMBERS = 7;

// Whether `port` is a USB port path as Linux names it: the bus, a dash, then 1 to 7
// port numbers joined by dots ("1-4.2"); each number 1 to 255 without leading zeros.
bool IsUsbPortPath(std::string_view port);

}  // namespace zelmor::platform
