// Moving reports between the shared report buffer and a device of the table. The
// first byte of the buffer, the report ID, decides the way: command reports go
// through the control pipe, bootloader reports through the interrupt pipe.
#include <cstring>

#include "device/classify.h"
#include "device/touch_device_manager.h"

namespace zelmor {

namespace {
// The longest wait for one transfer.
constexpr uint32_t TRANSFER_TIMEOUT_MS = 300;
}  // namespace

HidHandle CTouchDeviceManager::OpenDeviceInterface(const platform::HidInterface& iface,
                                                   char* pathBuffer,
                                                   platform::HidOpenError* error) {
    // A path that does not fit the record's field would name another device once cut,
    // so such an interface is not opened at all.
    if (iface.path.size() >= DEVICE_PATH_SIZE) {
        if (error) *error = platform::HidOpenError::Other;
        return INVALID_HANDLE_VALUE;
    }
    HidHandle handle = OpenDevicePath(iface.path.c_str(), platform::HidShare::Exclusive, error);
    if (pathBuffer) std::memcpy(pathBuffer, iface.path.c_str(), iface.path.size() + 1);
    if (handle == INVALID_HANDLE_VALUE && error && *error == platform::HidOpenError::None) {
        *error = platform::HidOpenError::Other;
    }
    return handle;
}

HidHandle CTouchDeviceManager::OpenDevicePath(const char* path, platform::HidShare share,
                                              platform::HidOpenError* error) {
    if (!m_hid || !path || !*path) return INVALID_HANDLE_VALUE;
    if (m_bDevicesClosed.load(std::memory_order_acquire)) return INVALID_HANDLE_VALUE;
    std::unique_ptr<platform::HidDevice> device = m_hid->Open(path, share, error);
    if (!device) return INVALID_HANDLE_VALUE;
    HidHandle handle = m_nextHandle++;
    if (m_nextHandle <= 0) m_nextHandle = 1;
    m_handles[handle] = std::move(device);
    return handle;
}

bool CTouchDeviceManager::IsRecordedDevice(int index) {
    if (index < 0 || index >= MAX_TOUCH_DEVICES) return false;
    const TOUCH_DEVICE_INFO& record = m_Devices[index];
    auto it = m_handles.find(record.hDevice);
    if (it == m_handles.end()) return false;
    platform::HidAttributes attributes;
    platform::HidCaps caps;
    if (!it->second->GetAttributes(attributes) || !it->second->GetCaps(caps)) return false;
    return attributes.vendorId == record.dwVendorID && attributes.productId == record.dwProductID &&
           Classify(caps, attributes.productId) == CandidateOfKind(record.dwKind);
}

void CTouchDeviceManager::CloseDeviceHandle(HidHandle& handle) {
    m_handles.erase(handle);
    handle = INVALID_HANDLE_VALUE;
}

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
            return device.Write({m_pReport, length}, TRANSFER_TIMEOUT_MS);
        }
        case COMMAND_REPORT_ID: {
            uint32_t length = record.dwCommandReportLength;
            if (length == 0 || length > REPORT_BUFFER_SIZE) return false;
            return device.SetOutputReport({m_pReport, length});
        }
        default:
            return false;
    }
}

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
    return result == platform::HidReadResult::Ok && transferred == length;
}

}  // namespace zelmor
