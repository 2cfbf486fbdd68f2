// The questions and mode changes of the bridge and controller command set. Each works
// on a record whose device the caller has opened, and reports nothing itself.
#include <algorithm>
#include <cstring>

#include "device/touch_device_manager.h"

namespace zelmor {

namespace {
// Each try sends the request anew and reads one report; a failed send or read uses up a try too.
constexpr int QUERY_TRIES = 10;
constexpr uint32_t MODE_CHANGE_PAUSE_MS = 500;
}  // namespace

// Writes the command over the start of m_pReport, the buffer that replies are read from as well,
// so a reply must be used before the next command.
bool CTouchDeviceManager::SendCommand(int index, std::initializer_list<uint8_t> bytes) {
    if (!m_pReport) return false;
    std::copy(bytes.begin(), bytes.end(), m_pReport);
    return SendReport(index);
}

// `accept` is the start a reply must have. On success the whole reply is left in m_pReport, where
// the callers decode it from byte 4 on.
bool CTouchDeviceManager::Query(int index, std::initializer_list<uint8_t> request,
                                std::initializer_list<uint8_t> accept) {
    for (int attempt = 0; attempt < QUERY_TRIES; ++attempt) {
        if (!SendCommand(index, request)) continue;
        if (!ReadReport(index)) continue;
        // Anything else is an older report or one from another exchange.
        if (std::equal(accept.begin(), accept.end(), m_pReport)) return true;
    }
    return false;
}

bool CTouchDeviceManager::GetProtocolVersion(int index) {
    // The 4 that ends the accepted start is the number of version bytes that follow it, the same 4
    // copied below.
    if (!Query(index, {COMMAND_REPORT_ID, CMD_GET_CONFIG, CONFIG_PROTOCOL_VERSION},
               {COMMAND_REPORT_ID, CMD_GET_CONFIG, CONFIG_PROTOCOL_VERSION, 4})) {
        return false;
    }
    std::copy_n(m_pReport + 4, 4, m_Devices[index].ProtocolVersion.begin());
    return true;
}

bool CTouchDeviceManager::GetControllerProtocolVersion(int index) {
    // In a controller transfer the request has the reply's data length at byte 3 and the command
    // at byte 4; the reply has the command at byte 2 and the length at byte 3.
    if (!Query(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 1, 2, CTRL_PROTOCOL_VERSION},
               {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, CTRL_PROTOCOL_VERSION, 2})) {
        return false;
    }
    // Replaces only the first two bytes of the field that GetProtocolVersion fills with four; the
    // others keep their values.
    m_Devices[index].ProtocolVersion[0] = m_pReport[4];
    m_Devices[index].ProtocolVersion[1] = m_pReport[5];
    return true;
}

bool CTouchDeviceManager::GetPanelInfo(int index) {
    if (!Query(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 1, 6, CTRL_PANEL_INFO},
               {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, CTRL_PANEL_INFO, 6})) {
        return false;
    }
    TOUCH_DEVICE_INFO& record = m_Devices[index];
    // Resolutions arrive low byte first: bytes 0x00 and 0x04 give 0 + 256 * 4 = 1024.
    record.dwXResolution = m_pReport[4] + 256u * m_pReport[5];
    record.dwYResolution = m_pReport[6] + 256u * m_pReport[7];
    record.dwXChannels = m_pReport[8];
    record.dwYChannels = m_pReport[9];
    return true;
}

bool CTouchDeviceManager::GetFirmwareVersion(int index) {
    if (!Query(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 1, 4, CTRL_FIRMWARE_VERSION},
               {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, CTRL_FIRMWARE_VERSION, 4})) {
        return false;
    }
    std::copy_n(m_pReport + 4, 4, m_Devices[index].FirmwareVersion.begin());
    return true;
}

bool CTouchDeviceManager::GetCommand41Data(int index) {
    if (!Query(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 1, 4, CTRL_COMMAND_41},
               {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, CTRL_COMMAND_41, 4})) {
        return false;
    }
    std::copy_n(m_pReport + 4, 4, m_Devices[index].Command41Data.begin());
    return true;
}

bool CTouchDeviceManager::GetOperationMode(int index) {
    if (!Query(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 1, 1, CTRL_OPERATION_MODE},
               {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, CTRL_OPERATION_MODE, 1})) {
        return false;
    }
    m_Devices[index].cOperationMode = static_cast<char>(m_pReport[4]);
    return true;
}

bool CTouchDeviceManager::GetFlashSize(int index) {
    if (!Query(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 1, 1, CTRL_FLASH_SIZE},
               {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, CTRL_FLASH_SIZE, 1})) {
        return false;
    }
    uint8_t code = m_pReport[4];
    // The codes 8, 16, 32 and 64 are the size in KB itself; any other code, 0 included, is
    // recorded as 128.
    bool known = code == 8 || code == 16 || code == 32 || code == 64;
    m_Devices[index].dwFlashSizeKB = known ? code : 128;
    return true;
}

// Sends write enable, pauses, then sends the mode command. No reply is read, so true means that
// both commands were sent, not that the device has changed mode.
bool CTouchDeviceManager::ChangeMode(int index, uint8_t modeCommand) {
    if (!SendCommand(index,
                     {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 1, 0, CTRL_WRITE_ENABLE})) {
        return false;
    }
    Pause(MODE_CHANGE_PAUSE_MS);
    return SendCommand(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 1, 0, modeCommand});
}

bool CTouchDeviceManager::ChangeToApplicationMode(int index) {
    return ChangeMode(index, CTRL_APPLICATION_MODE);
}

bool CTouchDeviceManager::ChangeToBootloaderMode(int index) {
    return ChangeMode(index, CTRL_BOOTLOADER_MODE);
}

// Reads the channels in chunks of at most CHANNEL_CHUNK_MAX and leaves them in m_pReport, one byte
// each. A failed send or read ends it with false.
bool CTouchDeviceManager::ReadChannelData(int index, uint8_t command, uint32_t channels) {
    // A channel count comes from one byte of the panel information, so it always fits
    // the report buffer; a larger value in a damaged record is cut to the buffer.
    channels = std::min<uint32_t>(channels, REPORT_BUFFER_SIZE);
    // Every exchange overwrites m_pReport, so the chunks are gathered here and copied back after
    // the last one.
    uint8_t local[REPORT_BUFFER_SIZE] = {};
    uint32_t offset = 0;
    uint32_t remaining = channels;
    bool last = false;
    while (!last) {
        uint32_t chunk;
        // A remainder of exactly CHANNEL_CHUNK_MAX is the last chunk, so no empty request follows
        // it. With zero channels one request for no data is still sent.
        if (remaining > CHANNEL_CHUNK_MAX) {
            chunk = CHANNEL_CHUNK_MAX;
            remaining -= CHANNEL_CHUNK_MAX;
        } else {
            chunk = remaining;
            last = true;
        }
        if (!SendCommand(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 1,
                                 static_cast<uint8_t>(chunk + 2), command})) {
            return false;
        }
        if (!ReadReport(index)) return false;

        bool accepted = m_pReport[0] == COMMAND_REPORT_ID &&
                        m_pReport[1] == CMD_CONTROLLER_TRANSFER && m_pReport[2] == command;
        // The two commands mark their answers differently: X data has 0x00 at byte 4, while Y data
        // has 0x80 there and must also repeat the chunk size at byte 3.
        if (command == CTRL_X_CHANNEL_DATA) {
            accepted = accepted && m_pReport[4] == 0x00;
        } else {
            accepted = accepted && m_pReport[3] == chunk && m_pReport[4] == 0x80;
        }
        // A reply that is not the answer only drops its chunk.
        if (accepted) {
            std::memcpy(local + offset, m_pReport + 6, chunk);
            // Moves on only for accepted data, which is thus packed from the front; the rest of
            // `local` stays zero.
            offset += chunk;
        }
    }
    std::memcpy(m_pReport, local, channels);
    return true;
}

bool CTouchDeviceManager::ReadXChannelData(int index) {
    // The count comes from the record, where GetPanelInfo puts it, so that has to succeed first.
    return ReadChannelData(index, CTRL_X_CHANNEL_DATA, m_Devices[index].dwXChannels);
}

bool CTouchDeviceManager::ReadYChannelData(int index) {
    return ReadChannelData(index, CTRL_Y_CHANNEL_DATA, m_Devices[index].dwYChannels);
}

}  // namespace zelmor
