#include "frontend/device_info_text.h"

#include "platform/format.h"

namespace zelmor {

using platform::Format;

namespace {

// Which detail lines a kind gets (bit i = line i + 1 of the table below).
enum : unsigned {
    LINE_VID = 1u << 0,
    LINE_PID = 1u << 1,
    LINE_X_CHANNEL = 1u << 2,
    LINE_Y_CHANNEL = 1u << 3,
    LINE_X_RESOLUTION = 1u << 4,
    LINE_Y_RESOLUTION = 1u << 5,
    LINE_FIRMWARE = 1u << 6,
    LINE_PROTOCOL_2 = 1u << 7,
    LINE_PROTOCOL_4 = 1u << 8,
};

unsigned LinesOfKind(uint32_t kind) {
    constexpr unsigned panel =
        LINE_X_CHANNEL | LINE_Y_CHANNEL | LINE_X_RESOLUTION | LINE_Y_RESOLUTION;
    switch (kind) {
        case DEVICE_I2C_TOUCH:
            return panel | LINE_FIRMWARE | LINE_PROTOCOL_2;
        case DEVICE_I2C_BOOTLOADER:
            return LINE_FIRMWARE;
        case DEVICE_USB_TOUCH:
            return LINE_VID | LINE_PID | panel | LINE_FIRMWARE | LINE_PROTOCOL_4;
        case DEVICE_USB_BOOTLOADER:
            return LINE_VID | LINE_PID;
        case DEVICE_BRIDGE:
            return LINE_VID | LINE_PID | LINE_PROTOCOL_4;
        default:
            return 0;
    }
}

std::vector<std::string> DetailLines(const TOUCH_DEVICE_INFO& r, const char* indent) {
    const unsigned lines = LinesOfKind(r.dwKind);
    const auto& f = r.FirmwareVersion;
    const auto& p = r.ProtocolVersion;
    std::vector<std::string> out;
    auto add = [&](unsigned line, std::string text) {
        if (lines & line) out.push_back(indent + text);
    };
    add(LINE_VID, Format("USB VID: 0x%04X\n", r.dwVendorID));
    add(LINE_PID, Format("USB PID: 0x%04X\n", r.dwProductID));
    add(LINE_X_CHANNEL, Format("X Channel: %d\n", static_cast<int>(r.dwXChannels)));
    add(LINE_Y_CHANNEL, Format("Y Channel: %d\n", static_cast<int>(r.dwYChannels)));
    add(LINE_X_RESOLUTION, Format("X Resolution: %d\n", static_cast<int>(r.dwXResolution)));
    add(LINE_Y_RESOLUTION, Format("Y Resolution: %d\n", static_cast<int>(r.dwYResolution)));
    add(LINE_FIRMWARE, Format("Firmware Version: %d.%d.%d.%d\n", f[0], f[1], f[2], f[3]));
    add(LINE_PROTOCOL_2, Format("Protocol Version: %d.%d\n", p[0], p[1]));
    add(LINE_PROTOCOL_4, Format("Protocol Version: %d.%d.%d.%d\n", p[0], p[1], p[2], p[3]));
    return out;
}

}  // namespace

const char* DeviceKindName(uint32_t kind) {
    switch (kind) {
        case DEVICE_I2C_TOUCH:
            return "I2C Touch Device";
        case DEVICE_I2C_BOOTLOADER:
            return "I2C Bootloader Device";
        case DEVICE_USB_TOUCH:
            return "USB Touch Device";
        case DEVICE_USB_BOOTLOADER:
            return "USB Bootloader Device";
        case DEVICE_BRIDGE:
            return "Bridge Device";
        default:
            return "Unknown Device";
    }
}

std::string DeviceLabel(const TOUCH_DEVICE_INFO& record, int n) {
    return Format("%d. %s", n, DeviceKindName(record.dwKind));
}

std::vector<std::string> DeviceLogBlock(const TOUCH_DEVICE_INFO& record, int n) {
    std::vector<std::string> lines{Format("\t%d. %s\n", n, DeviceKindName(record.dwKind))};
    for (std::string& line : DetailLines(record, "\t\t"))
        lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> DeviceInfoLines(const TOUCH_DEVICE_INFO& record) {
    return DetailLines(record, "");
}

std::string DeviceListing(const TOUCH_DEVICE_INFO* records, int count) {
    std::string text = Format("Found %d ZELMOR Touch Device\n", count);
    for (int i = 0; i < count && i < MAX_TOUCH_DEVICES; ++i) {
        for (const std::string& line : DeviceLogBlock(records[i], i + 1))
            text += line;
    }
    text += "\n";
    return text;
}

}  // namespace zelmor
