// Reading a HEX file into the firmware image, with the checks before an upgrade.
#include "firmware/hex_file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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
bool ParseOpenedFile(platform::RegularFile& file, const HexImage& image, HexImageFill fill,
                     HexFileReport& report) {
    auto fail = [&report](const std::string& text) {
        report.Fail(text, "Check HEX File");
        return false;
    };
    if (image.bytes.data() == nullptr) return fail("Allocate memory failed");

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
        fill == HexImageFill::Whole
            ? ParseHexText(text.Bytes(), image.bytes, image.start, image.end)
            : ParseHexRange(text.Bytes(), image.bytes, image.start, image.end);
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

// A report by two calls: the manager's log and boxes.
class CallReport final : public HexFileReport {
public:
    CallReport(std::function<void(std::string_view)> log,
               std::function<void(std::string_view, std::string_view)> fail)
        : m_log(std::move(log)), m_fail(std::move(fail)) {}
    void Log(std::string_view text) override { m_log(text); }
    void Fail(std::string_view text, std::string_view caption) override { m_fail(text, caption); }

private:
    std::function<void(std::string_view)> m_log;
    std::function<void(std::string_view, std::string_view)> m_fail;
};

}  // namespace

bool CheckHexFile(const std::string& path, const HexImage& image, HexImageFill fill,
                  HexFileReport& report) {
    report.Log("Check Hex file...");
    // Opened once: the file that is checked here is the one parsed below.
    std::optional<platform::RegularFile> file = platform::RegularFile::Open(path);
    if (!file) {
        report.Fail(platform::Format("Open Hex file failed:\n%s", path.c_str()),
                    "Upgrade Firmware");
        return false;
    }
    report.Log("Check Hex file completed");
    report.Log("Parse Hex file...");
    if (!ParseOpenedFile(*file, image, fill, report)) return false;
    report.Log("Parse Hex file completed");
    // A file of only end, address or blank records would open a download and commit
    // it empty.
    if (image.start >= image.end) {
        report.Fail(HEX_FILE_WITHOUT_DATA, "Check HEX File");
        return false;
    }
    return true;
}

bool ParseHexFile(const std::string& path, const HexImage& image, HexFileReport& report) {
    std::optional<platform::RegularFile> file = platform::RegularFile::Open(path);
    if (!file) {
        report.Fail(image.bytes.data() == nullptr ? "Allocate memory failed" : "Invalid Hex file",
                    "Check HEX File");
        return false;
    }
    return ParseOpenedFile(*file, image, HexImageFill::Whole, report);
}

bool CTouchDeviceManager::CheckHexFile(const std::string& path) {
    CallReport report([this](std::string_view text) { LogText(text); },
                      [this](std::string_view text, std::string_view caption) {
                          ShowMessage(text, caption, platform::MB_OK | platform::MB_ICONERROR);
                      });
    return zelmor::CheckHexFile(path, Image(), HexImageFill::Whole, report);
}

bool CTouchDeviceManager::ParseHexFile(const std::string& path) {
    CallReport report([this](std::string_view text) { LogText(text); },
                      [this](std::string_view text, std::string_view caption) {
                          ShowMessage(text, caption, platform::MB_OK | platform::MB_ICONERROR);
                      });
    return zelmor::ParseHexFile(path, Image(), report);
}

HexImage CTouchDeviceManager::Image() {
    return {
        {m_pFirmwareImage, m_pFirmwareImage ? FIRMWARE_IMAGE_SIZE : 0}, m_dwHexStart, m_dwHexEnd};
}

}  // namespace zelmor
