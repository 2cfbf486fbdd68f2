// The device table's record, the device kinds and the constants of the command set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace zelmor {

inline constexpr int MAX_TOUCH_DEVICES = 64;
inline constexpr size_t REPORT_BUFFER_SIZE = 255;
inline constexpr uint32_t FIRMWARE_IMAGE_SIZE = 0x40000;
// Bytes of szDevicePath, terminator included; a longer path is skipped by the search.
inline constexpr size_t DEVICE_PATH_SIZE = 256;
// Bytes of szPort, terminator included; a longer port is kept unknown (empty).
inline constexpr size_t DEVICE_PORT_SIZE = 64;
// Bytes of szSerial and szInstance, terminator included; a longer one is kept unknown.
inline constexpr size_t DEVICE_SERIAL_SIZE = 128;
inline constexpr size_t DEVICE_INSTANCE_SIZE = 64;
// Interfaces examined per search (member indexes 0 to 63).
inline constexpr int MAX_SEARCH_INTERFACES = 64;

// The vendor's USB vendor ID. A profile file can replace it (DeviceProfile).
inline constexpr uint16_t TOUCH_VENDOR_ID = 0x2D1F;

// Device kinds; 0 marks an empty slot.
enum : uint32_t {
    DEVICE_NONE = 0,
    DEVICE_I2C_TOUCH = 1,
    DEVICE_I2C_BOOTLOADER = 2,
    DEVICE_USB_TOUCH = 3,
    DEVICE_USB_BOOTLOADER = 4,
    DEVICE_BRIDGE = 5,
};

// What the front ends ask of a kind, answered in one place.
// A controller behind the bridge, reached through the bridge's path.
constexpr bool IsBehindBridge(uint32_t kind) {
    return kind == DEVICE_I2C_TOUCH || kind == DEVICE_I2C_BOOTLOADER;
}
// A controller that takes an image: the bridge itself does not.
constexpr bool CanUpgrade(uint32_t kind) {
    return kind == DEVICE_I2C_TOUCH || kind == DEVICE_I2C_BOOTLOADER || kind == DEVICE_USB_TOUCH ||
           kind == DEVICE_USB_BOOTLOADER;
}
// A touch controller running its application, which a calibration is for.
constexpr bool CanCalibrate(uint32_t kind) {
    return kind == DEVICE_I2C_TOUCH || kind == DEVICE_USB_TOUCH;
}

// Kind name as the texts show it ("Bridge Device"); "Unknown Device" for any other
// value, so a record of no known kind still gets a label of its own.
constexpr const char* DeviceKindName(uint32_t kind) {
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

// Four version bytes as the texts show them, in storage order: "1.0.0.4".
inline std::string VersionText(const std::array<uint8_t, 4>& version) {
    std::string text;
    for (size_t i = 0; i < version.size(); ++i) {
        if (i) text += '.';
        text += std::to_string(version[i]);
    }
    return text;
}

// Product IDs the search accepts.
enum : uint16_t {
    PRODUCT_USB_TOUCH = 1,
    PRODUCT_CASE_C = 2,
    PRODUCT_BRIDGE = 3,
    PRODUCT_CASE_C_ALT = 16,
};

enum : uint8_t {
    BOOT_REPORT_ID = 0,
    COMMAND_REPORT_ID = 3,
};

inline constexpr uint32_t COMMAND_REPORT_LENGTH = 64;
inline constexpr uint32_t BOOT_REPORT_LENGTH = 65;

// Opcodes of command reports (byte 1).
enum : uint8_t {
    CMD_ENGINEER_MODE = 0xF1,
    CMD_TEST_MODE_CONTROL = 0xF2,
    CMD_SET_CONFIG = 0xA1,
    CMD_GET_CONFIG = 0xA2,
    CMD_CONTROLLER_TRANSFER = 0xA3,
    CMD_CALIBRATE = 0xCC,
};

// Configuration items of CMD_SET_CONFIG and CMD_GET_CONFIG.
enum : uint8_t {
    CONFIG_I2C = 0x01,
    CONFIG_PROTOCOL_VERSION = 0x02,
    CONFIG_HOST_DELAY = 0x06,
};

// The I2C link the program always configures, and the host delay it sets.
inline constexpr uint8_t I2C_CONTROLLER_ADDRESS = 0x82;
inline constexpr uint8_t I2C_TRANSFER_LENGTH = 9;
inline constexpr uint8_t HOST_DELAY_VALUE = 0x14;

// Controller commands (byte 4 of a controller transfer).
enum : uint8_t {
    CTRL_PANEL_INFO = 0x20,
    CTRL_FIRMWARE_VERSION = 0x40,
    CTRL_COMMAND_41 = 0x41,
    CTRL_PROTOCOL_VERSION = 0x42,
    CTRL_OPERATION_MODE = 0xC0,
    CTRL_APPLICATION_MODE = 0xC1,
    CTRL_BOOTLOADER_MODE = 0xC2,
    CTRL_WRITE_DATA = 0xC3,
    CTRL_WRITE_ENABLE = 0xC4,
    CTRL_FLASH_SIZE = 0xC6,
    CTRL_X_CHANNEL_DATA = 0xE0,
    CTRL_Y_CHANNEL_DATA = 0xE1,
    CTRL_TEST_MODE = 0xF2,
    CTRL_F4 = 0xF4,
};

inline constexpr char MODE_APPLICATION = 'Z';
inline constexpr char MODE_BOOTLOADER = 'U';

// Largest chunk of channel data one reply carries (64 bytes less six leading bytes).
inline constexpr uint32_t CHANNEL_CHUNK_MAX = 58;

// A device handle as the records keep it: a small number that names an open device
// in the manager's handle table. Records are copied by value, so they hold no owner.
using HidHandle = int32_t;
inline constexpr HidHandle INVALID_HANDLE_VALUE = -1;

struct TOUCH_DEVICE_INFO {
    uint32_t dwVendorID;
    uint32_t dwProductID;
    uint32_t dwXResolution;
    uint32_t dwYResolution;
    uint32_t dwXChannels;
    uint32_t dwYChannels;
    uint32_t dwCommandReportLength;
    uint32_t dwCommandInputLength;
    uint32_t dwBootReportLength;
    uint32_t dwBootInputLength;
    std::array<uint8_t, 4> FirmwareVersion;
    std::array<uint8_t, 4> Command41Data;
    std::array<uint8_t, 4> ProtocolVersion;
    uint32_t dwKind;
    char szDevicePath[DEVICE_PATH_SIZE];  // UTF-8, NUL-terminated
    HidHandle hDevice;
    char cOperationMode;
    uint32_t dwFlashSizeKB;
    uint8_t I2cAddress;
    uint8_t I2cLength;
    // Where the device sits: the USB port path of the device it belongs to (UTF-8,
    // NUL-terminated, empty when unknown). A controller's bootloader keeps its port.
    char szPort[DEVICE_PORT_SIZE];
    // The unit's USB serial number (UTF-8, empty when the device has none). A
    // controller behind the bridge carries the bridge's: it names the fixture, not the
    // controller.
    char szSerial[DEVICE_SERIAL_SIZE];
    // This appearance of the device on the bus (HidInterface::instance); empty when
    // unknown. A controller behind the bridge carries the bridge's.
    char szInstance[DEVICE_INSTANCE_SIZE];
};

static_assert(std::is_trivially_copyable_v<TOUCH_DEVICE_INFO>,
              "records are copied and zeroed as plain bytes");

}  // namespace zelmor
