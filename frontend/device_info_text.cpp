/*
 * Turns one device record into the texts that describe it. The record's kind selects a bit mask of
 * detail lines, DeviceFields fills in the selected ones as key, label, text and number, and
 * DetailLines joins label and text for the log block and the information box, which differ only in
 * indent and header. Port and serial number take a separate path, because they depend on what the
 * record holds rather than on the mask. The functions share no state and work from their arguments
 * alone.
 */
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

// A kind without a case gets an empty mask, so its log block is the header line alone. Example:
// DEVICE_USB_TOUCH gives 0x01 + 0x02 + 0x3C + 0x40 + 0x100 = 0x17F, eight lines.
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

std::string Dotted(const std::array<uint8_t, 4>& bytes, int parts) {
    std::string text;
    for (int i = 0; i < parts; ++i) {
        if (i) text += '.';
        text += std::to_string(bytes[static_cast<size_t>(i)]);
    }
    return text;
}

std::vector<std::string> DetailLines(const TOUCH_DEVICE_INFO& record, const char* indent) {
    std::vector<std::string> out;
    for (const DeviceField& field : DeviceFields(record))
        out.push_back(indent + std::string(field.label) + ": " + field.text + "\n");
    return out;
}

}  // namespace

std::vector<DeviceField> DeviceFields(const TOUCH_DEVICE_INFO& r) {
    const unsigned lines = LinesOfKind(r.dwKind);
    std::vector<DeviceField> out;
    // The mask is tested here, after the caller has formatted the text, so fields that the kind
    // lacks are formatted and then dropped. `number` stays empty for the dotted versions, which
    // have text only.
    auto add = [&](unsigned line, const char* key, const char* label, std::string text,
                   std::optional<uint32_t> number = std::nullopt) {
        if (lines & line) out.push_back({key, label, std::move(text), number});
    };
    // The text goes through int while the number stays unsigned: 0xFFFFFFFF reads "-1" but is kept
    // as 4294967295.
    auto decimal = [&](unsigned line, const char* key, const char* label, uint32_t value) {
        add(line, key, label, std::to_string(static_cast<int>(value)), value);
    };
    add(LINE_VID, "vendorId", "USB VID", Format("0x%04X", r.dwVendorID), r.dwVendorID);
    add(LINE_PID, "productId", "USB PID", Format("0x%04X", r.dwProductID), r.dwProductID);
    decimal(LINE_X_CHANNEL, "xChannels", "X Channel", r.dwXChannels);
    decimal(LINE_Y_CHANNEL, "yChannels", "Y Channel", r.dwYChannels);
    decimal(LINE_X_RESOLUTION, "xResolution", "X Resolution", r.dwXResolution);
    decimal(LINE_Y_RESOLUTION, "yResolution", "Y Resolution", r.dwYResolution);
    add(LINE_FIRMWARE, "firmwareVersion", "Firmware Version", Dotted(r.FirmwareVersion, 4));
    // This line and the next share one key and label. No kind's mask has both bits, so
    // "protocolVersion" comes out at most once; a new kind must keep to that.
    add(LINE_PROTOCOL_2, "protocolVersion", "Protocol Version", Dotted(r.ProtocolVersion, 2));
    add(LINE_PROTOCOL_4, "protocolVersion", "Protocol Version", Dotted(r.ProtocolVersion, 4));
    return out;
}

std::string UnitSerial(const TOUCH_DEVICE_INFO& record) {
    return IsBehindBridge(record.dwKind) ? std::string() : std::string(record.szSerial);
}

std::vector<std::string> DeviceWhereLines(const TOUCH_DEVICE_INFO& record) {
    std::vector<std::string> lines;
    if (record.szPort[0]) lines.push_back(std::string("\t\tPort: ") + record.szPort + "\n");
    const std::string serial = UnitSerial(record);
    if (!serial.empty()) lines.push_back("\t\tSerial Number: " + serial + "\n");
    return lines;
}

// Unlike the log lines, the tip has no newline at its end.
std::string DeviceWhereTip(const TOUCH_DEVICE_INFO& record) {
    std::string tip = std::string("Port: ") + (record.szPort[0] ? record.szPort : "unknown");
    const std::string serial = UnitSerial(record);
    if (!serial.empty()) tip += "\nSerial Number: " + serial;
    return tip;
}

std::string RunningVersionText(const TOUCH_DEVICE_INFO& record) {
    return CanCalibrate(record.dwKind) ? VersionText(record.FirmwareVersion) : std::string();
}

std::string DeviceLine(const TOUCH_DEVICE_INFO& record, int n) {
    std::string line = "Device " + DeviceLabel(record, n) + " (" + record.szDevicePath;
    if (record.szPort[0]) line += std::string(", port ") + record.szPort;
    return line + ")";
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

// The header states `count` as given, while the blocks stop at MAX_TOUCH_DEVICES. With a count of
// 0, `records` is not read.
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
