// What the bench's devices take from a site's profile: the vendor ID they report and
// the keys their bootloaders answer to. The defaults are the values the controllers
// ship with, written out here as the bench reads them instead of taken from the core,
// so that a default changed on one side only makes the two disagree. A front end that
// loads a profile hands the bench the same values it hands the core.
#pragma once

#include <array>
#include <cstdint>

namespace zelmor::sim {

struct BenchProfile {
    // The vendor ID every device of the bench reports unless it is given its own.
    uint16_t vendorId = 0x2D1F;
    // Command report bytes 1-2 that make a USB controller restart into its bootloader.
    std::array<uint8_t, 2> bootloaderEntryKey = {0x5A, 0xB0};
    // Bootloader report bytes 1-4 that open the download and erase the flash.
    std::array<uint8_t, 4> bootloaderSignature = {0x5A, 0x42, 0x4C, 0x44};
    // Bootloader report bytes 1-4 that end the download and start the application.
    std::array<uint8_t, 4> applicationReturnKey = {0x5A, 0x52, 0x55, 0x4E};
};

}  // namespace zelmor::sim
