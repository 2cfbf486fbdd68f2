// The touch controller as the program sees it through controller transfers: its
// information, its application and bootloader modes, its flash store and its sense
// channels. The same model sits behind the bridge and inside a USB touch controller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelmor::sim {

// Where an application image keeps its version: four bytes at this flash offset, the
// last ones of the first 4 KiB. A controller whose flash holds something other than
// 0xFF there reports them as its firmware version. An upgrade writes them with its
// last block of that page, so a download stopped before its end leaves them erased.
inline constexpr uint32_t FLASH_VERSION_OFFSET = 0x0FFC;

struct ControllerConfig {
    char mode = 'Z';  // 'Z' application, 'U' bootloader; anything else is reported as is
    // Reported in application mode while the flash holds no version of its own.
    std::array<uint8_t, 4> firmwareVersion = {1, 0, 0, 4};
    std::array<uint8_t, 4> bootloaderVersion = {3, 1, 0, 2};
    std::array<uint8_t, 2> protocolVersion = {2, 1};
    std::array<uint8_t, 4> command41 = {0x41, 0x00, 0x00, 0x01};
    uint16_t xResolution = 1024;
    uint16_t yResolution = 600;
    uint8_t xChannels = 30;
    uint8_t yChannels = 18;
    uint8_t flashSizeCode = 32;
    uint8_t channelValue = 0x40;  // what an untouched channel reads
    uint32_t channelFFBytes = 0;  // this many channel bytes read 0xFF (X first, then Y)
    bool modeNeverChanges = false;
    bool rejectCalibrate = false;
    // The controller ignores a mode command that follows write-enable sooner than this.
    uint32_t modeChangeDelayMs = 500;
};

// What a controller answers to one transfer: the count byte and the data bytes.
struct ControllerReply {
    uint8_t count = 0;
    uint8_t lead = 0;  // byte 4 of a channel-data reply (0x00 for X, 0x80 for Y)
    std::vector<uint8_t> data;
    bool channelData = false;
};

class ControllerModel {
public:
    explicit ControllerModel(const ControllerConfig& config) : m_config(config) {}

    // A controller transfer: the written bytes (command first) and the number of bytes
    // to read back; a reply when the command is answered.
    std::optional<ControllerReply> Transfer(std::span<const uint8_t> written, uint8_t readCount,
                                            uint64_t nowMs);

    // Test mode control switched on: channel reads start from the first channel.
    void ResetChannelCursors() { m_xCursor = m_yCursor = 0; }

    char Mode() const { return m_config.mode; }
    void SetMode(char mode) { m_config.mode = mode; }
    const ControllerConfig& Config() const { return m_config; }
    ControllerConfig& MutableConfig() { return m_config; }

    // Blocks stored since the download began, in the order received; the flash beyond
    // them is erased. It stays as it is until the next download begins.
    const std::vector<uint8_t>& Flash() const { return m_flash; }
    // A download begins by erasing the flash: nothing of an earlier image survives it.
    void BeginDownload() { m_flash.clear(); }
    // The controller has left the bench for good: its flash is no longer read, and is
    // given back.
    void Release() { std::vector<uint8_t>().swap(m_flash); }
    void Store(std::span<const uint8_t> block) {
        m_flash.insert(m_flash.end(), block.begin(), block.end());
    }
    // The version an application reports: the flash's own when it holds one, else the
    // configured one.
    std::array<uint8_t, 4> ApplicationVersion() const;
    // Times the controller went back to application mode with blocks stored since it
    // entered its bootloader.
    int ReturnsAfterDownload() const { return m_returnsAfterDownload; }

    bool TestMode() const { return m_testMode; }
    int Calibrations() const { return m_calibrations; }
    void Calibrate() { ++m_calibrations; }

private:
    uint8_t ChannelByte(uint32_t absolute) const;

    ControllerConfig m_config;
    std::vector<uint8_t> m_flash;
    bool m_writeEnabled = false;
    uint64_t m_writeEnabledAt = 0;
    bool m_freshDownload = false;
    bool m_storedSinceBootloader = false;
    int m_returnsAfterDownload = 0;
    bool m_testMode = false;
    uint32_t m_xCursor = 0;
    uint32_t m_yCursor = 0;
    int m_calibrations = 0;
};

}  // namespace zelmor::sim
