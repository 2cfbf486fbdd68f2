// The texts that describe one device record wherever it is shown: the numbered label
// of the upgrade page's list, the log block written after a search, and the
// information lines of the "Device Information" box.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/device_types.h"

namespace zelmor {

// One detail of a record, as the texts ("Label: text") and the JSON (key: number, or
// key: text) show it.
struct DeviceField {
    const char* key;    // "xChannels"
    const char* label;  // "X Channel"
    std::string text;   // "30"
    std::optional<uint32_t> number;
};

// The details the record's kind shows, in the texts' order.
std::vector<DeviceField> DeviceFields(const TOUCH_DEVICE_INFO& record);

// The unit's own USB serial number; empty when it has none. A controller behind the
// bridge has none of its own: the bridge's names the fixture it sits in.
std::string UnitSerial(const TOUCH_DEVICE_INFO& record);

// Where a device sits and what it is called, in log form ("\t\tPort: 1-2\n",
// "\t\tSerial Number: ZT1\n"), for what is known of them.
std::vector<std::string> DeviceWhereLines(const TOUCH_DEVICE_INFO& record);

// Where a device sits, for a tooltip: "Port: 1-2\nSerial Number: ZT1". The port always
// ("Port: unknown" when the system did not tell it), the serial number where the unit
// has one.
std::string DeviceWhereTip(const TOUCH_DEVICE_INFO& record);

// The firmware version the unit runs, as VersionText; empty for a bootloader, which
// runs no application to report one.
std::string RunningVersionText(const TOUCH_DEVICE_INFO& record);

// "Device 2. I2C Touch Device (sim/bridge-0, port 1-1)": which device a command
// changes, with its number (table index + 1), path and, when known, port.
std::string DeviceLine(const TOUCH_DEVICE_INFO& record, int n);

// "%d. Bridge Device" with n = table index + 1.
std::string DeviceLabel(const TOUCH_DEVICE_INFO& record, int n);

// The header line and the detail lines in log form, one string per line, each
// ending in "\n" ("\t%d. Bridge Device\n", "\t\tUSB VID: 0x%04X\n", ...).
std::vector<std::string> DeviceLogBlock(const TOUCH_DEVICE_INFO& record, int n);

// The detail lines in box form, one string per line, each ending in "\n".
std::vector<std::string> DeviceInfoLines(const TOUCH_DEVICE_INFO& record);

// "Found %d ZELMOR Touch Device\n", then every device's log block, then "\n": what the
// event log receives after a search, as one text.
std::string DeviceListing(const TOUCH_DEVICE_INFO* records, int count);

}  // namespace zelmor
