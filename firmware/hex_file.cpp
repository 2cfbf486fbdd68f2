// Reading a HEX file into the firmware image, with the checks before an upgrade.
#include <cstdint>
#include <optional>
#include <string>

#include "device/touch_device_manager.h"
#include "firmware/hex_parser.h"
#include "platform/format.h"
#include "platform/regular_file.h"

namespace zelmor {

static_assert(HEX_IMAGE_SIZE == FIRMWARE_IMAGE_SIZE);

namespace {

// A HEX text that fills the whole image is under 1 MiB; anything far larger is not a
// firmware file, and reading it whole would only exhaust memory.
constexpr uint64_t MAX_HEX_FILE_SIZE = 64u << 20;

// Parses the opened file into the image.
bool ParseOpenedFile(CTouchDeviceManager& manager, platform::RegularFile& file) {
    auto fail = [&manager](const std::string& text) {
        manager.ShowMessage(text, "Check HEX File", platform::MB_OK | platform::MB_ICONERROR);
        return false;
    };
    if (!manager.m_pFirmwareImage) return fail("Allocate memory failed");

    const uint64_t size = file.Size();
    if (size > MAX_HEX_FILE_SIZE) return fail("Allocate memory failed");
    platform::RegularFile::Text text;
    switch (file.ReadAll(text)) {
        case platform::RegularFile::ReadError::None:
            break;
        case platform::RegularFile::ReadError::NoMemory:
            return fail("Allocate memory failed");
        case platform::RegularFile::ReadError::ReadFailed:
        default:
            return fail("Read Hex file failed");
    }

    HexParseOutcome outcome =
        ParseHexText(text.Bytes(), {manager.m_pFirmwareImage, FIRMWARE_IMAGE_SIZE},
                     manager.m_dwHexStart, manager.m_dwHexEnd);
    switch (outcome.error) {
        case HexError::None:
            return true;
        case HexError::Checksum:
            return fail(platform::Format(
                "Checksum failed\nAt address 0x%X, the checksum should be 0x%X (0x%X)",
                outcome.address, outcome.expected, outcome.found));
        case HexError::InvalidFile:
        default:
            return fail("Invalid Hex file");
    }
}

}  // namespace

bool CTouchDeviceManager::CheckHexFile(const std::string& path) {
    using platform::MB_ICONERROR;
    LogText("Check Hex file...");
    // Opened once: the file that is checked here is the one parsed below.
    std::optional<platform::RegularFile> file = platform::RegularFile::Open(path);
    if (!file) {
        ShowMessage(platform::Format("Open Hex file failed:\n%s", path.c_str()), "Upgrade Firmware",
                    platform::MB_OK | MB_ICONERROR);
        return false;
    }
    LogText("Check Hex file completed");
    LogText("Parse Hex file...");
    if (!ParseOpenedFile(*this, *file)) return false;
    LogText("Parse Hex file completed");
    // A file of only end, address or blank records would open a download and commit
    // it empty.
    if (m_dwHexStart >= m_dwHexEnd) {
        ShowMessage(HEX_FILE_WITHOUT_DATA, "Check HEX File", platform::MB_OK | MB_ICONERROR);
        return false;
    }
    return true;
}

bool CTouchDeviceManager::ParseHexFile(const std::string& path) {
    std::optional<platform::RegularFile> file = platform::RegularFile::Open(path);
    if (!file) {
        if (!m_pFirmwareImage) {
            ShowMessage("Allocate memory failed", "Check HEX File",
                        platform::MB_OK | platform::MB_ICONERROR);
        } else {
            ShowMessage("Invalid Hex file", "Check HEX File",
                        platform::MB_OK | platform::MB_ICONERROR);
        }
        return false;
    }
    return ParseOpenedFile(*this, *file);
}

}  // namespace zelmor
