// Moving reports between the shared report buffer and a device of the table. The
// first byte of the buffer, the report ID, decides the way: command reports go
// through the control pipe, bootloader reports through the interrupt pipe.
#include <algorithm>
#include <cstring>
#include <string>

#include "device/classify.h"
#include "device/touch_device_manager.h"

namespace zelmor {

namespace {
// The longest wait for one transfer.
constexpr uint32_t TRANSFER_TIMEOUT_MS = 300;
}  // namespace

// Keeps open devices in a handle table and moves reports to and from them. Opening files a device
// in `m_handles` under a new number; a record of `m_Devices` refers to it through `hDevice`, so a
// transfer works only while that handle is in the table. `SendReport` and `ReadReport` share the
// buffer at `m_pReport` and take the length from the record. Once `m_bDevicesClosed` is set, opens
// and transfers are refused. Failed transfers leave their reason in one text under its own lock.
HidHandle CTouchDeviceManager::OpenDeviceInterface(const platform::HidInterface& iface,
                                                   char* pathBuffer,
                                                   platform::HidOpenError* error) {
    // A path that does not fit the record's field would name another device once cut,
    // so such an interface is not opened at all.
    if (iface.path.size() >= DEVICE_PATH_SIZE) {
        if (error) *error = platform::HidOpenError::Other;
        return INVALID_HANDLE_VALUE;
    }
    HidHandle handle =
        OpenDevicePath(iface.path.c_str(), platform::HidShare::Exclusive, error, false);
    // Copied even when the open failed. The size check above leaves room for the terminating null
    // in a buffer of DEVICE_PATH_SIZE bytes.
    if (pathBuffer) std::memcpy(pathBuffer, iface.path.c_str(), iface.path.size() + 1);
    // `OpenDevicePath` can return early without touching `error`, for instance once the devices
    // are closed; a caller must not see None beside an invalid handle.
    if (handle == INVALID_HANDLE_VALUE && error && *error == platform::HidOpenError::None) {
        *error = platform::HidOpenError::Other;
    }
    return handle;
}

HidHandle CTouchDeviceManager::OpenDevicePath(const char* path, platform::HidShare share,
                                              platform::HidOpenError* error, bool noteFailure) {
    if (!m_hid || !path || !*path) return INVALID_HANDLE_VALUE;
    if (m_bDevicesClosed.load(std::memory_order_acquire)) return INVALID_HANDLE_VALUE;
    std::string reason;
    std::unique_ptr<platform::HidDevice> device;
    {
        // Held for the open call alone, and released before the failure is noted or the handle
        // filed.
        const auto deviceLock = LockDevices();
        device = m_hid->Open(path, share, error, &reason);
    }
    if (!device) {
        if (noteFailure) NoteDeviceError(std::string("Open ") + path, reason);
        return INVALID_HANDLE_VALUE;
    }
    HidHandle handle = m_nextHandle++;
    if (m_nextHandle <= 0) m_nextHandle = 1;
    // The table owns the device from here on; erasing the entry destroys it.
    m_handles[handle] = std::move(device);
    return handle;
}

// Compares what the open handle reports with the record, then looks the path up in a fresh
// enumeration. A query that fails counts as a mismatch.
bool CTouchDeviceManager::IsRecordedDevice(int index) {
    if (index < 0 || index >= MAX_TOUCH_DEVICES) return false;
    const TOUCH_DEVICE_INFO& record = m_Devices[index];
    auto it = m_handles.find(record.hDevice);
    if (it == m_handles.end()) return false;
    platform::HidAttributes attributes;
    platform::HidCaps caps;
    if (!it->second->GetAttributes(attributes) || !it->second->GetCaps(caps)) return false;
    // Matching vendor and product IDs are not enough: the capabilities must also classify as the
    // recorded kind.
    if (attributes.vendorId != record.dwVendorID || attributes.productId != record.dwProductID ||
        Classify(caps, attributes.productId) != CandidateOfKind(record.dwKind)) {
        return false;
    }
    // With no port, serial or instance recorded there is nothing more to compare, so the
    // enumeration is skipped.
    if (!record.szPort[0] && !record.szSerial[0] && !record.szInstance[0]) return true;
    // Asked after the open: a device that has replaced the opened one since is a device
    // the open handle no longer reaches.
    std::optional<std::vector<platform::HidInterface>> interfaces = m_hid->Enumerate();
    if (!interfaces) return false;
    const auto sits = std::find_if(interfaces->begin(), interfaces->end(), [&](const auto& iface) {
        return iface.path == record.szDevicePath;
    });
    if (sits == interfaces->end()) return false;
    // An empty recorded field accepts anything, but a recorded one must match exactly: a recorded
    // serial fails against a device that now reports none.
    const auto same = [](const char* recorded, const std::string& now) {
        return !recorded[0] || now == recorded;
    };
    return same(record.szPort, sits->port) && same(record.szSerial, sits->serial) &&
           same(record.szInstance, sits->instance);
}

// Resets the caller's variable too, so later lookups through it find nothing. Erasing an absent
// handle does nothing, so a second call is harmless.
void CTouchDeviceManager::CloseDeviceHandle(HidHandle& handle) {
    m_handles.erase(handle);
    handle = INVALID_HANDLE_VALUE;
}

// The caller fills the buffer, report ID included, beforehand. Only a failed transfer notes an
// error; a refused one just returns false.
bool CTouchDeviceManager::SendReport(int index) {
    if (index < 0 || index >= MAX_TOUCH_DEVICES || !m_pReport) return false;
    if (m_bDevicesClosed.load(std::memory_order_acquire)) return false;
    const TOUCH_DEVICE_INFO& record = m_Devices[index];
    auto it = m_handles.find(record.hDevice);
    if (it == m_handles.end()) return false;
    platform::HidDevice& device = *it->second;

    switch (m_pReport[0]) {
        case BOOT_REPORT_ID: {
            uint32_t length = record.dwBootReportLength;
            if (length == 0 || length > REPORT_BUFFER_SIZE) return false;
            if (device.Write({m_pReport, length}, TRANSFER_TIMEOUT_MS)) return true;
            NoteDeviceError("Write", device.LastError());
            return false;
        }
        case COMMAND_REPORT_ID: {
            uint32_t length = record.dwCommandReportLength;
            if (length == 0 || length > REPORT_BUFFER_SIZE) return false;
            if (device.SetOutputReport({m_pReport, length})) return true;
            NoteDeviceError("SetOutputReport", device.LastError());
            return false;
        }
        default:
            return false;
    }
}

// The reply overwrites the command in the shared buffer, so it must be used before the next report
// is built.
bool CTouchDeviceManager::ReadReport(int index) {
    if (index < 0 || index >= MAX_TOUCH_DEVICES || !m_pReport) return false;
    if (m_bDevicesClosed.load(std::memory_order_acquire)) return false;
    const TOUCH_DEVICE_INFO& record = m_Devices[index];
    auto it = m_handles.find(record.hDevice);
    if (it == m_handles.end()) return false;
    uint32_t length = record.dwCommandReportLength;
    if (length == 0 || length > REPORT_BUFFER_SIZE) return false;
    size_t transferred = 0;
    platform::HidReadResult result =
        it->second->Read({m_pReport, length}, TRANSFER_TIMEOUT_MS, transferred);
    // Only a full report counts. With a length of 64 and 20 bytes received as Short, the noted
    // text is "Read: short report (20 of 64 bytes)".
    if (result == platform::HidReadResult::Ok && transferred == length) return true;
    if (result == platform::HidReadResult::Short) {
        NoteDeviceError("Read", "short report (" + std::to_string(transferred) + " of " +
                                    std::to_string(length) + " bytes)");
    } else {
        NoteDeviceError("Read", it->second->LastError());
    }
    return false;
}

std::string CTouchDeviceManager::LastDeviceError() const {
    std::lock_guard lock(m_deviceErrorLock);
    return m_lastDeviceError;
}

// Replaces the previous text, so only the latest failure is kept. An empty reason gives, for
// example, "Write: failed".
void CTouchDeviceManager::NoteDeviceError(std::string_view call, const std::string& reason) {
    std::string text(call);
    text += ": ";
    text += reason.empty() ? "failed" : reason;
    std::lock_guard lock(m_deviceErrorLock);
    m_lastDeviceError = std::move(text);
}

void CTouchDeviceManager::ClearDeviceError() {
    std::lock_guard lock(m_deviceErrorLock);
    m_lastDeviceError.clear();
}

}  // namespace zelmor
