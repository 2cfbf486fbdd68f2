// CTouchDeviceManager: the device table, the shared report buffer, the firmware image,
// every device operation, the procedures and their worker threads.
//
// Threads: one user-interface thread calls the starters, Stop (m_bCancel) and
// Teardown; at most one worker runs the device operations. The device table, the
// report buffer, the image and the handle table belong to whoever runs the device
// operations: the worker while one runs, the caller otherwise. The user interface
// reads devices only through PublishedDevices / CopyDeviceRecord / GetDeviceKind /
// GetDeviceCount, which see the table as the last search published it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device/device_profile.h"
#include "device/device_types.h"
#include "platform/clock.h"
#include "platform/hid.h"
#include "platform/message.h"

namespace zelmor {

struct HexImage;  // firmware/hex_file.h

class OpenedDevice;

// The frame's window as the device manager knows it; null means no frame.
using FrameHandle = std::shared_ptr<platform::MessageTarget>;

// How a procedure ended: the wParam of its completion message (UWM_UPGRADE_DONE,
// UWM_CALIBRATE_DONE), so that no front end has to guess it from a text or an icon.
enum class ProcedureOutcome : uintptr_t { Failed = 0, Succeeded = 1, Stopped = 2 };

// What the last procedure said of its end.
struct ProcedureResult {
    ProcedureOutcome outcome = ProcedureOutcome::Failed;
    std::string failure;  // the text it reported, for a failure or a stop
    // The data phase sent the whole image: a failure after it (a controller that did not
    // return to its application) leaves the new firmware written.
    bool imageWritten = false;
    // A USB upgrade that restarted the controller and found no bootloader after it
    // ("No Bootloader device"): nothing was written, and a controller that restarts
    // slower than the wait may still show its bootloader.
    bool bootloaderNotFound = false;
    // A USB upgrade stopped in its data phase: the bootloader holds part of the image and
    // the controller stays in its bootloader.
    bool partialImage = false;
};

struct DeviceManagerEnvironment {
    std::shared_ptr<platform::HidBackend> hid;
    std::shared_ptr<platform::Clock> clock;
    // Shows the boxes that have no owner (a starter given no frame); may be null.
    std::shared_ptr<platform::DesktopBoxes> desktop;
    DeviceProfile profile;
    // Gets the zero-filled report buffer and firmware image; null for a failed
    // allocation. Empty: the free store.
    std::function<std::unique_ptr<uint8_t[]>(size_t bytes)> allocate = {};
    // Shared by device managers that work side by side on one bus (one per device):
    // a search holds it, and a procedure's opens take it, so that one manager's
    // search never keeps another's device from opening. Empty: a lock of its own.
    std::shared_ptr<std::recursive_mutex> deviceLock = {};
};

// The check's refusal of a HEX file that fills no byte of the image.
inline constexpr const char* HEX_FILE_WITHOUT_DATA = "The Hex file holds no data";
// The starter's refusal of the bridge itself.
inline constexpr const char* BRIDGE_NOT_UPGRADABLE =
    "The Bridge Device cannot be upgraded: choose the I2C device behind it";

// Where a running upgrade is, for a front end that says what a stop does at that moment
// and shows the progress of the data phase alone. The procedures publish it; any thread
// may read it.
enum class UpgradePhase : uint8_t {
    Idle,        // no upgrade runs
    Restarting,  // USB, a controller in its application: the entry key, the restart and the
                 // bootloader's search; a stop brings the controller back (up to 30 s)
    Searching,   // USB, a controller chosen in its bootloader: the search before the
                 // signature; a stop leaves it as it is, nothing written
    Preparing,   // bridge: before write enable; a stop brings the controller back at once
    Writing,     // from the signature or write enable to the last block: a stop ends after
                 // the block in flight, with the image partly written
    Returning,   // the image is written; the controller is brought back to its application
};

struct UpgradeProgress {
    UpgradePhase phase = UpgradePhase::Idle;
    uint32_t percent = 0;  // of the data phase; 0 before it, kept after the upgrade
};

// How the USB upgrade waits for a controller's restarts: the fixed 15 seconds, or
// until the device is there on the controller's port (the 15 seconds then bound it).
enum class RestartWait { Fixed, Device };

// What differs between the data phases of the two upgrades.
struct ImageWriteScheme {
    std::span<const uint8_t> header;  // the report's bytes before the image bytes
    uint32_t blockBytes;              // image bytes per report
    uint32_t lineEveryBlocks;         // a progress line, after a pause, before every Nth block
    uint32_t linePauseMs;
    uint32_t blockPauseMs;  // after every block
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

    // Sets the stop flag and waits at most 500 ms for a running worker, its pauses
    // kept; then closes the devices to it, wakes its sleeps and lets it finish on its
    // own. After this no starter starts a worker and no message reaches the frame.
    // Idempotent; the destructor runs it too.
    void Teardown();

    // Kind of record `index` as the last search published it; 0 outside 0..63.
    uint32_t GetDeviceKind(int index) const;
    // Copy of a record as the last search published it; false outside 0..63.
    bool CopyDeviceRecord(int index, TOUCH_DEVICE_INFO& record) const;
    // Device count of the last published search.
    int GetDeviceCount() const;
    // The records of the last published search, in the table's order.
    std::vector<TOUCH_DEVICE_INFO> PublishedDevices() const;
    // Whether the last published search could not enumerate the HID interfaces at all
    // ("Get device information failed"): its count of 0 says nothing of the bus.
    bool PublishedSearchFailed() const;

    // Takes a table as another manager's search made it (the records of the devices
    // this manager is to work on), and publishes it. For managers run side by side,
    // one per device; records beyond the table are dropped.
    void AdoptDevices(const TOUCH_DEVICE_INFO* records, int count);
    // Takes another manager's checked image and its range.
    void AdoptImage(const CTouchDeviceManager& other);

    // The range the last checked HEX file filled: its first address and its end (one
    // past its last byte; an upgrade raises it to whole blocks), and the image's bytes
    // in it (empty for an empty range). Read while no upgrade runs.
    uint32_t HexStart() const { return m_dwHexStart; }
    uint32_t HexEnd() const { return m_dwHexEnd; }
    std::span<const uint8_t> FilledImage() const;

    // The outcome of the last upgrade or calibration, complete once its completion
    // message has been posted.
    ProcedureResult LastResult() const;

    // True while a worker runs.
    bool IsWorkerRunning() const { return m_bWorkerRunning.load(std::memory_order_acquire); }

    // Asks a running upgrade to stop by its own path (Stop Upgrade): after the block in
    // flight in the data phase. Returns the phase the stop found; the procedure stops as
    // that phase says (UpgradePhase).
    UpgradePhase RequestStop();
    // Where the running upgrade is, and how far its data phase has got.
    UpgradeProgress Progress() const;

    const DeviceProfile& Profile() const { return m_profile; }

    // Set while no worker runs.
    void SetRestartWait(RestartWait wait) { m_restartWait = wait; }
    // A manager that works on one unit of several looks only at the interfaces on that
    // unit's port: its searches neither open nor probe the other units' devices. Empty:
    // every interface. Set while no worker runs.
    void SetSearchPort(std::string port) { m_searchPort = std::move(port); }
    platform::Clock& GetClock() { return *m_clock; }

    // --- HID report transport ----------------------------------------------------

    // Opens an interface of the enumeration without sharing; copies its path into
    // pathBuffer (DEVICE_PATH_SIZE bytes) when given. A path that does not fit is
    // refused: nothing is opened and nothing copied.
    HidHandle OpenDeviceInterface(const platform::HidInterface& iface, char* pathBuffer,
                                  platform::HidOpenError* error = nullptr);
    // Opens a record's path for an operation; INVALID_HANDLE_VALUE on failure. A failed
    // open is kept for LastDeviceError unless `noteFailure` is false (a search passes
    // over what it cannot open).
    HidHandle OpenDevicePath(const char* path, platform::HidShare share,
                             platform::HidOpenError* error = nullptr, bool noteFailure = true);
    void CloseDeviceHandle(HidHandle& handle);
    // Whether the device open for record `index` is still the one the search recorded:
    // paths are reused, so another device may sit behind one by now. Its IDs and kind
    // must match, and the system's word on the path must give the recorded port, serial
    // number and appearance on the bus wherever the record knows them.
    bool IsRecordedDevice(int index);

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
    // The upgrade of record m_nUpgradeIndex: through the bridge for a controller behind
    // it, through the USB bootloader for every other kind.
    void UpgradeDevice();
    void UpgradeThroughBridge();
    void UpgradeThroughUsb();
    // The bootloader of the controller on `port` with serial number `serial` (either may
    // be unknown: empty), or -1. With the port known only a bootloader on that port is
    // taken; with it unknown, the one whose serial is the controller's, else the only
    // bootloader listed. A bootloader whose serial is another unit's is never taken, nor
    // one of the appearances in `listedBefore` (devices that were there before the
    // controller restarted).
    int FindUsbBootloader(std::string_view port, std::string_view serial = {},
                          const std::set<std::string>& listedBefore = {}) const;
    void CalibrateDevice();

    // --- Workers ---------------------------------------------------------------------

    bool StartSearch(FrameHandle hMainFrame);
    bool StartUpgrade(FrameHandle hMainFrame, int index, const std::string& path);
    // The same with the image a successful CheckHexFile has just read, for a front end
    // that shows what was read before it starts.
    bool StartCheckedUpgrade(FrameHandle hMainFrame, int index);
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

    // The firmware image and its range, as a HEX file is read into them.
    HexImage Image();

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

    // The search's steps: one interface of the enumeration is opened, classified and,
    // for the vendor's devices, probed and added to the table.
    void ExamineInterface(const platform::HidInterface& iface, bool& accessDenied);
    void AddUsbTouchDevice(int index);
    void AddBridgeDevice(int index);
    // Keeps the reason of a failed HID call for LastDeviceError; clears it.
    void NoteDeviceError(std::string_view call, const std::string& reason);
    void ClearDeviceError();

    // The device lock, taken so that a virtual clock moves on while another manager
    // holds it.
    std::unique_lock<std::recursive_mutex> LockDevices();

    // Publishes m_Devices and m_nDeviceCount for the user interface; `searchFailed`: the
    // search could not enumerate the interfaces.
    void PublishTable(bool searchFailed = false);

    // Worker bookkeeping.
    bool BeginWorker(std::string_view caption);
    void FinishWorker(uint32_t doneMsg, uintptr_t wParam);
    static void Reap(std::thread& thread);
    void StartThread(std::thread& slot, void (*entry)(std::shared_ptr<CTouchDeviceManager>));
    // A starter's common path: the frame, the one-worker rule, what the starter must
    // prepare (false: it has reported why), then the thread.
    bool RefuseBridge(int index);
    bool StartWorker(FrameHandle hMainFrame, const char* caption, std::thread& slot,
                     void (*entry)(std::shared_ptr<CTouchDeviceManager>),
                     const std::function<bool()>& prepare);

    // --- Procedure steps (firmware/) ------------------------------------------------

    // Ends the procedure: records how it ended (LastResult) and tells the user, a log
    // line, then a box with the information icon for a success and the error icon
    // otherwise.
    ProcedureOutcome EndProcedure(ProcedureOutcome outcome, const char* caption,
                                  std::string_view text);
    ProcedureOutcome Fail(const char* caption, std::string_view text) {
        return EndProcedure(ProcedureOutcome::Failed, caption, text);
    }
    // For steps that answer whether the procedure goes on.
    bool StepFailed(const char* caption, std::string_view text) {
        Fail(caption, text);
        return false;
    }

    // Sends the filled range block by block; `elapsedMs` is the phase's duration.
    ProcedureOutcome WriteImage(int index, const ImageWriteScheme& scheme, uint32_t& elapsedMs);
    void FillBlock(uint8_t* destination, uint32_t address, uint32_t length) const;
    uint32_t Percent(uint32_t address) const;

    // Through the bridge.
    ProcedureOutcome RunBridgeUpgrade(int index);
    bool PrepareBridge(int index);
    bool EnterControllerBootloader(int index);
    bool LogBootloaderFirmware(int index);
    uint32_t ReportedFlashKBytes(int index) const;
    bool ImageFitsFlash(int index);
    bool ReturnControllerToApplication(int index);

    // Through the USB bootloader.
    ProcedureOutcome RunUsbUpgrade();
    bool RestartIntoBootloader(int index, std::string_view port);
    int SearchForBootloader(std::string_view port, std::string_view serial,
                            const std::set<std::string>& listedBefore);
    // A stop asked for before the download opened: the controller, which this procedure
    // restarted into its bootloader with its flash untouched, is sent back to its
    // application without a signature.
    ProcedureOutcome StopBeforeDownload(OpenedDevice& bootloader, int boot, std::string_view port);
    // Whether the user has asked the running upgrade to stop.
    bool StopAsked() const { return m_bCancel.load() == 1; }
    // Publishes the upgrade's phase. EnterPhase refuses (false) once a stop was asked, so
    // that a stop is taken in the phase RequestStop reported.
    void SetPhase(UpgradePhase phase);
    bool EnterPhase(UpgradePhase phase);
    // The first phase of an upgrade of record `index`, by its kind, with no data written:
    // set by the starters, so that a stop before the worker runs finds it, and again as
    // the procedure begins.
    void BeginPhases(int index);
    bool OpenDownload(int boot);
    // The wait for a restart, with the marquee; with RestartWait::Device it ends as
    // soon as a device of `awaited` kind answers its open on `port`.
    void WaitForRestart(std::string_view port, uint32_t awaitedKind);
    // Waits at most `ms` for that device, looking every 250 ms; the fixed wait
    // without a port to look on.
    void AwaitDevice(std::string_view port, uint32_t awaitedKind, uint32_t ms);
    // Whether a device of that kind is on the port and opens, without a search.
    bool IsOnPort(std::string_view port, uint32_t kind);

    // Calibration.
    ProcedureOutcome RunCalibration(int index);
    const char* CalibrateInTestMode(int index);

    std::shared_ptr<platform::HidBackend> m_hid;
    std::shared_ptr<platform::Clock> m_clock;
    std::shared_ptr<platform::DesktopBoxes> m_desktop;
    DeviceProfile m_profile;
    RestartWait m_restartWait = RestartWait::Fixed;
    std::string m_searchPort;
    bool m_bSearchTableFull = false;  // a device of the search found no free slot

    std::unique_ptr<uint8_t[]> m_reportMem;
    std::unique_ptr<uint8_t[]> m_imageMem;

    mutable std::mutex m_frameLock;
    FrameHandle m_hMainFrame;

    std::shared_ptr<std::recursive_mutex> m_deviceLock;
    std::map<HidHandle, std::unique_ptr<platform::HidDevice>> m_handles;
    HidHandle m_nextHandle = 1;

    mutable std::mutex m_deviceErrorLock;
    std::string m_lastDeviceError;  // under m_deviceErrorLock

    mutable std::mutex m_publishedLock;
    std::array<TOUCH_DEVICE_INFO, MAX_TOUCH_DEVICES> m_publishedDevices{};
    int m_nPublishedCount = 0;
    bool m_bPublishedSearchFailed = false;

    platform::SleepInterrupt m_wake;
    std::atomic<bool> m_bWorkerRunning{false};
    std::atomic<bool> m_bTornDown{false};
    std::atomic<bool> m_bDevicesClosed{false};  // after teardown's wait: no report moves
    std::mutex m_workerLock;
    std::condition_variable m_workerDone;

    mutable std::mutex m_resultLock;
    ProcedureResult m_lastResult;

    // A stop and a change of phase are taken under one lock, so that a stop is handled
    // in the phase it was told.
    mutable std::mutex m_phaseLock;
    std::atomic<UpgradePhase> m_upgradePhase{UpgradePhase::Idle};
    std::atomic<uint32_t> m_dataPercent{0};

    std::thread m_hSearchThread;
    std::thread m_hUpgradeThread;
    std::thread m_hCalibrateThread;
};

}  // namespace zelmor
