// The starters the user interface calls, and the worker threads they start. A worker
// reports only through the frame's messages and ends by posting its completion
// message, exactly once.
#include <system_error>

#include "device/touch_device_manager.h"

namespace zelmor {

using platform::MB_ICONERROR;
using platform::MB_OK;

namespace {
constexpr const char* SEARCH_CAPTION = "Search Device";
constexpr const char* UPGRADE_CAPTION = "Upgrade Firmware";
constexpr const char* CALIBRATE_CAPTION = "Calibrate Device";
}  // namespace

bool CTouchDeviceManager::BeginWorker(std::string_view caption) {
    if (m_bTornDown.load()) return false;
    // No device operation runs without both buffers.
    if (!HasBuffers()) {
        ShowMessage("Not enough memory", caption, MB_OK | MB_ICONERROR);
        return false;
    }
    // Two workers would share the report buffer, the table and the device handles.
    bool expected = false;
    if (!m_bWorkerRunning.compare_exchange_strong(expected, true)) {
        ShowMessage("Another device operation is still running", caption, MB_OK | MB_ICONERROR);
        return false;
    }
    ClearDeviceError();
    std::lock_guard lock(m_resultLock);
    m_lastResult = {};
    return true;
}

void CTouchDeviceManager::FinishWorker(uint32_t doneMsg, uintptr_t wParam) {
    // The flag is clear before the completion message goes out, so the frame may start
    // the next worker as soon as it handles it; both happen under the lock teardown
    // waits on, so a worker that ends in time still delivers its message.
    {
        std::lock_guard lock(m_workerLock);
        m_bWorkerRunning.store(false, std::memory_order_release);
        PostToFrame(doneMsg, wParam, 0);
    }
    m_workerDone.notify_all();
}

void CTouchDeviceManager::Reap(std::thread& thread) {
    // The previous worker has posted its completion message; it is returning.
    if (thread.joinable()) thread.join();
}

void CTouchDeviceManager::StartThread(std::thread& slot,
                                      void (*entry)(std::shared_ptr<CTouchDeviceManager>)) {
    Reap(slot);
    slot = std::thread(entry, shared_from_this());
}

bool CTouchDeviceManager::StartWorker(FrameHandle hMainFrame, const char* caption,
                                      std::thread& slot,
                                      void (*entry)(std::shared_ptr<CTouchDeviceManager>),
                                      const std::function<bool()>& prepare) {
    if (!hMainFrame) {
        if (m_desktop)
            m_desktop->MessageBox("Invalid MainFrame handle", caption, MB_OK | MB_ICONERROR);
        return false;
    }
    SetMainFrame(std::move(hMainFrame));
    // Held from here: nothing a worker reads is prepared again while it runs.
    if (!BeginWorker(caption)) return false;
    if (!prepare()) {
        m_bWorkerRunning.store(false, std::memory_order_release);
        return false;
    }
    try {
        StartThread(slot, entry);
        return true;
    } catch (const std::system_error&) {
        m_bWorkerRunning.store(false, std::memory_order_release);
        ShowMessage("Allocate memory failed", caption, MB_OK | MB_ICONERROR);
        return false;
    }
}

// The bridge would be sent the USB controller's entry key and then waited on for a
// bootloader that never comes: only the controller behind it can be upgraded.
bool CTouchDeviceManager::RefuseBridge(int index) {
    if (index < 0 || index >= MAX_TOUCH_DEVICES || m_Devices[index].dwKind != DEVICE_BRIDGE) {
        return true;
    }
    ShowMessage(BRIDGE_NOT_UPGRADABLE, UPGRADE_CAPTION, MB_OK | MB_ICONERROR);
    return false;
}

UpgradePhase CTouchDeviceManager::RequestStop() {
    std::lock_guard lock(m_phaseLock);
    m_bCancel.store(1, std::memory_order_release);
    return m_upgradePhase.load();
}

UpgradeProgress CTouchDeviceManager::Progress() const {
    return {m_upgradePhase.load(), m_dataPercent.load()};
}

void CTouchDeviceManager::SetPhase(UpgradePhase phase) {
    std::lock_guard lock(m_phaseLock);
    m_upgradePhase.store(phase);
}

bool CTouchDeviceManager::EnterPhase(UpgradePhase phase) {
    std::lock_guard lock(m_phaseLock);
    if (StopAsked()) return false;
    m_upgradePhase.store(phase);
    return true;
}

void CTouchDeviceManager::BeginPhases(int index) {
    const uint32_t kind =
        index >= 0 && index < MAX_TOUCH_DEVICES ? m_Devices[index].dwKind : DEVICE_NONE;
    m_dataPercent.store(0);
    SetPhase(IsBehindBridge(kind)            ? UpgradePhase::Preparing
             : kind == DEVICE_USB_BOOTLOADER ? UpgradePhase::Searching
                                             : UpgradePhase::Restarting);
}

bool CTouchDeviceManager::StartSearch(FrameHandle hMainFrame) {
    return StartWorker(std::move(hMainFrame), SEARCH_CAPTION, m_hSearchThread, &SearchThreadProc,
                       [] { return true; });
}

bool CTouchDeviceManager::StartUpgrade(FrameHandle hMainFrame, int index, const std::string& path) {
    return StartWorker(std::move(hMainFrame), UPGRADE_CAPTION, m_hUpgradeThread, &UpgradeThreadProc,
                       [&] {
                           m_nUpgradeIndex = index;
                           if (!RefuseBridge(index) || !CheckHexFile(path)) return false;
                           m_bCancel.store(0);
                           BeginPhases(index);
                           return true;
                       });
}

bool CTouchDeviceManager::StartCheckedUpgrade(FrameHandle hMainFrame, int index) {
    return StartWorker(
        std::move(hMainFrame), UPGRADE_CAPTION, m_hUpgradeThread, &UpgradeThreadProc, [&] {
            m_nUpgradeIndex = index;
            if (!RefuseBridge(index)) return false;
            // Nothing is written from an image that was not checked.
            if (m_dwHexStart >= m_dwHexEnd) {
                ShowMessage(HEX_FILE_WITHOUT_DATA, "Check HEX File", MB_OK | MB_ICONERROR);
                return false;
            }
            m_bCancel.store(0);
            BeginPhases(index);
            return true;
        });
}

bool CTouchDeviceManager::StartCalibrate(FrameHandle hMainFrame, int index) {
    return StartWorker(std::move(hMainFrame), CALIBRATE_CAPTION, m_hCalibrateThread,
                       &CalibrateThreadProc, [&] {
                           m_nCalibrateIndex = index;
                           return true;
                       });
}

void CTouchDeviceManager::SearchThreadProc(std::shared_ptr<CTouchDeviceManager> manager) {
    const int count = manager->SearchDevices();
    manager->FinishWorker(platform::UWM_SEARCH_DONE, static_cast<uintptr_t>(count));
}

void CTouchDeviceManager::UpgradeThreadProc(std::shared_ptr<CTouchDeviceManager> manager) {
    manager->UpgradeDevice();
}

void CTouchDeviceManager::UpgradeDevice() {
    const int index = m_nUpgradeIndex;
    const uint32_t kind =
        index >= 0 && index < MAX_TOUCH_DEVICES ? m_Devices[index].dwKind : DEVICE_NONE;
    if (IsBehindBridge(kind)) {
        UpgradeThroughBridge();
    } else {
        UpgradeThroughUsb();
    }
}

void CTouchDeviceManager::CalibrateThreadProc(std::shared_ptr<CTouchDeviceManager> manager) {
    manager->CalibrateDevice();
}

}  // namespace zelmor
