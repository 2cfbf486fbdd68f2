// Writing the firmware image into a controller behind the USB-to-I2C bridge, in
// 32-byte blocks.
#include "device/touch_device_manager.h"
#include "platform/format.h"

namespace zelmor {

using platform::Format;
using platform::MB_ICONERROR;
using platform::MB_ICONINFORMATION;
using platform::MB_OK;

namespace {
constexpr const char* CAPTION = "Upgrade Firmware";
constexpr uint32_t BLOCK = 32;
constexpr int MODE_ATTEMPTS = 10;
constexpr uint32_t BLOCK_PAUSE_MS = 20;
constexpr uint32_t LINE_PAUSE_MS = 50;  // before every 16th block
enum class Ending { A, B };
}  // namespace

void CTouchDeviceManager::UpgradeThroughBridge() {
    const int index = m_nUpgradeIndex;
    auto report = [this](const char* text) { ShowMessage(text, CAPTION, MB_OK | MB_ICONERROR); };

    if (index < 0 || index >= MAX_TOUCH_DEVICES) {
        report("Open Bridge device failed");
        m_bCancel.store(1);
        FinishWorker(platform::UWM_UPGRADE_DONE, 0);
        return;
    }
    TOUCH_DEVICE_INFO& record = m_Devices[index];
    record.hDevice = OpenDevicePath(record.szDevicePath, platform::HidShare::Exclusive);
    if (record.hDevice == INVALID_HANDLE_VALUE) {
        report("Open Bridge device failed");
        m_bCancel.store(1);
        FinishWorker(platform::UWM_UPGRADE_DONE, 0);
        return;
    }
    LogText("Open Bridge device success");

    const auto testModeOff = [&] {
        SendCommand(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 2, 0, CTRL_TEST_MODE, 0});
    };

    const auto run = [&]() -> Ending {
        if (!SendCommand(index, {COMMAND_REPORT_ID, CMD_ENGINEER_MODE, 1})) {
            report("Enable engineer mode failed");
            return Ending::B;
        }
        if (!SendCommand(index, {COMMAND_REPORT_ID, CMD_TEST_MODE_CONTROL, 1})) {
            report("Enable test mode control failed");
            return Ending::B;
        }
        if (!SendCommand(index, {COMMAND_REPORT_ID, CMD_SET_CONFIG, CONFIG_I2C,
                                 I2C_CONTROLLER_ADDRESS, I2C_TRANSFER_LENGTH})) {
            report("Write I2C configure failed");
            return Ending::B;
        }
        if (!SendCommand(index,
                         {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 2, 0, CTRL_TEST_MODE, 1})) {
            report("Enable test mode failed");
            return Ending::B;
        }
        if (!GetFlashSize(index)) {
            report("Get flash size failed");
            return Ending::B;
        }
        if (!GetOperationMode(index)) {
            report("Get operation mode failed");
            return Ending::B;
        }
        const bool application = record.cOperationMode == MODE_APPLICATION;
        LogText(Format("Device is in %s mode", application ? "Application" : "Bootloader"));

        if (application) {
            bool inBootloader = false;
            for (int attempt = 0; attempt < MODE_ATTEMPTS && !inBootloader; ++attempt) {
                inBootloader = ChangeToBootloaderMode(index) && GetOperationMode(index) &&
                               record.cOperationMode == MODE_BOOTLOADER;
            }
            if (!inBootloader) {
                report("Change Bootloader mode failed");
                return Ending::B;
            }
            LogText("Change device to Bootloader success");
        }

        if (!GetFirmwareVersion(index)) {
            report("Get Bootloader firmware failed");
            return Ending::B;
        }
        const auto& v = record.FirmwareVersion;
        LogText(Format("Bootloader firmware version: %d.%d.%d.%d", v[0], v[1], v[2], v[3]));
        if (v[0] == 3) {
            LogText(Format("M2 Flash size is %d KBytes", static_cast<int>(record.dwFlashSizeKB)));
        } else {
            LogText("F349 Flash size is 32 KBytes");
        }

        if (!SendCommand(index,
                         {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 1, 0, CTRL_WRITE_ENABLE})) {
            report("Enable write failed");
            return Ending::B;
        }

        // The data phase.
        const uint32_t startTime = m_clock->TickMs();
        if (m_dwHexEnd % BLOCK != 0) m_dwHexEnd += BLOCK;
        LogText(Format("Upgrade firmware address from 0x%X to 0x%X", m_dwHexStart, m_dwHexEnd));
        LogText("Start to upgrade firmware...");
        uint32_t k = 1;
        for (uint32_t a = m_dwHexStart; static_cast<int32_t>(a) < static_cast<int32_t>(m_dwHexEnd);
             a += BLOCK, ++k) {
            if (k % 16 == 0) {
                Pause(LINE_PAUSE_MS);
                LogText(Format("Upgrade firmware (Complete %d%%)", static_cast<int>(Percent(a))));
            }
            m_pReport[0] = COMMAND_REPORT_ID;
            m_pReport[1] = CMD_CONTROLLER_TRANSFER;
            m_pReport[2] = 1 + BLOCK;
            m_pReport[3] = 0;
            m_pReport[4] = CTRL_WRITE_DATA;
            FillBlock(m_pReport + 5, a, BLOCK);
            if (!SendReport(index)) {
                report("Upgrade firmware failed");
                return Ending::A;
            }
            if (m_bCancel.load() == 1) {
                report("Cancel firmware upgrade");
                return Ending::A;
            }
            if (a % 4 == 0) PostToFrame(platform::UWM_PROGRESS, Percent(a), 0);
            Pause(BLOCK_PAUSE_MS);
        }
        LogText(Format("Upgrade firmware (Complete 100%%)"));
        PostToFrame(platform::UWM_PROGRESS, 100, 0);
        const uint32_t endTime = m_clock->TickMs();

        bool inApplication = false;
        for (int attempt = 0; attempt < MODE_ATTEMPTS && !inApplication; ++attempt) {
            inApplication = ChangeToApplicationMode(index) && GetOperationMode(index) &&
                            record.cOperationMode == MODE_APPLICATION;
        }
        if (!inApplication) {
            report("Change Application mode failed");
            return Ending::A;
        }
        LogText("Change device to Application success");
        LogText(Format("Spend %d second(s)", static_cast<int>((endTime - startTime) / 1000)));
        ShowMessage("Upgrade firmware success", CAPTION, MB_OK | MB_ICONINFORMATION);
        PostToFrame(platform::UWM_PROGRESS, 100, 0);
        return Ending::A;
    };

    if (run() == Ending::A) testModeOff();
    // Whatever happened, the controller is asked back into its application and the
    // bridge out of test mode.
    ChangeToApplicationMode(index);
    testModeOff();
    SendCommand(index, {COMMAND_REPORT_ID, CMD_TEST_MODE_CONTROL, 0});
    CloseDeviceHandle(record.hDevice);
    m_bCancel.store(1);
    FinishWorker(platform::UWM_UPGRADE_DONE, 0);
}

}  // namespace zelmor
