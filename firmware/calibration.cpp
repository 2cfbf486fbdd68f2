// Calibrating a touch controller: the panel must be quiet, then a countdown with the
// calibrate command two seconds before its end.
#include <algorithm>

#include "device/touch_device_manager.h"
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
    auto report = [this](const char* text) {
        ShowMessage(text, CAPTION, platform::MB_OK | platform::MB_ICONERROR);
    };
    const int index = m_nCalibrateIndex;
    bool opened = false;

    [&] {
        if (index < 0 || index >= MAX_TOUCH_DEVICES) {
            report("Open device failed");
            return;
        }
        TOUCH_DEVICE_INFO& record = m_Devices[index];
        record.hDevice = OpenDevicePath(record.szDevicePath, platform::HidShare::ShareRead);
        if (record.hDevice == INVALID_HANDLE_VALUE) {
            report("Open device failed");
            return;
        }
        opened = true;
        const auto testModeControlOff = [&] {
            SendCommand(index, {COMMAND_REPORT_ID, CMD_TEST_MODE_CONTROL, 0});
        };
        auto countSaturated = [&](uint32_t channels) {
            channels = std::min<uint32_t>(channels, REPORT_BUFFER_SIZE);
            return static_cast<uint32_t>(std::count(m_pReport, m_pReport + channels, 0xFF));
        };

        if (!SendCommand(index, {COMMAND_REPORT_ID, CMD_TEST_MODE_CONTROL, 1})) {
            testModeControlOff();
            report("Setting Test Mode failed");
            return;
        }
        Pause(SECOND_MS);
        LogText("Please, do not touch screen");

        if (!ReadXChannelData(index)) {
            testModeControlOff();
            report("Read data failed");
            return;
        }
        uint32_t saturated = countSaturated(record.dwXChannels);
        if (!ReadYChannelData(index)) {
            testModeControlOff();
            report("Read data failed");
            return;
        }
        saturated += countSaturated(record.dwYChannels);
        if (saturated >= TOUCHED_CHANNELS) {
            testModeControlOff();
            report("Calibrate touch device failed");
            return;
        }

        for (int n = 5; n >= 3; --n) {
            LogText(Format("Remain %d second(s)", n));
            PostToFrame(platform::UWM_PROGRESS, static_cast<uintptr_t>((5 - n) * 20), 0);
            Pause(SECOND_MS);
        }
        if (!SendCommand(index, {COMMAND_REPORT_ID, CMD_CALIBRATE, 1})) {
            testModeControlOff();
            report("Calibrate touch device failed");
            return;
        }
        // The controller calibrates for up to two seconds with test mode control on.
        for (int n = 2; n >= 1; --n) {
            LogText(Format("Remain %d second(s)", n));
            PostToFrame(platform::UWM_PROGRESS, static_cast<uintptr_t>((5 - n) * 20), 0);
            Pause(SECOND_MS);
        }
        testModeControlOff();
        PostToFrame(platform::UWM_PROGRESS, 100, 0);
        ShowMessage("Calibrate touch device success", CAPTION,
                    platform::MB_OK | platform::MB_ICONINFORMATION);
    }();

    if (opened) CloseDeviceHandle(m_Devices[index].hDevice);
    FinishWorker(platform::UWM_CALIBRATE_DONE, 0);
}

}  // namespace zelmor
