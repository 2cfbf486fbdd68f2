// Calibrating a touch controller: the panel must be quiet, then a countdown with the
// calibrate command two seconds before its end. Test mode control is on from the
// first step and off again before the outcome is reported, whatever it is.
#include <algorithm>

#include "device/touch_device_manager.h"
#include "firmware/procedure_guards.h"
#include "platform/format.h"

namespace zelmor {

using platform::Format;

namespace {
constexpr const char* CAPTION = "Calibrate Device";
constexpr uint32_t SECOND_MS = 1000;
// Untouched channels read below 0xFF; this many saturated channels mean a touch.
constexpr uint32_t TOUCHED_CHANNELS = 3;
}  // namespace

void CTouchDeviceManager::CalibrateDevice() {
    const ProcedureOutcome outcome = RunCalibration(m_nCalibrateIndex);
    FinishWorker(platform::UWM_CALIBRATE_DONE, static_cast<uintptr_t>(outcome));
}

ProcedureOutcome CTouchDeviceManager::RunCalibration(int index) {
    OpenedDevice device(*this, index, platform::HidShare::ShareRead);
    if (!device) return Fail(CAPTION, "Open device failed");
    if (const char* failure = CalibrateInTestMode(index)) return Fail(CAPTION, failure);
    PostToFrame(platform::UWM_PROGRESS, 100, 0);
    return EndProcedure(ProcedureOutcome::Succeeded, CAPTION, "Calibrate touch device success");
}

// The quiet check and the countdown with the calibrate command, in test mode control;
// the failure text, or null for a calibration that went through.
const char* CTouchDeviceManager::CalibrateInTestMode(int index) {
    const ScopeExit testModeControlOff([&] {
        SendCommand(index, {COMMAND_REPORT_ID, CMD_TEST_MODE_CONTROL, 0});
    });
    if (!SendCommand(index, {COMMAND_REPORT_ID, CMD_TEST_MODE_CONTROL, 1})) {
        return "Setting Test Mode failed";
    }
    Pause(SECOND_MS);
    LogText("Please, do not touch screen");

    const TOUCH_DEVICE_INFO& record = m_Devices[index];
    const auto saturated = [&](uint32_t channels) {
        channels = std::min<uint32_t>(channels, REPORT_BUFFER_SIZE);
        return static_cast<uint32_t>(std::count(m_pReport, m_pReport + channels, 0xFF));
    };
    if (!ReadXChannelData(index)) return "Read data failed";
    uint32_t touched = saturated(record.dwXChannels);
    if (!ReadYChannelData(index)) return "Read data failed";
    touched += saturated(record.dwYChannels);
    if (touched >= TOUCHED_CHANNELS) return "Calibrate touch device failed";

    const auto countDown = [&](int from, int to) {
        for (int n = from; n >= to; --n) {
            LogText(Format("Remain %d second(s)", n));
            PostToFrame(platform::UWM_PROGRESS, static_cast<uintptr_t>((5 - n) * 20), 0);
            Pause(SECOND_MS);
        }
    };
    countDown(5, 3);
    if (!SendCommand(index, {COMMAND_REPORT_ID, CMD_CALIBRATE, 1})) {
        return "Calibrate touch device failed";
    }
    // The controller calibrates for up to two seconds with test mode control on.
    countDown(2, 1);
    return nullptr;
}

}  // namespace zelmor
