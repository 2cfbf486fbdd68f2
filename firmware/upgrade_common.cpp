// Pieces both upgrade procedures share: taking image bytes for a block and the
// percentage of a block address within the range.
#include <algorithm>
#include <cstring>

#include "device/touch_device_manager.h"

namespace zelmor {

void CTouchDeviceManager::FillBlock(uint8_t* destination, uint32_t address, uint32_t length) const {
    // The raised end of the range may reach past the image: those bytes go out as
    // erased flash.
    std::memset(destination, 0xFF, length);
    if (address >= FIRMWARE_IMAGE_SIZE) return;
    const uint32_t available = std::min(length, FIRMWARE_IMAGE_SIZE - address);
    std::memcpy(destination, m_pFirmwareImage + address, available);
}

uint32_t CTouchDeviceManager::Percent(uint32_t address) const {
    const uint32_t span = m_dwHexEnd - m_dwHexStart;
    if (span == 0) return 100;
    return (address - m_dwHexStart) * 100u / span;
}

}  // namespace zelmor
