// The device texts: which lines each kind gets, and how the values are printed.
#include <gtest/gtest.h>

#include <cstdio>

#include "frontend/device_info_text.h"
#include "support/rows.h"

namespace zelmor {
namespace {

// The same values for every kind, so any difference between the texts comes from the kind alone.
// Zero initialization leaves the port and serial strings empty.
TOUCH_DEVICE_INFO Record(uint32_t kind) {
    TOUCH_DEVICE_INFO r{};
    r.dwKind = kind;
    // The two IDs test the width of the hex output: 0xAB is padded to 0x00AB, while 0x12345 is
    // longer than four digits and must not be cut.
    r.dwVendorID = 0xAB;
    r.dwProductID = 0x12345;
    r.dwXChannels = 30;
    r.dwYChannels = 18;
    r.dwXResolution = 1024;
    r.dwYResolution = 600;
    // Version bytes are printed as decimal numbers, so 0xFF has to appear as 255 and the trailing
    // zero must stay.
    r.FirmwareVersion = {1, 2, 0xFF, 0};
    r.ProtocolVersion = {1, 2, 3, 4};
    return r;
}

struct TextCase {
    const char* name;
    uint32_t kind;
    const char* label;
    // The bare lines, each with its own newline. The block below repeats them behind two tabs,
    // after the label with one tab, so a changed line has to be edited in both.
    std::vector<std::string> lines;
    std::vector<std::string> block;  // as the event log shows the device

    friend void PrintTo(const TextCase& row, std::ostream* os) { *os << row.name; }
};

// The I2C kinds show no USB IDs, and an I2C touch device prints two of the four protocol bytes
// where the USB touch device and the bridge print all four. A kind outside the known ones still
// gets a label, but no lines.
const TextCase TEXT_CASES[] = {
    {"I2cTouch",
     DEVICE_I2C_TOUCH,
     "3. I2C Touch Device",
     {"X Channel: 30\n", "Y Channel: 18\n", "X Resolution: 1024\n", "Y Resolution: 600\n",
      "Firmware Version: 1.2.255.0\n", "Protocol Version: 1.2\n"},
     {"\t3. I2C Touch Device\n", "\t\tX Channel: 30\n", "\t\tY Channel: 18\n",
      "\t\tX Resolution: 1024\n", "\t\tY Resolution: 600\n", "\t\tFirmware Version: 1.2.255.0\n",
      "\t\tProtocol Version: 1.2\n"}},
    {"I2cBootloader",
     DEVICE_I2C_BOOTLOADER,
     "3. I2C Bootloader Device",
     {"Firmware Version: 1.2.255.0\n"},
     {"\t3. I2C Bootloader Device\n", "\t\tFirmware Version: 1.2.255.0\n"}},
    {"UsbTouch",
     DEVICE_USB_TOUCH,
     "3. USB Touch Device",
     {"USB VID: 0x00AB\n", "USB PID: 0x12345\n", "X Channel: 30\n", "Y Channel: 18\n",
      "X Resolution: 1024\n", "Y Resolution: 600\n", "Firmware Version: 1.2.255.0\n",
      "Protocol Version: 1.2.3.4\n"},
     {"\t3. USB Touch Device\n", "\t\tUSB VID: 0x00AB\n", "\t\tUSB PID: 0x12345\n",
      "\t\tX Channel: 30\n", "\t\tY Channel: 18\n", "\t\tX Resolution: 1024\n",
      "\t\tY Resolution: 600\n", "\t\tFirmware Version: 1.2.255.0\n",
      "\t\tProtocol Version: 1.2.3.4\n"}},
    {"UsbBootloader",
     DEVICE_USB_BOOTLOADER,
     "3. USB Bootloader Device",
     {"USB VID: 0x00AB\n", "USB PID: 0x12345\n"},
     {"\t3. USB Bootloader Device\n", "\t\tUSB VID: 0x00AB\n", "\t\tUSB PID: 0x12345\n"}},
    {"Bridge",
     DEVICE_BRIDGE,
     "3. Bridge Device",
     {"USB VID: 0x00AB\n", "USB PID: 0x12345\n", "Protocol Version: 1.2.3.4\n"},
     {"\t3. Bridge Device\n", "\t\tUSB VID: 0x00AB\n", "\t\tUSB PID: 0x12345\n",
      "\t\tProtocol Version: 1.2.3.4\n"}},
    {"UnknownKind", 7, "3. Unknown Device", {}, {"\t3. Unknown Device\n"}},
};

struct DeviceTextOfKind : ::testing::TestWithParam<TextCase> {};

TEST_P(DeviceTextOfKind, GetsItsLines) {
    const TextCase& c = GetParam();
    const TOUCH_DEVICE_INFO r = Record(c.kind);
    // The number is printed as passed in; counting from one is left to the caller, as the listing
    // test below shows.
    EXPECT_EQ(DeviceLabel(r, 3), c.label);
    EXPECT_EQ(DeviceInfoLines(r), c.lines);
    EXPECT_EQ(DeviceLogBlock(r, 3), c.block);
}

INSTANTIATE_TEST_SUITE_P(, DeviceTextOfKind, ::testing::ValuesIn(TEXT_CASES), test::RowName());

TEST(DeviceText, WhereTipNamesThePortAlwaysAndTheUnitsOwnSerialNumber) {
    TOUCH_DEVICE_INFO usb = Record(DEVICE_USB_TOUCH);
    // An empty port string reads as unknown, while an empty serial number drops its line
    // altogether.
    EXPECT_EQ(DeviceWhereTip(usb), "Port: unknown");
    snprintf(usb.szPort, sizeof usb.szPort, "1-4.2");
    snprintf(usb.szSerial, sizeof usb.szSerial, "ZT1");
    EXPECT_EQ(DeviceWhereTip(usb), "Port: 1-4.2\nSerial Number: ZT1");
    // Behind the bridge the serial number is the bridge's, not the controller's.
    TOUCH_DEVICE_INFO behind = usb;
    // Only the kind changes and the serial string stays filled, so the missing line below is
    // decided by the kind.
    behind.dwKind = DEVICE_I2C_TOUCH;
    EXPECT_EQ(DeviceWhereTip(behind), "Port: 1-4.2");
}

TEST(DeviceText, ListingNumbersDevicesFromOneInTableOrder) {
    const TOUCH_DEVICE_INFO records[] = {Record(DEVICE_BRIDGE), Record(DEVICE_USB_BOOTLOADER)};
    // The heading takes the count and keeps the singular "Device" for any number. The blocks
    // follow with index plus one as their number, and an empty line closes the listing, even when
    // there are no devices.
    EXPECT_EQ(DeviceListing(records, 2),
              "Found 2 ZELMOR Touch Device\n"
              "\t1. Bridge Device\n\t\tUSB VID: 0x00AB\n\t\tUSB PID: 0x12345\n"
              "\t\tProtocol Version: 1.2.3.4\n"
              "\t2. USB Bootloader Device\n\t\tUSB VID: 0x00AB\n\t\tUSB PID: 0x12345\n"
              "\n");
    EXPECT_EQ(DeviceListing(records, 0), "Found 0 ZELMOR Touch Device\n\n");
}

}  // namespace
}  // namespace zelmor
