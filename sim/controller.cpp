/*
 * Runs one transfer at a time against the model: the first written byte picks a case, which either
 * builds a reply or changes state and returns nothing. 0xC4 sets the write-enable that the mode
 * commands 0xC1 and 0xC2 and the block write 0xC3 depend on. A mode command uses it up, so after
 * 0xC2 a second 0xC4 must come before blocks are stored. What those blocks leave in the flash
 * decides the version 0x40 reports outside mode 'U'.
 */
#include "sim/controller.h"

#include <algorithm>

namespace zelmor::sim {

namespace {
constexpr uint8_t BLOCK_BYTES = 32;
}

std::array<uint8_t, 4> ControllerModel::ApplicationVersion() const {
    // The flash must reach 0x1000 bytes, which is 128 blocks of 32; after 127 blocks (4064 bytes)
    // the configured version is still reported.
    if (m_flash.size() >= FLASH_VERSION_OFFSET + 4u) {
        std::array<uint8_t, 4> stored;
        std::copy_n(m_flash.begin() + FLASH_VERSION_OFFSET, 4, stored.begin());
        if (std::any_of(stored.begin(), stored.end(), [](uint8_t b) { return b != 0xFF; })) {
            return stored;
        }
    }
    return m_config.firmwareVersion;
}

uint8_t ControllerModel::ChannelByte(uint32_t absolute) const {
    // X and Y share one numbering here: with 30 X channels and channelFFBytes at 32, all of X and
    // the first two Y channels read 0xFF.
    return absolute < m_config.channelFFBytes ? 0xFF : m_config.channelValue;
}

std::optional<ControllerReply> ControllerModel::Transfer(std::span<const uint8_t> written,
                                                         uint8_t readCount, uint64_t nowMs) {
    if (written.empty()) return std::nullopt;
    const uint8_t command = written[0];
    const bool bootloader = m_config.mode == 'U';
    ControllerReply reply;
    auto answer = [&](std::initializer_list<uint8_t> bytes) {
        reply.count = static_cast<uint8_t>(bytes.size());
        reply.data.assign(bytes.begin(), bytes.end());
        return reply;
    };
    switch (command) {
        case 0x20: {
            const auto& c = m_config;
            return answer({static_cast<uint8_t>(c.xResolution & 0xFF),
                           static_cast<uint8_t>(c.xResolution >> 8),
                           static_cast<uint8_t>(c.yResolution & 0xFF),
                           static_cast<uint8_t>(c.yResolution >> 8), c.xChannels, c.yChannels});
        }
        case 0x40: {
            const auto v = bootloader ? m_config.bootloaderVersion : ApplicationVersion();
            return answer({v[0], v[1], v[2], v[3]});
        }
        case 0x41: {
            const auto& v = m_config.command41;
            return answer({v[0], v[1], v[2], v[3]});
        }
        case 0x42:
            return answer({m_config.protocolVersion[0], m_config.protocolVersion[1]});
        case 0xC0:
            return answer({static_cast<uint8_t>(m_config.mode)});
        case 0xC6:
            return answer({m_config.flashSizeCode});
        case 0xE0:
        case 0xE1: {
            // The request asks for k + 2 bytes: the count and a lead byte come first.
            const bool isX = command == 0xE0;
            const uint32_t channels = isX ? m_config.xChannels : m_config.yChannels;
            // A request for fewer than two bytes gives k = 0 instead of wrapping below zero.
            const uint32_t k = readCount >= 2 ? readCount - 2u : 0u;
            uint32_t& cursor = isX ? m_xCursor : m_yCursor;
            const uint32_t base = isX ? 0 : m_config.xChannels;
            reply.channelData = true;
            reply.count = static_cast<uint8_t>(k);
            reply.lead = isX ? 0x00 : 0x80;
            for (uint32_t i = 0; i < k; ++i) {
                // Reads continue where the last one stopped: with 30 channels, two reads of k = 20
                // give 0-19, then 20-29 and 0-9, leaving the cursor at 10. The test for zero
                // channels avoids a modulo by zero.
                uint32_t channel = channels ? (cursor + i) % channels : 0;
                reply.data.push_back(ChannelByte(base + channel));
            }
            if (channels) cursor = (cursor + k) % channels;
            return reply;
        }
        case 0xC4:
            m_writeEnabled = true;
            m_writeEnabledAt = nowMs;
            m_freshDownload = true;
            return std::nullopt;
        case 0xC1:
        case 0xC2: {
            const bool settled = nowMs - m_writeEnabledAt >= m_config.modeChangeDelayMs;
            if (m_writeEnabled && settled && !m_config.modeNeverChanges) {
                const char mode = command == 0xC2 ? 'U' : 'Z';
                // This must look at the stored-blocks flag before the mode change below clears it.
                if (mode == 'Z' && m_config.mode != 'Z' && m_storedSinceBootloader) {
                    ++m_returnsAfterDownload;
                }
                if (mode != m_config.mode) m_storedSinceBootloader = false;
                m_config.mode = mode;
            }
            // Write-enable is spent even when the mode command came too early, so a retry needs a
            // new 0xC4.
            m_writeEnabled = false;
            return std::nullopt;
        }
        case 0xC3:
            // Write-enable stays set here, so one 0xC4 covers a whole run of blocks. A short block
            // is dropped without a reply, and bytes past the 32nd are ignored.
            if (bootloader && m_writeEnabled && written.size() >= 1u + BLOCK_BYTES) {
                // The first block after write-enable begins a new download.
                if (m_freshDownload) BeginDownload();
                m_freshDownload = false;
                Store(written.subspan(1, BLOCK_BYTES));
                m_storedSinceBootloader = true;
            }
            return std::nullopt;
        case 0xF2:
            if (written.size() >= 2) m_testMode = written[1] != 0;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace zelmor::sim
