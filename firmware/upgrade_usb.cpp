// Writing the firmware image into a USB touch controller through its USB bootloader,
// in 64-byte blocks. The controller restarts into the bootloader, which shows up as a
// device of its own and is found by a new search.
#include <algorithm>

#include "device/touch_device_manager.h"
#include "platform/format.h"

namespace zelmor {

using platform::Format;
using platform::MB_ICONERROR;
using platform::MB_ICONINFORMATION;
using platform::MB_OK;

namespace {
constexpr const char* CAPTION = "Upgrade Firmware";
constexpr uint32_t BLOCK = 64;
constexpr uint32_t RESTART_WAIT_MS = 15000;
constexpr uint32_t SIGNATURE_PAUSE_MS = 1000;
constexpr uint32_t BLOCK_PAUSE_MS = 50;
constexpr uint32_t LINE_PAUSE_MS = 100;  // before every 8th block
constexpr intptr_t MARQUEE_INTERVAL_MS = 100;
}  // namespace

int CTouchDeviceManager::FindUsbBootloader() const {
    for (int i = 0; i < m_nDeviceCount && i < MAX_TOUCH_DEVICES; ++i) {
        if (m_Devices[i].dwKind == DEVICE_USB_BOOTLOADER) return i;
    }
    return -1;
}

void CTouchDeviceManager::UpgradeThroughUsb() {
    auto report = [this](const char* text) { ShowMessage(text, CAPTION, MB_OK | MB_ICONERROR); };
    auto waitForRestart = [this] {
        PostToFrame(platform::UWM_MARQUEE, 1, MARQUEE_INTERVAL_MS);
        Pause(RESTART_WAIT_MS);
        PostToFrame(platform::UWM_MARQUEE, 0, MARQUEE_INTERVAL_MS);
    };
    int boot = -1;  // the bootloader's record while its device is open

    [&] {
        const int selected = m_nUpgradeIndex;
        if (selected < 0 || selected >= MAX_TOUCH_DEVICES) {
            report("Open device failed");
            return;
        }
        if (m_Devices[selected].dwKind != DEVICE_USB_BOOTLOADER) {
            TOUCH_DEVICE_INFO& record = m_Devices[selected];
            record.hDevice = OpenDevicePath(record.szDevicePath, platform::HidShare::ShareRead);
            if (record.hDevice == INVALID_HANDLE_VALUE) {
                report("Open device failed");
                return;
            }
            LogText("Change device to Bootloader mode");
            const auto& key = m_profile.bootloaderEntryKey;
            m_pReport[0] = COMMAND_REPORT_ID;
            std::copy(key.begin(), key.end(), m_pReport + 1);
            SendReport(selected);  // the controller leaves the bus; no answer to wait for
            CloseDeviceHandle(record.hDevice);
            LogText("Wait device to Bootloader mode...");
            waitForRestart();
        }

        // The table is rebuilt: indexes chosen before no longer name the same devices.
        SearchDevices();
        int found = FindUsbBootloader();
        if (found < 0) {
            Pause(RESTART_WAIT_MS);
            SearchDevices();
            found = FindUsbBootloader();
            if (found < 0) {
                report("No Bootloader device");
                return;
            }
        }
        m_nUpgradeIndex = found;
        TOUCH_DEVICE_INFO& bootloader = m_Devices[found];

        bootloader.hDevice = OpenDevicePath(bootloader.szDevicePath, platform::HidShare::Exclusive);
        if (bootloader.hDevice == INVALID_HANDLE_VALUE) {
            report("Open Bootloader device failed");
            return;
        }
        boot = found;
        LogText("Open Bootloader device success");

        LogText("Write Bootloader signature...");
        const auto& signature = m_profile.bootloaderSignature;
        m_pReport[0] = BOOT_REPORT_ID;
        std::copy(signature.begin(), signature.end(), m_pReport + 1);
        if (!SendReport(found)) {
            report("Write signature failed");
            return;
        }
        LogText("Write Bootloader signature success");
        Pause(SIGNATURE_PAUSE_MS);

        const uint32_t startTime = m_clock->TickMs();
        if (m_dwHexEnd % BLOCK != 0) m_dwHexEnd += BLOCK;
        LogText(Format("Upgrade firmware address from 0x%X to 0x%X", m_dwHexStart, m_dwHexEnd));
        LogText("Start to upgrade firmware...");
        uint32_t k = 1;
        for (uint32_t a = m_dwHexStart; static_cast<int32_t>(a) < static_cast<int32_t>(m_dwHexEnd);
             a += BLOCK, ++k) {
            if (k % 8 == 0) {
                Pause(LINE_PAUSE_MS);
                LogText(Format("Upgrade firmware (Complete %d%%)", static_cast<int>(Percent(a))));
            }
            m_pReport[0] = BOOT_REPORT_ID;
            FillBlock(m_pReport + 1, a, BLOCK);
            if (!SendReport(found)) {
                report("Upgrade firmware failed");
                return;
            }
            // A stop leaves the controller in its bootloader, listed by the next search.
            if (m_bCancel.load() == 1) {
                report("Cancel firmware upgrade");
                return;
            }
            if (a % 4 == 0) PostToFrame(platform::UWM_PROGRESS, Percent(a), 0);
            Pause(BLOCK_PAUSE_MS);
        }
        LogText(Format("Upgrade firmware (Complete 100%%)"));
        PostToFrame(platform::UWM_PROGRESS, 100, 0);
        const uint32_t endTime = m_clock->TickMs();

        LogText("Change device to Application mode");
        const auto& returnKey = m_profile.applicationReturnKey;
        m_pReport[0] = BOOT_REPORT_ID;
        std::copy(returnKey.begin(), returnKey.end(), m_pReport + 1);
        SendReport(found);  // the bootloader restarts the application
        CloseDeviceHandle(bootloader.hDevice);
        boot = -1;
        LogText("Wait device to Application mode...");
        waitForRestart();

        LogText(Format("Spend %d second(s)", static_cast<int>((endTime - startTime) / 1000)));
        ShowMessage("Upgrade firmware success", CAPTION, MB_OK | MB_ICONINFORMATION);
        PostToFrame(platform::UWM_PROGRESS, 100, 0);
    }();

    if (boot >= 0) CloseDeviceHandle(m_Devices[boot].hDevice);
    m_bCancel.store(1);
    FinishWorker(platform::UWM_UPGRADE_DONE, 0);
}

}  // namespace zelmor
