// Reading a HEX file into the firmware image, with the checks before an upgrade.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "device/touch_device_manager.h"
#include "firmware/hex_parser.h"
#include "platform/format.h"
#include "platform/native_path.h"

namespace zelmor {

static_assert(HEX_IMAGE_SIZE == FIRMWARE_IMAGE_SIZE);

namespace {

// A HEX text that fills the whole image is under 1 MiB; anything far larger is not a
// firmware file, and reading it whole would only exhaust memory.
constexpr uintmax_t MAX_HEX_FILE_SIZE = 64u << 20;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a regular file for reading; devices, pipes and folders are not HEX files.
File OpenRegularFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(platform::NativePath(path), error)) return nullptr;
    return File(platform::OpenFile(path, "rb"));
}

}  // namespace

bool CTouchDeviceManager::CheckHexFile(const std::string& path) {
    using platform::MB_ICONERROR;
    LogText("Check Hex file...");
    if (!OpenRegularFile(path)) {
        ShowMessage(platform::Format("Open Hex file failed:\n%s", path.c_str()), "Upgrade Firmware",
                    platform::MB_OK | MB_ICONERROR);
        return false;
    }
    LogText("Check Hex file completed");
    LogText("Parse Hex file...");
    if (!ParseHexFile(path)) return false;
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
    auto fail = [this](const std::string& text) {
        ShowMessage(text, "Check HEX File", platform::MB_OK | platform::MB_ICONERROR);
        return false;
    };
    if (!m_pFirmwareImage) return fail("Allocate memory failed");

    File file = OpenRegularFile(path);
    if (!file) return fail("Invalid Hex file");

    std::error_code sizeError;
    const uintmax_t size = std::filesystem::file_size(platform::NativePath(path), sizeError);
    if (sizeError) return fail("Read Hex file failed");
    if (size > MAX_HEX_FILE_SIZE) return fail("Allocate memory failed");

    std::vector<char> contents;
    try {
        contents.resize(static_cast<size_t>(size) + 1);
    } catch (const std::bad_alloc&) {
        return fail("Allocate memory failed");
    }
    const size_t wanted = static_cast<size_t>(size);
    if (std::fread(contents.data(), 1, wanted, file.get()) != wanted) {
        return fail("Read Hex file failed");
    }
    file.reset();

    HexParseOutcome outcome =
        ParseHexText({contents.data(), wanted}, {m_pFirmwareImage, FIRMWARE_IMAGE_SIZE},
                     m_dwHexStart, m_dwHexEnd);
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

}  // namespace zelmor
