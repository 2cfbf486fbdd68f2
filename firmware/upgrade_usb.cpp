// Writing the firmware image into a USB touch controller through its USB bootloader,
// in 64-byte blocks. The steps: restart the controller into its bootloader, find the
// bootloader (a device of its own) by a new search, open the download with the
// signature, write the image, send the return key and wait for the application.
#include <algorithm>
#include <string>

#include "device/classify.h"
#include "device/touch_device_manager.h"
#include "device/unit_identity.h"
#include "firmware/procedure_guards.h"
#include "platform/format.h"

namespace zelmor {

using platform::Format;

namespace {
constexpr const char* CAPTION = "Upgrade Firmware";
constexpr uint32_t RESTART_WAIT_MS = 15000;
constexpr uint32_t SIGNATURE_PAUSE_MS = 1000;
constexpr intptr_t MARQUEE_INTERVAL_MS = 100;

constexpr uint8_t DATA_HEADER[] = {BOOT_REPORT_ID};
constexpr ImageWriteScheme SCHEME{
    .header = DATA_HEADER,
    .blockBytes = 64,
    .lineEveryBlocks = 8,
    .linePauseMs = 100,
    .blockPauseMs = 50,
};

// Builds a report of the report ID and a key in the report buffer.
template <size_t N>
void PutKey(uint8_t* report, uint8_t reportId, const std::array<uint8_t, N>& key) {
    report[0] = reportId;
    std::copy(key.begin(), key.end(), report + 1);
}
}  // namespace

int CTouchDeviceManager::FindUsbBootloader(std::string_view port, std::string_view serial,
                                           const std::set<std::string>& listedBefore) const {
    const auto count = static_cast<size_t>(std::clamp(m_nDeviceCount, 0, MAX_TOUCH_DEVICES));
    // Another controller's bootloader is never taken for the chosen one's.
    return FindSameUnit(port, serial, std::span(m_Devices).first(count),
                        [&](const TOUCH_DEVICE_INFO& r) {
                            return r.dwKind == DEVICE_USB_BOOTLOADER &&
                                   !ListedBefore(listedBefore, r);
                        })
        .index;
}

void CTouchDeviceManager::UpgradeThroughUsb() {
    const ProcedureOutcome outcome = RunUsbUpgrade();
    SetPhase(UpgradePhase::Idle);
    m_bCancel.store(1);
    FinishWorker(platform::UWM_UPGRADE_DONE, static_cast<uintptr_t>(outcome));
}

ProcedureOutcome CTouchDeviceManager::RunUsbUpgrade() {
    const int selected = m_nUpgradeIndex;
    BeginPhases(selected);
    if (selected < 0 || selected >= MAX_TOUCH_DEVICES) return Fail(CAPTION, "Open device failed");
    // A stop before anything was sent leaves the device as it is.
    if (StopAsked())
        return EndProcedure(ProcedureOutcome::Stopped, CAPTION, "Cancel firmware upgrade");
    // The search rewrites the table; the chosen controller is found again by its port
    // and serial number.
    const std::string port = m_Devices[selected].szPort;
    const std::string serial = m_Devices[selected].szSerial;
    const bool restarted = m_Devices[selected].dwKind != DEVICE_USB_BOOTLOADER;
    // A bootloader that was there before the entry key was sent is another unit's.
    const std::set<std::string> listedBefore =
        OtherAppearances(std::span(m_Devices).first(
                             static_cast<size_t>(std::clamp(m_nDeviceCount, 0, MAX_TOUCH_DEVICES))),
                         selected);
    if (restarted && !RestartIntoBootloader(selected, port)) return ProcedureOutcome::Failed;

    // The table is rebuilt: indexes chosen before no longer name the same devices.
    const int boot = SearchForBootloader(port, serial, listedBefore);
    if (boot < 0) {
        const ProcedureOutcome failed = Fail(CAPTION, "No Bootloader device");
        std::lock_guard lock(m_resultLock);
        m_lastResult.bootloaderNotFound = restarted && !StopAsked();
        return failed;
    }
    m_nUpgradeIndex = boot;
    OpenedDevice bootloader(*this, boot, platform::HidShare::Exclusive);
    if (!bootloader) return Fail(CAPTION, "Open Bootloader device failed");
    LogText("Open Bootloader device success");
    // The signature erases the flash: after a stop nothing is written. A bootloader
    // that was chosen as such is left as it is, since what its flash holds is not known.
    if (!EnterPhase(UpgradePhase::Writing)) {
        if (!restarted)
            return EndProcedure(ProcedureOutcome::Stopped, CAPTION, "Cancel firmware upgrade");
        return StopBeforeDownload(bootloader, boot, port);
    }
    if (!OpenDownload(boot)) return ProcedureOutcome::Failed;

    // A failure or a stop from here leaves the controller in its bootloader, where the
    // next search lists it.
    uint32_t elapsedMs = 0;
    const ProcedureOutcome written = WriteImage(boot, SCHEME, elapsedMs);
    if (written == ProcedureOutcome::Stopped) {
        std::lock_guard lock(m_resultLock);
        m_lastResult.partialImage = true;
    }
    if (written != ProcedureOutcome::Succeeded) return written;

    SetPhase(UpgradePhase::Returning);
    LogText("Change device to Application mode");
    PutKey(m_pReport, BOOT_REPORT_ID, m_profile.applicationReturnKey);
    SendReport(boot);  // the bootloader restarts the application
    bootloader.Close();
    LogText("Wait device to Application mode...");
    WaitForRestart(port, DEVICE_USB_TOUCH);

    LogText(Format("Spend %d second(s)", static_cast<int>(elapsedMs / 1000)));
    EndProcedure(ProcedureOutcome::Succeeded, CAPTION, "Upgrade firmware success");
    PostToFrame(platform::UWM_PROGRESS, 100, 0);
    return ProcedureOutcome::Succeeded;
}

// Sends the entry key to the controller's application, which leaves the bus, and
// waits for its restart.
bool CTouchDeviceManager::RestartIntoBootloader(int index, std::string_view port) {
    {
        OpenedDevice application(*this, index, platform::HidShare::ShareRead);
        if (!application) return StepFailed(CAPTION, "Open device failed");
        LogText("Change device to Bootloader mode");
        PutKey(m_pReport, COMMAND_REPORT_ID, m_profile.bootloaderEntryKey);
        SendReport(index);  // the controller leaves the bus; no answer to wait for
    }
    LogText("Wait device to Bootloader mode...");
    WaitForRestart(port, DEVICE_USB_BOOTLOADER);
    return true;
}

ProcedureOutcome CTouchDeviceManager::StopBeforeDownload(OpenedDevice& bootloader, int boot,
                                                         std::string_view port) {
    LogText("Change device to Application mode");
    PutKey(m_pReport, BOOT_REPORT_ID, m_profile.applicationReturnKey);
    SendReport(boot);
    bootloader.Close();
    LogText("Wait device to Application mode...");
    WaitForRestart(port, DEVICE_USB_TOUCH);
    if (!port.empty() && !IsOnPort(port, DEVICE_USB_TOUCH)) {
        LogText("The controller was left in its bootloader with its flash intact");
    }
    return EndProcedure(ProcedureOutcome::Stopped, CAPTION, "Cancel firmware upgrade");
}

// A bootloader that is late gets a second restart time, without the marquee (not after
// a stop).
int CTouchDeviceManager::SearchForBootloader(std::string_view port, std::string_view serial,
                                             const std::set<std::string>& listedBefore) {
    SearchDevices();
    if (const int found = FindUsbBootloader(port, serial, listedBefore); found >= 0 || StopAsked())
        return found;
    AwaitDevice(port, DEVICE_USB_BOOTLOADER, RESTART_WAIT_MS);
    SearchDevices();
    return FindUsbBootloader(port, serial, listedBefore);
}

bool CTouchDeviceManager::OpenDownload(int boot) {
    LogText("Write Bootloader signature...");
    PutKey(m_pReport, BOOT_REPORT_ID, m_profile.bootloaderSignature);
    if (!SendReport(boot)) return StepFailed(CAPTION, "Write signature failed");
    LogText("Write Bootloader signature success");
    Pause(SIGNATURE_PAUSE_MS);
    return true;
}

void CTouchDeviceManager::WaitForRestart(std::string_view port, uint32_t awaitedKind) {
    PostToFrame(platform::UWM_MARQUEE, 1, MARQUEE_INTERVAL_MS);
    AwaitDevice(port, awaitedKind, RESTART_WAIT_MS);
    PostToFrame(platform::UWM_MARQUEE, 0, MARQUEE_INTERVAL_MS);
}

void CTouchDeviceManager::AwaitDevice(std::string_view port, uint32_t awaitedKind, uint32_t ms) {
    if (m_restartWait == RestartWait::Fixed || port.empty()) {
        Pause(ms);
        return;
    }
    // The device's own time: it is looked for at once and then every 250 ms.
    constexpr uint32_t LOOK_EVERY_MS = 250;
    const uint32_t started = m_clock->TickMs();
    while (!IsOnPort(port, awaitedKind)) {
        const uint32_t spent = m_clock->TickMs() - started;
        if (spent >= ms || m_bDevicesClosed.load()) return;
        Pause(std::min(LOOK_EVERY_MS, ms - spent));
    }
}

bool CTouchDeviceManager::IsOnPort(std::string_view port, uint32_t kind) {
    std::optional<std::vector<platform::HidInterface>> interfaces;
    if (m_hid) interfaces = m_hid->Enumerate();
    if (!interfaces) return false;
    for (const platform::HidInterface& iface : *interfaces) {
        if (iface.port != port) continue;
        HidHandle handle = OpenDevicePath(iface.path.c_str(), platform::HidShare::Exclusive);
        if (handle == INVALID_HANDLE_VALUE) continue;
        platform::HidAttributes attributes;
        platform::HidCaps caps;
        platform::HidDevice& device = *m_handles.at(handle);
        const bool found = device.GetAttributes(attributes) &&
                           attributes.vendorId == m_profile.vendorId && device.GetCaps(caps) &&
                           Classify(caps, attributes.productId) == CandidateOfKind(kind);
        CloseDeviceHandle(handle);
        if (found) return true;
    }
    return false;
}

}  // namespace zelmor
