#include "platform/hid_windows.h"

#include "platform/windows_api.h"
// windows.h first: SetupAPI and the HID headers need its types.
#include <setupapi.h>

// The HID headers of the toolchain declare C functions without saying so.
extern "C" {
#include <hidsdi.h>
}

#include <climits>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

#include "platform/native_path.h"

namespace zelmor::platform {

namespace {

// Far more members than any machine has: only a guard against a list that never ends.
constexpr DWORD kMaxMembers = 4096;

class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle) : m_handle(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() {
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    }

    HANDLE get() const { return m_handle; }
    explicit operator bool() const {
        return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_handle;
};

class DeviceInfoSet {
public:
    explicit DeviceInfoSet(HDEVINFO set) : m_set(set) {}
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    ~DeviceInfoSet() {
        if (m_set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(m_set);
    }

    HDEVINFO get() const { return m_set; }

private:
    HDEVINFO m_set;
};

enum class Transfer { Done, TimedOut, Failed };

// One overlapped ReadFile or WriteFile, started by `start` with the transfer's
// OVERLAPPED record, waiting at most timeoutMs for it to complete. A transfer still
// pending then is cancelled, and the wait for the cancellation to finish keeps the
// record, its event and the buffer in use until the driver has let go of them. A
// transfer that completed just before the cancellation counts as done.
template <typename Start>
Transfer RunOverlapped(HANDLE device, uint32_t timeoutMs, Start start, DWORD& transferred) {
    transferred = 0;
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return Transfer::Failed;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();

    if (!start(&overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) return Transfer::Failed;
        if (WaitForSingleObject(event.get(), timeoutMs) != WAIT_OBJECT_0) {
            CancelIoEx(device, &overlapped);
            if (GetOverlappedResult(device, &overlapped, &transferred, TRUE)) {
                return Transfer::Done;
            }
            transferred = 0;
            return GetLastError() == ERROR_OPERATION_ABORTED ? Transfer::TimedOut
                                                             : Transfer::Failed;
        }
    }
    if (!GetOverlappedResult(device, &overlapped, &transferred, FALSE)) {
        transferred = 0;
        return Transfer::Failed;
    }
    return Transfer::Done;
}

class WindowsHidDevice final : public HidDevice {
public:
    explicit WindowsHidDevice(HANDLE handle) : m_handle(handle) {}

    bool GetAttributes(HidAttributes& attributes) override {
        HIDD_ATTRIBUTES raw{};
        raw.Size = sizeof(raw);
        if (!HidD_GetAttributes(m_handle.get(), &raw)) return false;
        attributes.vendorId = raw.VendorID;
        attributes.productId = raw.ProductID;
        return true;
    }

    bool GetCaps(HidCaps& caps) override {
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        if (!HidD_GetPreparsedData(m_handle.get(), &preparsed)) return false;
        HIDP_CAPS raw{};
        const NTSTATUS status = HidP_GetCaps(preparsed, &raw);
        HidD_FreePreparsedData(preparsed);
        if (status != HIDP_STATUS_SUCCESS) return false;
        caps.usagePage = raw.UsagePage;
        caps.usage = raw.Usage;
        caps.inputReportByteLength = raw.InputReportByteLength;
        caps.outputReportByteLength = raw.OutputReportByteLength;
        return true;
    }

    bool SetOutputReport(std::span<const uint8_t> report) override {
        if (report.empty() || report.size() > ULONG_MAX) return false;
        // The call takes a writable buffer.
        std::vector<uint8_t> buffer(report.begin(), report.end());
        return HidD_SetOutputReport(m_handle.get(), buffer.data(),
                                    static_cast<ULONG>(buffer.size())) != FALSE;
    }

    bool Write(std::span<const uint8_t> report, uint32_t timeoutMs) override {
        if (report.empty() || report.size() > MAXDWORD) return false;
        const DWORD length = static_cast<DWORD>(report.size());
        DWORD written = 0;
        const Transfer result = RunOverlapped(
            m_handle.get(), timeoutMs,
            [&](OVERLAPPED* overlapped) {
                return WriteFile(m_handle.get(), report.data(), length, nullptr, overlapped);
            },
            written);
        return result == Transfer::Done && written == length;
    }

    HidReadResult Read(std::span<uint8_t> buffer, uint32_t timeoutMs,
                       size_t& transferred) override {
        transferred = 0;
        if (buffer.empty() || buffer.size() > MAXDWORD) return HidReadResult::Error;
        // The driver writes into a buffer of our own; the caller's buffer gets only a
        // report that has arrived.
        std::vector<uint8_t> staging(buffer.size());
        const DWORD length = static_cast<DWORD>(staging.size());
        DWORD got = 0;
        const Transfer result = RunOverlapped(
            m_handle.get(), timeoutMs,
            [&](OVERLAPPED* overlapped) {
                return ReadFile(m_handle.get(), staging.data(), length, nullptr, overlapped);
            },
            got);
        if (result == Transfer::TimedOut) return HidReadResult::Timeout;
        if (result == Transfer::Failed || got == 0) return HidReadResult::Error;
        std::memcpy(buffer.data(), staging.data(), got);
        transferred = got;
        return got == length ? HidReadResult::Ok : HidReadResult::Short;
    }

private:
    UniqueHandle m_handle;
};

HidOpenError OpenErrorFromLastError(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
            return HidOpenError::AccessDenied;
        case ERROR_SHARING_VIOLATION:
            return HidOpenError::Busy;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_BAD_NETPATH:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_DEVICE_NOT_CONNECTED:
            return HidOpenError::NotFound;
        default:
            return HidOpenError::Other;
    }
}

// The device path of one member of the set, or nullopt when SetupAPI cannot give it.
std::optional<std::wstring> InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data) {
    // The size query fails by design and tells the size of the detail block.
    DWORD required = 0;
    if (SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        return std::nullopt;
    }
    // Storage of 8-byte units keeps the block aligned as the structure needs.
    std::vector<uint64_t> storage((required + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    // cbSize is the size of the fixed part, not of the block.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) {
        return std::nullopt;
    }
    const size_t offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    const size_t capacity = (required - offset) / sizeof(wchar_t);
    const size_t length = wcsnlen(detail->DevicePath, capacity);
    if (length == 0) return std::nullopt;
    return std::wstring(detail->DevicePath, length);
}

}  // namespace

std::optional<std::vector<HidInterface>> HidWindowsBackend::Enumerate() {
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    DeviceInfoSet set(
        SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (set.get() == INVALID_HANDLE_VALUE) return std::nullopt;

    std::vector<HidInterface> interfaces;
    for (DWORD index = 0; index < kMaxMembers; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &hidGuid, index, &data)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
            continue;  // this member cannot be read; the next one may
        }
        std::optional<std::wstring> path = InterfacePath(set.get(), data);
        if (!path) continue;
        std::optional<std::string> utf8 = Utf8FromWide(*path);
        if (!utf8) continue;
        interfaces.push_back({static_cast<int>(index), std::move(*utf8), {}});
    }
    return interfaces;
}

std::unique_ptr<HidDevice> HidWindowsBackend::Open(const std::string& path, HidShare share,
                                                   HidOpenError* error) {
    auto fail = [error](HidOpenError reason) -> std::unique_ptr<HidDevice> {
        if (error != nullptr) *error = reason;
        return nullptr;
    };

    // A path cut at an embedded NUL, or one that is not UTF-8, would name something
    // other than what the caller asked for.
    if (path.empty() || path.find('\0') != std::string::npos) return fail(HidOpenError::NotFound);
    std::optional<std::wstring> wide = WideFromUtf8(path);
    if (!wide) return fail(HidOpenError::NotFound);

    const DWORD shareMode = share == HidShare::Exclusive ? 0 : FILE_SHARE_READ;
    HANDLE handle =
        CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, shareMode, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(OpenErrorFromLastError(GetLastError()));

    if (error != nullptr) *error = HidOpenError::None;
    return std::make_unique<WindowsHidDevice>(handle);
}

}  // namespace zelmor::platform
