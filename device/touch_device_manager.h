// CTouchDeviceManager: the device table, the shared report buffer, the firmware image,
// every device operation, the procedures and their worker threads.
//
// Threads: one user-interface thread calls the starters, Stop (m_bCancel) and
// Teardown; at most one worker runs the device operations. The device table, the
// report buffer, the image and the handle table belong to whoever runs the device
// operations: the worker while one runs, the caller otherwise. The user interface
// reads devices only through CopyDeviceRecord / GetDeviceKind / GetDeviceCount, which
// see the table as the last search published it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "device/device_profile.h"
#include "device/device_types.h"
#include "platform/clock.h"
#include "platform/hid.h"
#include "platform/message.h"

namespace zelmor {

// The frame's window as the device manager knows it; null means no frame.
using FrameHandle = std::shared_ptr<platform::MessageTarget>;

struct DeviceManagerEnvironment {
    std::shared_ptr<platform::HidBackend> hid;
    std::shared_ptr<platform::Clock> clock;
    // Shows the boxes that have no owner (a starter given no frame); may be null.
    std::shared_ptr<platform::DesktopBoxes> desktop;
    DeviceProfile profile;
    // Gets the zero-filled report buffer and firmware image; null for a failed
    // allocation. Empty: the free store.
    std::function<std::unique_ptr<uint8_t[]>(size_t bytes)> allocate = {};
};

class CTouchDeviceManager : public std::enable_shared_from_this<CTouchDeviceManager> {
public:
    // Workers keep the manager alive while they run, so it is always shared.
    static std::shared_ptr<CTouchDeviceManager> Create(DeviceManagerEnvironment environment);

    CTouchDeviceManager(const CTouchDeviceManager&) = delete;
    CTouchDeviceManager& operator=(const CTouchDeviceManager&) = delete;
    ~CTouchDeviceManager();

    // --- Device manager and table -------------------------------------------------

    // Both buffers were allocated; the frame refuses to start without them.
    bool HasBuffers() const { return m_pReport != nullptr && m_pFirmwareImage != nullptr; }

    // The frame stores its window here when it is created.
    void SetMainFrame(FrameHandle frame);

    // Sets the stop flag, wakes every sleep, waits at most 500 ms for a running
    // worker and then lets it finish on its own; after this no message reaches the
    // frame. Idempotent; the destructor runs it too.
    void Teardown();

    // Kind of record `index` as the last search published it; 0 outside 0..63.
    uint32_t GetDeviceKind(int index) const;
    // Copy of a record as the last search published it; false outside 0..63.
    bool CopyDeviceRecord(int index, TOUCH_DEVICE_INFO& record) const;
    // Device count of the last published search.
    int GetDeviceCount() const;

    // True while a worker runs.
    bool IsWorkerRunning() const { return m_bWorkerRunning.load(std::memory_order_acquire); }

    // Asks a running upgrade to stop after the block in flight (Stop Upgrade).
    void RequestStop() { m_bCancel.store(1, std::memory_order_release); }

    const DeviceProfile& Profile() const { return m_profile; }
    platform::Clock& GetClock() { return *m_clock; }

    // --- HID report transport ----------------------------------------------------

    // Opens an interface of the enumeration without sharing; copies its path into
    // pathBuffer (DEVICE_PATH_SIZE bytes) when given. A path that does not fit is
    // refused: nothing is opened and nothing copied.
    HidHandle OpenDeviceInterface(const platform::HidInterface& iface, char* pathBuffer,
                                  platform::HidOpenError* error = nullptr);
    // Opens a record's path for an operation; INVALID_HANDLE_VALUE on failure.
    HidHandle OpenDevicePath(const char* path, platform::HidShare share,
                             platform::HidOpenError* error = nullptr);
    void CloseDeviceHandle(HidHandle& handle);

    // Sends the report at m_pReport to the device of record `index`.
    bool SendReport(int index);
    // Reads the device's next input report into m_pReport.
    bool ReadReport(int index);

    // Why the most recent failed HID call of the transport failed, call first:
    // "SetOutputReport: Broken pipe", "Read: timed out", "Open /dev/hidraw3: Permission
    // denied". Empty when none failed since the last worker started. A call that failed
    // before a retry succeeded stays until the next failure. Any thread may read it; the
    // front ends read it once the worker's completion message has come.
    std::string LastDeviceError() const;

    // --- Search --------------------------------------------------------------------

    int SearchDevices();
    bool ProbeUsbTouchDevice(int index);
    bool ProbeBridge(int index);
    bool ProbeI2cDevice(int index);

    // --- Command set ---------------------------------------------------------------

    bool GetProtocolVersion(int index);
    bool GetControllerProtocolVersion(int index);
    bool GetPanelInfo(int index);
    bool GetFirmwareVersion(int index);
    bool GetCommand41Data(int index);
    bool GetOperationMode(int index);
    bool GetFlashSize(int index);
    bool ChangeToApplicationMode(int index);
    bool ChangeToBootloaderMode(int index);
    bool ReadXChannelData(int index);
    bool ReadYChannelData(int index);

    // Builds a command report from byte 0 (report ID first) and sends it.
    bool SendCommand(int index, std::initializer_list<uint8_t> bytes);

    // --- Firmware file, upgrades, calibration ------------------------------------

    // The checks before an upgrade: the file must open, then parse.
    bool CheckHexFile(const std::string& path);
    bool ParseHexFile(const std::string& path);
    void UpgradeThroughBridge();
    void UpgradeThroughUsb();
    int FindUsbBootloader() const;
    void CalibrateDevice();

    // --- Workers ---------------------------------------------------------------------

    bool StartSearch(FrameHandle hMainFrame);
    bool StartUpgrade(FrameHandle hMainFrame, int index, const std::string& path);
    bool StartCalibrate(FrameHandle hMainFrame, int index);

    static void SearchThreadProc(std::shared_ptr<CTouchDeviceManager> manager);
    static void UpgradeThreadProc(std::shared_ptr<CTouchDeviceManager> manager);
    static void CalibrateThreadProc(std::shared_ptr<CTouchDeviceManager> manager);

    // Sends text as a log line, then shows it in a box owned by the frame.
    int ShowMessage(std::string_view text, std::string_view caption, uint32_t style);

    // --- Members -------------------------------------------------------------------

    uint8_t* m_pReport = nullptr;         // REPORT_BUFFER_SIZE bytes, fixed address
    uint8_t* m_pFirmwareImage = nullptr;  // FIRMWARE_IMAGE_SIZE bytes, fixed address
    int m_nDeviceCount = 0;
    int m_nUpgradeIndex = 0;
    int m_nCalibrateIndex = 0;
    uint32_t m_dwHexStart = 0;
    uint32_t m_dwHexEnd = 0;
    std::atomic<uint8_t> m_bCancel{0};
    std::array<TOUCH_DEVICE_INFO, MAX_TOUCH_DEVICES> m_Devices{};

private:
    explicit CTouchDeviceManager(DeviceManagerEnvironment environment);

    // Frame messages; each is dropped when there is no frame.
    void LogText(std::string_view text);
    void PostToFrame(uint32_t msg, uintptr_t wParam, intptr_t lParam);
    int FrameMessageBox(std::string_view text, std::string_view caption, uint32_t style);
    FrameHandle MainFrame() const;

    // A worker's sleep; teardown wakes it early.
    void Pause(uint32_t ms);

    // One query with retries: the request, then a reply whose leading bytes must
    // match `accept`; true with the reply in m_pReport.
    bool Query(int index, std::initializer_list<uint8_t> request,
               std::initializer_list<uint8_t> accept);
    bool ChangeMode(int index, uint8_t modeCommand);
    bool ReadChannelData(int index, uint8_t command, uint32_t channels);
    void ZeroRecord(int index);

    // Keeps the reason of a failed HID call for LastDeviceError; clears it.
    void NoteDeviceError(std::string_view call, const std::string& reason);
    void ClearDeviceError();

    // Publishes m_Devices and m_nDeviceCount for the user interface.
    void PublishTable();

    // Worker bookkeeping.
    bool BeginWorker(std::string_view caption);
    void FinishWorker(uint32_t doneMsg, uintptr_t wParam);
    static void Reap(std::thread& thread);
    void StartThread(std::thread& slot, void (*entry)(std::shared_ptr<CTouchDeviceManager>));

    // Upgrade steps shared by both procedures.
    void FillBlock(uint8_t* destination, uint32_t address, uint32_t length) const;
    uint32_t Percent(uint32_t address) const;

    std::shared_ptr<platform::HidBackend> m_hid;
    std::shared_ptr<platform::Clock> m_clock;
    std::shared_ptr<platform::DesktopBoxes> m_desktop;
    DeviceProfile m_profile;

    std::unique_ptr<uint8_t[]> m_reportMem;
    std::unique_ptr<uint8_t[]> m_imageMem;

    mutable std::mutex m_frameLock;
    FrameHandle m_hMainFrame;

    std::map<HidHandle, std::unique_ptr<platform::HidDevice>> m_handles;
    HidHandle m_nextHandle = 1;

    mutable std::mutex m_deviceErrorLock;
    std::string m_lastDeviceError;  // under m_deviceErrorLock

    mutable std::mutex m_publishedLock;
    std::array<TOUCH_DEVICE_INFO, MAX_TOUCH_DEVICES> m_publishedDevices{};
    int m_nPublishedCount = 0;

    platform::SleepInterrupt m_wake;
    std::atomic<bool> m_bWorkerRunning{false};
    std::atomic<bool> m_bTornDown{false};
    std::mutex m_workerLock;
    std::condition_variable m_workerDone;

    std::thread m_hSearchThread;
    std::thread m_hUpgradeThread;
    std::thread m_hCalibrateThread;
};

}  // namespace zelmor
