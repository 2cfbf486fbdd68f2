// What both upgrade procedures share: the data phase that sends the filled range of
// the image block by block, and the reporting of how a procedure ended.
#include <algorithm>
#include <cstring>

#include "device/touch_device_manager.h"
#include "platform/format.h"

namespace zelmor {

using platform::Format;

ProcedureOutcome CTouchDeviceManager::EndProcedure(ProcedureOutcome outcome, const char* caption,
                                                   std::string_view text) {
    const bool succeeded = outcome == ProcedureOutcome::Succeeded;
    {
        std::lock_guard lock(m_resultLock);
        m_lastResult.outcome = outcome;
        m_lastResult.failure = succeeded ? std::string() : std::string(text);
    }
    ShowMessage(
        text, caption,
        platform::MB_OK | (succeeded ? platform::MB_ICONINFORMATION : platform::MB_ICONERROR));
    return outcome;
}

ProcedureResult CTouchDeviceManager::LastResult() const {
    std::lock_guard lock(m_resultLock);
    return m_lastResult;
}

ProcedureOutcome CTouchDeviceManager::WriteImage(int index, const ImageWriteScheme& scheme,
                                                 uint32_t& elapsedMs) {
    constexpr const char* CAPTION = "Upgrade Firmware";
    const uint32_t startTime = m_clock->TickMs();
    // The end is raised by a whole block, not rounded: the last block may carry bytes
    // past the filled range.
    if (m_dwHexEnd % scheme.blockBytes != 0) m_dwHexEnd += scheme.blockBytes;
    LogText(Format("Upgrade firmware address from 0x%X to 0x%X", m_dwHexStart, m_dwHexEnd));
    LogText("Start to upgrade firmware...");

    uint8_t* const data = m_pReport + scheme.header.size();
    uint32_t block = 1;
    for (uint32_t address = m_dwHexStart;
         static_cast<int32_t>(address) < static_cast<int32_t>(m_dwHexEnd);
         address += scheme.blockBytes, ++block) {
        if (block % scheme.lineEveryBlocks == 0) {
            Pause(scheme.linePauseMs);
            LogText(Format("Upgrade firmware (Complete %d%%)", static_cast<int>(Percent(address))));
        }
        std::copy(scheme.header.begin(), scheme.header.end(), m_pReport);
        FillBlock(data, address, scheme.blockBytes);
        if (!SendReport(index)) return Fail(CAPTION, "Upgrade firmware failed");
        // The block just sent is the last one.
        if (m_bCancel.load() == 1) {
            return EndProcedure(ProcedureOutcome::Stopped, CAPTION, "Cancel firmware upgrade");
        }
        if (address % 4 == 0) {
            m_dataPercent.store(Percent(address));
            PostToFrame(platform::UWM_PROGRESS, Percent(address), 0);
        }
        Pause(scheme.blockPauseMs);
    }
    LogText("Upgrade firmware (Complete 100%)");
    {
        std::lock_guard lock(m_resultLock);
        m_lastResult.imageWritten = true;
    }
    m_dataPercent.store(100);
    PostToFrame(platform::UWM_PROGRESS, 100, 0);
    elapsedMs = m_clock->TickMs() - startTime;
    return ProcedureOutcome::Succeeded;
}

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
