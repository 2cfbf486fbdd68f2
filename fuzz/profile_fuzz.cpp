// libFuzzer target: any text given as a profile is either refused with a message of our
// own, leaving the profile as it was, or gives a profile whose keys the controllers can
// tell apart.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "frontend/environment.h"
#include "fuzz/loader_errors.h"

using zelmor::fuzz::LibraryText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelmor;
    const std::string text(reinterpret_cast<const char*>(data), size);
    DeviceProfile profile;
    profile.vendorId = 0x1234;
    std::string error;
    if (!ParseDeviceProfile(text, profile, error)) {
        if (error.empty() || LibraryText(error) || profile.vendorId != 0x1234 ||
            profile.bootloaderSignature != BOOTLOADER_SIGNATURE) {
            __builtin_trap();
        }
        return 0;
    }
    const auto& signature = profile.bootloaderSignature;
    const auto& returnKey = profile.applicationReturnKey;
    const auto oneByte = [](const std::array<uint8_t, 4>& key) {
        return std::all_of(key.begin(), key.end(), [&](uint8_t b) { return b == key[0]; });
    };
    if (!error.empty() || signature == returnKey || oneByte(signature) || oneByte(returnKey) ||
        profile.vendorId == 0 || profile.vendorId == 0xFFFF) {
        __builtin_trap();
    }
    return 0;
}
