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

namespace {
template <typename Start>
bool StartOrReport(CTouchDeviceManager& manager, std::atomic<bool>& running, const char* caption,
                   Start start) {
    try {
        start();
        return true;
    } catch (const std::system_error&) {
        running.store(false, std::memory_order_release);
        manager.ShowMessage("Allocate memory failed", caption, MB_OK | MB_ICONERROR);
        return false;
    }
}
}  // namespace

bool CTouchDeviceManager::StartSearch(FrameHandle hMainFrame) {
    if (!hMainFrame) {
        if (m_desktop)
            m_desktop->MessageBox("Invalid MainFrame handle", SEARCH_CAPTION, MB_OK | MB_ICONERROR);
        return false;
    }
    SetMainFrame(std::move(hMainFrame));
    if (!BeginWorker(SEARCH_CAPTION)) return false;
    return StartOrReport(*this, m_bWorkerRunning, SEARCH_CAPTION,
                         [&] { StartThread(m_hSearchThread, &SearchThreadProc); });
}

bool CTouchDeviceManager::StartUpgrade(FrameHandle hMainFrame, int index, const std::string& path) {
    if (!hMainFrame) {
        if (m_desktop)
            m_desktop->MessageBox("Invalid MainFrame handle", UPGRADE_CAPTION,
                                  MB_OK | MB_ICONERROR);
        return false;
    }
    SetMainFrame(std::move(hMainFrame));
    // Held from here: the image must not be parsed again while a worker reads it.
    if (!BeginWorker(UPGRADE_CAPTION)) return false;
    m_nUpgradeIndex = index;
    if (!CheckHexFile(path)) {
        m_bWorkerRunning.store(false, std::memory_order_release);
        return false;
    }
    m_bCancel.store(0);
    return StartOrReport(*this, m_bWorkerRunning, UPGRADE_CAPTION,
                         [&] { StartThread(m_hUpgradeThread, &UpgradeThreadProc); });
}

bool CTouchDeviceManager::StartCalibrate(FrameHandle hMainFrame, int index) {
    if (!hMainFrame) {
        if (m_desktop)
            m_desktop->MessageBox("Invalid MainFrame handle", CALIBRATE_CAPTION,
                                  MB_OK | MB_ICONERROR);
        return false;
    }
    SetMainFrame(std::move(hMainFrame));
    if (!BeginWorker(CALIBRATE_CAPTION)) return false;
    m_nCalibrateIndex = index;
    return StartOrReport(*this, m_bWorkerRunning, CALIBRATE_CAPTION,
                         [&] { StartThread(m_hCalibrateThread, &CalibrateThreadProc); });
}

void CTouchDeviceManager::SearchThreadProc(std::shared_ptr<CTouchDeviceManager> manager) {
    const int count = manager->SearchDevices();
    manager->FinishWorker(platform::UWM_SEARCH_DONE, static_cast<uintptr_t>(count));
}

void CTouchDeviceManager::UpgradeThreadProc(std::shared_ptr<CTouchDeviceManager> manager) {
    const int index = manager->m_nUpgradeIndex;
    const uint32_t kind =
        index >= 0 && index < MAX_TOUCH_DEVICES ? manager->m_Devices[index].dwKind : DEVICE_NONE;
    if (kind == DEVICE_I2C_TOUCH || kind == DEVICE_I2C_BOOTLOADER) {
        manager->UpgradeThroughBridge();
    } else {
        manager->UpgradeThroughUsb();
    }
}

void CTouchDeviceManager::CalibrateThreadProc(std::shared_ptr<CTouchDeviceManager> manager) {
    manager->CalibrateDevice();
}

}  // namespace zelmor
