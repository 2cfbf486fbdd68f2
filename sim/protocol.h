// The report format and command set as the simulated devices read and answer them.
// The bench writes these values out itself instead of taking the core's constants, so
// that a wrong value on either side makes the two disagree rather than agree on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelmor::sim::protocol {

// Command reports: report ID 3, 64 bytes with the ID, on the vendor usage page.
inline constexpr uint8_t COMMAND_ID = 0x03;
inline constexpr size_t COMMAND_BYTES = 64;
inline constexpr uint16_t COMMAND_USAGE_PAGE = 0xFF00;

// Bootloader reports: no report ID (the first byte is 0), 65 bytes with it.
inline constexpr uint8_t BOOT_ID = 0x00;
inline constexpr size_t BOOT_BYTES = 65;
inline constexpr size_t BOOT_BLOCK_BYTES = 64;
inline constexpr uint16_t BOOT_USAGE_PAGE = 0xFFA0;

// Product IDs the devices report.
inline constexpr uint16_t PID_USB_TOUCH = 0x0001;
inline constexpr uint16_t PID_BRIDGE = 0x0003;

// Byte 1 of a command report.
inline constexpr uint8_t ENGINEER_MODE = 0xF1;
inline constexpr uint8_t TEST_MODE_CONTROL = 0xF2;
inline constexpr uint8_t SET_CONFIG = 0xA1;
inline constexpr uint8_t GET_CONFIG = 0xA2;
inline constexpr uint8_t CONTROLLER_TRANSFER = 0xA3;
inline constexpr uint8_t CALIBRATE = 0xCC;

// Byte 2 of SET_CONFIG and GET_CONFIG.
inline constexpr uint8_t ITEM_I2C = 0x01;
inline constexpr uint8_t ITEM_PROTOCOL_VERSION = 0x02;

// The I2C address a controller behind the bridge answers at.
inline constexpr uint8_t CONTROLLER_I2C_ADDRESS = 0x82;

}  // namespace zelmor::sim::protocol
