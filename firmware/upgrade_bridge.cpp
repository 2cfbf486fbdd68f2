// Writing the firmware image into a controller behind the USB-to-I2C bridge, in
// 32-byte blocks. The steps: open the bridge, prepare it and the controller, put the
// controller into its bootloader, write the image, bring the controller back into its
// application; every way out then undoes what the preparation switched on.
#include "device/touch_device_manager.h"
#include "firmware/procedure_guards.h"
#include "platform/format.h"

namespace zelmor {

using platform::Format;

namespace {
constexpr const char* CAPTION = "Upgrade Firmware";
constexpr int MODE_ATTEMPTS = 10;

// A controller transfer of 33 bytes: the write command, then 32 image bytes.
constexpr uint8_t DATA_HEADER[] = {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 1 + 32, 0,
                                   CTRL_WRITE_DATA};
constexpr ImageWriteScheme SCHEME{
    .header = DATA_HEADER,
    .blockBytes = 32,
    .lineEveryBlocks = 16,
    .linePauseMs = 50,
    .blockPauseMs = 20,
};
}  // namespace

void CTouchDeviceManager::UpgradeThroughBridge() {
    const ProcedureOutcome outcome = RunBridgeUpgrade(m_nUpgradeIndex);
    SetPhase(UpgradePhase::Idle);
    m_bCancel.store(1);
    FinishWorker(platform::UWM_UPGRADE_DONE, static_cast<uintptr_t>(outcome));
}

ProcedureOutcome CTouchDeviceManager::RunBridgeUpgrade(int index) {
    BeginPhases(index);
    // A stop before the data phase writes nothing; once the bridge is prepared, the
    // ending brings the controller back with its flash as it was.
    const auto stopped = [&] {
        return EndProcedure(ProcedureOutcome::Stopped, CAPTION, "Cancel firmware upgrade");
    };
    if (StopAsked()) return stopped();
    OpenedDevice bridge(*this, index, platform::HidShare::Exclusive);
    if (!bridge) return Fail(CAPTION, "Open Bridge device failed");
    LogText("Open Bridge device success");

    // From here every way out asks the controller back into its application and the
    // bridge out of test mode; once the data phase has begun the controller's test
    // mode is switched off first as well.
    bool dataPhase = false;
    const auto testModeOff = [&] {
        SendCommand(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 2, 0, CTRL_TEST_MODE, 0});
    };
    const ScopeExit ending([&] {
        if (dataPhase) testModeOff();
        ChangeToApplicationMode(index);
        testModeOff();
        SendCommand(index, {COMMAND_REPORT_ID, CMD_TEST_MODE_CONTROL, 0});
    });

    if (!PrepareBridge(index)) return ProcedureOutcome::Failed;
    if (StopAsked()) return stopped();
    if (!EnterControllerBootloader(index) || !LogBootloaderFirmware(index) ||
        !ImageFitsFlash(index)) {
        return ProcedureOutcome::Failed;
    }
    if (!EnterPhase(UpgradePhase::Writing)) return stopped();
    if (!SendCommand(index,
                     {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 1, 0, CTRL_WRITE_ENABLE})) {
        return Fail(CAPTION, "Enable write failed");
    }

    dataPhase = true;
    uint32_t elapsedMs = 0;
    const ProcedureOutcome written = WriteImage(index, SCHEME, elapsedMs);
    if (written != ProcedureOutcome::Succeeded) return written;
    SetPhase(UpgradePhase::Returning);
    if (!ReturnControllerToApplication(index))
        return Fail(CAPTION, "Change Application mode failed");
    LogText("Change device to Application success");
    LogText(Format("Spend %d second(s)", static_cast<int>(elapsedMs / 1000)));
    EndProcedure(ProcedureOutcome::Succeeded, CAPTION, "Upgrade firmware success");
    PostToFrame(platform::UWM_PROGRESS, 100, 0);
    return ProcedureOutcome::Succeeded;
}

// Engineer mode, test mode control, the I2C link and the controller's test mode on,
// then the flash size and the controller's mode read.
bool CTouchDeviceManager::PrepareBridge(int index) {
    if (!SendCommand(index, {COMMAND_REPORT_ID, CMD_ENGINEER_MODE, 1})) {
        return StepFailed(CAPTION, "Enable engineer mode failed");
    }
    if (!SendCommand(index, {COMMAND_REPORT_ID, CMD_TEST_MODE_CONTROL, 1})) {
        return StepFailed(CAPTION, "Enable test mode control failed");
    }
    if (!SendCommand(index, {COMMAND_REPORT_ID, CMD_SET_CONFIG, CONFIG_I2C, I2C_CONTROLLER_ADDRESS,
                             I2C_TRANSFER_LENGTH})) {
        return StepFailed(CAPTION, "Write I2C configure failed");
    }
    if (!SendCommand(index,
                     {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 2, 0, CTRL_TEST_MODE, 1})) {
        return StepFailed(CAPTION, "Enable test mode failed");
    }
    if (!GetFlashSize(index)) return StepFailed(CAPTION, "Get flash size failed");
    if (!GetOperationMode(index)) return StepFailed(CAPTION, "Get operation mode failed");
    return true;
}

// A controller in its application is restarted into its bootloader; any other mode
// letter counts as the bootloader already.
bool CTouchDeviceManager::EnterControllerBootloader(int index) {
    const TOUCH_DEVICE_INFO& record = m_Devices[index];
    const bool application = record.cOperationMode == MODE_APPLICATION;
    LogText(Format("Device is in %s mode", application ? "Application" : "Bootloader"));
    if (!application) return true;
    for (int attempt = 0; attempt < MODE_ATTEMPTS; ++attempt) {
        if (ChangeToBootloaderMode(index) && GetOperationMode(index) &&
            record.cOperationMode == MODE_BOOTLOADER) {
            LogText("Change device to Bootloader success");
            return true;
        }
    }
    return StepFailed(CAPTION, "Change Bootloader mode failed");
}

// The flash the controller reported: the M2 family's (first bootloader version byte 3)
// as it answered the flash size query, the F349's 32 KBytes otherwise.
uint32_t CTouchDeviceManager::ReportedFlashKBytes(int index) const {
    const TOUCH_DEVICE_INFO& record = m_Devices[index];
    return record.FirmwareVersion[0] == 3 ? record.dwFlashSizeKB : 32;
}

// An image whose range reaches past that flash is not this controller's: nothing is
// written, and the ending brings the controller back with its flash as it was. The
// range is the file's, its end exclusive, as the address line prints it.
bool CTouchDeviceManager::ImageFitsFlash(int index) {
    const uint32_t flashKBytes = ReportedFlashKBytes(index);
    if (m_dwHexEnd <= m_dwHexStart || m_dwHexEnd <= flashKBytes * 1024) return true;
    return StepFailed(CAPTION, Format("The image (0x%X to 0x%X) does not fit the controller's "
                                      "flash of %u KBytes",
                                      m_dwHexStart, m_dwHexEnd, flashKBytes));
}

// The bootloader's version, and the flash size it implies.
bool CTouchDeviceManager::LogBootloaderFirmware(int index) {
    if (!GetFirmwareVersion(index)) return StepFailed(CAPTION, "Get Bootloader firmware failed");
    const TOUCH_DEVICE_INFO& record = m_Devices[index];
    const auto& version = record.FirmwareVersion;
    LogText(Format("Bootloader firmware version: %d.%d.%d.%d", version[0], version[1], version[2],
                   version[3]));
    if (version[0] == 3) {
        LogText(Format("M2 Flash size is %d KBytes", static_cast<int>(record.dwFlashSizeKB)));
    } else {
        LogText("F349 Flash size is 32 KBytes");
    }
    return true;
}

bool CTouchDeviceManager::ReturnControllerToApplication(int index) {
    for (int attempt = 0; attempt < MODE_ATTEMPTS; ++attempt) {
        if (ChangeToApplicationMode(index) && GetOperationMode(index) &&
            m_Devices[index].cOperationMode == MODE_APPLICATION) {
            return true;
        }
    }
    return false;
}

}  // namespace zelmor
