// The values that the vendor's controllers fix and that a site may need to change
// without rebuilding: the USB vendor ID and the three bootloader keys.
#pragma once

#include <array>
#include <cstdint>

#include "device/device_types.h"

namespace zelmor {

// Command report bytes 1-2 that make a USB controller restart into its bootloader.
inline constexpr std::array<uint8_t, 2> BOOTLOADER_ENTRY_KEY = {0x5A, 0xB0};
// Bootloader report bytes 1-4 that open the download.
inline constexpr std::array<uint8_t, 4> BOOTLOADER_SIGNATURE = {0x5A, 0x42, 0x4C, 0x44};
// Bootloader report bytes 1-4 that end the download and start the application.
inline constexpr std::array<uint8_t, 4> APPLICATION_RETURN_KEY = {0x5A, 0x52, 0x55, 0x4E};

struct DeviceProfile {
    uint16_t vendorId = TOUCH_VENDOR_ID;
    std::array<uint8_t, 2> bootloaderEntryKey = BOOTLOADER_ENTRY_KEY;
    std::array<uint8_t, 4> bootloaderSignature = BOOTLOADER_SIGNATURE;
    std::array<uint8_t, 4> applicationReturnKey = APPLICATION_RETURN_KEY;
};

}  // namespace zelmor
