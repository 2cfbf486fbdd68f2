#include "device/touch_device_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace zelmor {

namespace {
// Teardown gives a running worker this long to notice the stop flag.
constexpr auto TEARDOWN_WAIT = std::chrono::milliseconds(500);

template <typename T>
std::unique_ptr<T[]> AllocateZeroed(size_t count) {
    try {
        return std::make_unique<T[]>(count);  // value-initialised: all zero
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
}  // namespace

std::shared_ptr<CTouchDeviceManager> CTouchDeviceManager::Create(
    DeviceManagerEnvironment environment) {
    return std::shared_ptr<CTouchDeviceManager>(new CTouchDeviceManager(std::move(environment)));
}

CTouchDeviceManager::CTouchDeviceManager(DeviceManagerEnvironment environment)
    : m_hid(std::move(environment.hid)),
      m_clock(std::move(environment.clock)),
      m_desktop(std::move(environment.desktop)),
      m_profile(environment.profile),
      m_deviceLock(environment.deviceLock ? std::move(environment.deviceLock)
                                          : std::make_shared<std::recursive_mutex>()) {
    if (!m_clock) m_clock = std::make_shared<platform::RealClock>();
    // A failed allocation leaves its buffer null; the frame then refuses to start.
    auto allocate = environment.allocate ? environment.allocate : AllocateZeroed<uint8_t>;
    m_reportMem = allocate(REPORT_BUFFER_SIZE);
    m_imageMem = allocate(FIRMWARE_IMAGE_SIZE);
    m_pReport = m_reportMem.get();
    m_pFirmwareImage = m_imageMem.get();
}

CTouchDeviceManager::~CTouchDeviceManager() {
    Teardown();
    // A worker that still owns a thread object here is the one running this
    // destructor (it held the last reference); it cannot wait for itself.
    for (std::thread* thread : {&m_hSearchThread, &m_hUpgradeThread, &m_hCalibrateThread}) {
        if (!thread->joinable()) continue;
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
}

void CTouchDeviceManager::SetMainFrame(FrameHandle frame) {
    std::lock_guard lock(m_frameLock);
    if (!m_bTornDown.load()) m_hMainFrame = std::move(frame);
}

FrameHandle CTouchDeviceManager::MainFrame() const {
    std::lock_guard lock(m_frameLock);
    return m_hMainFrame;
}

void CTouchDeviceManager::Teardown() {
    if (m_bTornDown.exchange(true)) return;
    // A running upgrade stops after its block in flight. The worker's pauses are not
    // cut short while it may still send: a controller needs them (the 500 ms between a
    // write enable and a mode command).
    m_bCancel.store(1, std::memory_order_release);
    {
        std::unique_lock lock(m_workerLock);
        m_workerDone.wait_for(lock, TEARDOWN_WAIT, [this] { return !IsWorkerRunning(); });
    }
    // After the wait nothing more reaches a device, as if the worker had been ended
    // here; its sleeps are woken so that it finishes at once.
    m_bDevicesClosed.store(true, std::memory_order_release);
    m_wake.Raise();
    // From here on nothing reaches the frame, which is going away.
    {
        std::lock_guard lock(m_frameLock);
        m_hMainFrame.reset();
    }
    // A worker that has not ended keeps the manager alive through its own reference
    // and finishes on its own; its sleeps are woken and its messages dropped.
    for (std::thread* thread : {&m_hSearchThread, &m_hUpgradeThread, &m_hCalibrateThread}) {
        if (!thread->joinable() || thread->get_id() == std::this_thread::get_id()) continue;
        if (IsWorkerRunning()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
}

uint32_t CTouchDeviceManager::GetDeviceKind(int index) const {
    if (index < 0 || index >= MAX_TOUCH_DEVICES) return DEVICE_NONE;
    std::lock_guard lock(m_publishedLock);
    return m_publishedDevices[index].dwKind;
}

std::span<const uint8_t> CTouchDeviceManager::FilledImage() const {
    if (!m_pFirmwareImage || m_dwHexStart >= m_dwHexEnd || m_dwHexEnd > FIRMWARE_IMAGE_SIZE) {
        return {};
    }
    return {m_pFirmwareImage + m_dwHexStart, m_dwHexEnd - m_dwHexStart};
}

std::vector<TOUCH_DEVICE_INFO> CTouchDeviceManager::PublishedDevices() const {
    std::lock_guard lock(m_publishedLock);
    const auto count = static_cast<size_t>(std::clamp(m_nPublishedCount, 0, MAX_TOUCH_DEVICES));
    return {m_publishedDevices.begin(), m_publishedDevices.begin() + static_cast<ptrdiff_t>(count)};
}

bool CTouchDeviceManager::CopyDeviceRecord(int index, TOUCH_DEVICE_INFO& record) const {
    if (index < 0 || index >= MAX_TOUCH_DEVICES) return false;
    std::lock_guard lock(m_publishedLock);
    record = m_publishedDevices[index];
    return true;
}

bool CTouchDeviceManager::PublishedSearchFailed() const {
    std::lock_guard lock(m_publishedLock);
    return m_bPublishedSearchFailed;
}

int CTouchDeviceManager::GetDeviceCount() const {
    std::lock_guard lock(m_publishedLock);
    return m_nPublishedCount;
}

std::unique_lock<std::recursive_mutex> CTouchDeviceManager::LockDevices() {
    std::unique_lock lock(*m_deviceLock, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    if (m_clock->IsVirtual()) {
        // On the virtual clock a thread that waited for the lock as a whole would count
        // as waiting until it ran again: time could then move on past its turn once the
        // lock was free. Looking again every millisecond of virtual time keeps its turn.
        do {
            m_clock->SleepMs(1);
        } while (!lock.try_lock());
        return lock;
    }
    platform::OtherWait wait(*m_clock);
    lock.lock();
    return lock;
}

void CTouchDeviceManager::AdoptDevices(const TOUCH_DEVICE_INFO* records, int count) {
    m_Devices = {};
    m_nDeviceCount = std::clamp(count, 0, MAX_TOUCH_DEVICES);
    std::copy(records, records + m_nDeviceCount, m_Devices.begin());
    for (TOUCH_DEVICE_INFO& record : m_Devices)
        record.hDevice = INVALID_HANDLE_VALUE;
    PublishTable();
}

void CTouchDeviceManager::AdoptImage(const CTouchDeviceManager& other) {
    if (!HasBuffers() || !other.HasBuffers()) return;
    std::memcpy(m_pFirmwareImage, other.m_pFirmwareImage, FIRMWARE_IMAGE_SIZE);
    m_dwHexStart = other.m_dwHexStart;
    m_dwHexEnd = other.m_dwHexEnd;
}

void CTouchDeviceManager::PublishTable(bool searchFailed) {
    std::lock_guard lock(m_publishedLock);
    m_publishedDevices = m_Devices;
    m_nPublishedCount = m_nDeviceCount;
    m_bPublishedSearchFailed = searchFailed;
}

void CTouchDeviceManager::ZeroRecord(int index) {
    std::memset(&m_Devices[index], 0, sizeof(TOUCH_DEVICE_INFO));
}

void CTouchDeviceManager::LogText(std::string_view text) {
    if (FrameHandle frame = MainFrame()) {
        std::string terminated(text);
        frame->Send(platform::UWM_LOG_TEXT, reinterpret_cast<uintptr_t>(terminated.c_str()), 0);
    }
}

void CTouchDeviceManager::PostToFrame(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    if (FrameHandle frame = MainFrame()) frame->Post(msg, wParam, lParam);
}

int CTouchDeviceManager::FrameMessageBox(std::string_view text, std::string_view caption,
                                         uint32_t style) {
    if (FrameHandle frame = MainFrame()) return frame->MessageBox(text, caption, style);
    return platform::IDCANCEL;
}

int CTouchDeviceManager::ShowMessage(std::string_view text, std::string_view caption,
                                     uint32_t style) {
    LogText(text);
    return FrameMessageBox(text, caption, style);
}

void CTouchDeviceManager::Pause(uint32_t ms) {
    m_clock->SleepMs(ms, &m_wake);
}

}  // namespace zelmor
