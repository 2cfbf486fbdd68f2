// The device texts: which lines each kind gets, and how the values are printed.
#include <gtest/gtest.h>

#include "frontend/device_info_text.h"

namespace zelmor {
namespace {

TOUCH_DEVICE_INFO Record(uint32_t kind) {
    TOUCH_DEVICE_INFO r{};
    r.dwKind = kind;
    r.dwVendorID = 0xAB;
    r.dwProductID = 0x12345;
    r.dwXChannels = 30;
    r.dwYChannels = 18;
    r.dwXResolution = 1024;
    r.dwYResolution = 600;
    r.FirmwareVersion = {1, 2, 0xFF, 0};
    r.ProtocolVersion = {1, 2, 3, 4};
    return r;
}

struct TextCase {
    uint32_t kind;
    const char* label;
    std::vector<std::string> lines;
};

TEST(DeviceText, EachKindGetsItsLines) {
    const std::vector<std::string> panel = {"X Channel: 30\n", "Y Channel: 18\n",
                                            "X Resolution: 1024\n", "Y Resolution: 600\n"};
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const TextCase cases[] = {
        {DEVICE_I2C_TOUCH, "3. I2C Touch Device",
         with(panel, {"Firmware Version: 1.2.255.0\n", "Protocol Version: 1.2\n"})},
        {DEVICE_I2C_BOOTLOADER, "3. I2C Bootloader Device", {"Firmware Version: 1.2.255.0\n"}},
        {DEVICE_USB_TOUCH, "3. USB Touch Device",
         with(with({"USB VID: 0x00AB\n", "USB PID: 0x12345\n"}, panel),
              {"Firmware Version: 1.2.255.0\n", "Protocol Version: 1.2.3.4\n"})},
        {DEVICE_USB_BOOTLOADER,
         "3. USB Bootloader Device",
         {"USB VID: 0x00AB\n", "USB PID: 0x12345\n"}},
        {DEVICE_BRIDGE,
         "3. Bridge Device",
         {"USB VID: 0x00AB\n", "USB PID: 0x12345\n", "Protocol Version: 1.2.3.4\n"}},
        {7, "3. Unknown Device", {}},
    };
    for (const TextCase& c : cases) {
        const TOUCH_DEVICE_INFO r = Record(c.kind);
        EXPECT_EQ(DeviceLabel(r, 3), c.label);
        EXPECT_EQ(DeviceInfoLines(r), c.lines) << c.label;

        std::vector<std::string> block = {"\t" + std::string(c.label) + "\n"};
        for (const auto& line : c.lines)
            block.push_back("\t\t" + line);
        EXPECT_EQ(DeviceLogBlock(r, 3), block) << c.label;
    }
}

TEST(DeviceText, ListingNumbersDevicesFromOneInTableOrder) {
    const TOUCH_DEVICE_INFO records[] = {Record(DEVICE_BRIDGE), Record(DEVICE_USB_BOOTLOADER)};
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
