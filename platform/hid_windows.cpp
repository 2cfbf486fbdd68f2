#include "platform/hid_windows.h"

#include "platform/windows_api.h"
// windows.h first: SetupAPI, the configuration manager and the HID headers need its
// types.
#include <cfgmgr32.h>
#include <setupapi.h>

// The HID headers of the toolchain declare C functions without saying so.
extern "C" {
#include <hidsdi.h>
}

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "platform/native_path.h"
#include "platform/usb_serial.h"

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

// The system's text for a GetLastError value in UTF-8, without its line end and
// full stop ("Access is denied").
std::string ErrorText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide;
    if (text != nullptr) {
        wide.assign(text, length);
        LocalFree(text);
    }
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' ||
                             wide.back() == L'.')) {
        wide.pop_back();
    }
    std::optional<std::string> utf8 = Utf8FromWide(wide);
    if (!utf8 || utf8->empty()) return "error " + std::to_string(error);
    return *utf8;
}

constexpr const char* kTimedOut = "timed out";

enum class Transfer { Done, TimedOut, Failed };

// One overlapped ReadFile or WriteFile, started by `start` with the transfer's
// OVERLAPPED record, waiting at most timeoutMs for it to complete. A transfer still
// pending then is cancelled, and the wait for the cancellation to finish keeps the
// record, its event and the buffer in use until the driver has let go of them. A
// transfer that completed just before the cancellation counts as done. A failed one
// leaves its GetLastError value in `error`.
template <typename Start>
Transfer RunOverlapped(HANDLE device, uint32_t timeoutMs, Start start, DWORD& transferred,
                       DWORD& error) {
    transferred = 0;
    error = ERROR_SUCCESS;
    auto failed = [&] {
        error = GetLastError();
        transferred = 0;
        return Transfer::Failed;
    };
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return failed();
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();

    if (!start(&overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) return failed();
        if (WaitForSingleObject(event.get(), timeoutMs) != WAIT_OBJECT_0) {
            CancelIoEx(device, &overlapped);
            if (GetOverlappedResult(device, &overlapped, &transferred, TRUE)) {
                return Transfer::Done;
            }
            if (GetLastError() != ERROR_OPERATION_ABORTED) return failed();
            transferred = 0;
            return Transfer::TimedOut;
        }
    }
    if (!GetOverlappedResult(device, &overlapped, &transferred, FALSE)) return failed();
    return Transfer::Done;
}

class WindowsHidDevice final : public HidDevice {
public:
    explicit WindowsHidDevice(HANDLE handle) : m_handle(handle) {}

    std::string LastError() const override { return m_lastError; }

    bool GetAttributes(HidAttributes& attributes) override {
        m_lastError.clear();
        HIDD_ATTRIBUTES raw{};
        raw.Size = sizeof(raw);
        if (!HidD_GetAttributes(m_handle.get(), &raw)) return FailLastError();
        attributes.vendorId = raw.VendorID;
        attributes.productId = raw.ProductID;
        return true;
    }

    bool GetCaps(HidCaps& caps) override {
        m_lastError.clear();
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        if (!HidD_GetPreparsedData(m_handle.get(), &preparsed)) return FailLastError();
        HIDP_CAPS raw{};
        const NTSTATUS status = HidP_GetCaps(preparsed, &raw);
        HidD_FreePreparsedData(preparsed);
        if (status != HIDP_STATUS_SUCCESS) {
            char text[48];
            std::snprintf(text, sizeof(text), "HidP_GetCaps status 0x%08lX",
                          static_cast<unsigned long>(status));
            return Fail(text);
        }
        caps.usagePage = raw.UsagePage;
        caps.usage = raw.Usage;
        caps.inputReportByteLength = raw.InputReportByteLength;
        caps.outputReportByteLength = raw.OutputReportByteLength;
        return true;
    }

    bool SetOutputReport(std::span<const uint8_t> report) override {
        m_lastError.clear();
        if (report.empty()) return Fail("empty report");
        if (report.size() > ULONG_MAX) return Fail("report too long");
        // The call takes a writable buffer.
        std::vector<uint8_t> buffer(report.begin(), report.end());
        if (!HidD_SetOutputReport(m_handle.get(), buffer.data(),
                                  static_cast<ULONG>(buffer.size()))) {
            return FailLastError();
        }
        return true;
    }

    bool Write(std::span<const uint8_t> report, uint32_t timeoutMs) override {
        m_lastError.clear();
        if (report.empty()) return Fail("empty report");
        if (report.size() > MAXDWORD) return Fail("report too long");
        const DWORD length = static_cast<DWORD>(report.size());
        DWORD written = 0;
        DWORD error = ERROR_SUCCESS;
        const Transfer result = RunOverlapped(
            m_handle.get(), timeoutMs,
            [&](OVERLAPPED* overlapped) {
                return WriteFile(m_handle.get(), report.data(), length, nullptr, overlapped);
            },
            written, error);
        if (result == Transfer::TimedOut) return Fail(kTimedOut);
        if (result == Transfer::Failed) return Fail(ErrorText(error));
        if (written != length) {
            return Fail("sent " + std::to_string(written) + " of " + std::to_string(length) +
                        " bytes");
        }
        return true;
    }

    HidReadResult Read(std::span<uint8_t> buffer, uint32_t timeoutMs,
                       size_t& transferred) override {
        m_lastError.clear();
        transferred = 0;
        if (buffer.empty() || buffer.size() > MAXDWORD) {
            Fail("no buffer of a usable size");
            return HidReadResult::Error;
        }
        // The driver writes into a buffer of our own; the caller's buffer gets only a
        // report that has arrived.
        std::vector<uint8_t> staging(buffer.size());
        const DWORD length = static_cast<DWORD>(staging.size());
        DWORD got = 0;
        DWORD error = ERROR_SUCCESS;
        // ReadFile never returns more than asked for: the class driver refuses a buffer
        // shorter than the device's reports.
        const Transfer result = RunOverlapped(
            m_handle.get(), timeoutMs,
            [&](OVERLAPPED* overlapped) {
                return ReadFile(m_handle.get(), staging.data(), length, nullptr, overlapped);
            },
            got, error);
        if (result == Transfer::TimedOut) {
            m_lastError = kTimedOut;
            return HidReadResult::Timeout;
        }
        if (result == Transfer::Failed || got == 0) {
            Fail(result == Transfer::Failed ? ErrorText(error) : "end of file");
            return HidReadResult::Error;
        }
        std::memcpy(buffer.data(), staging.data(), got);
        transferred = got;
        return got == length ? HidReadResult::Ok : HidReadResult::Short;
    }

private:
    bool Fail(std::string text) {
        m_lastError = std::move(text);
        return false;
    }
    bool FailLastError() { return Fail(ErrorText(GetLastError())); }

    UniqueHandle m_handle;
    std::string m_lastError;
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

// The device path of one member of the set, or nullopt when SetupAPI cannot give it;
// `device` gets the device the interface belongs to.
std::optional<std::wstring> InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data,
                                          SP_DEVINFO_DATA& device) {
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
    device.cbSize = sizeof(device);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, &device)) {
        return std::nullopt;
    }
    const size_t offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    const size_t capacity = (required - offset) / sizeof(wchar_t);
    const size_t length = wcsnlen(detail->DevicePath, capacity);
    if (length == 0) return std::nullopt;
    return std::wstring(detail->DevicePath, length);
}

// Far more levels than any device tree has between a HID interface and its USB device.
constexpr int kMaxAncestors = 16;

// What the configuration manager says of a device node; empty texts where it cannot.
DeviceNodeText DescribeNode(DEVINST node) {
    DeviceNodeText text;
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN + 1, 0) == CR_SUCCESS) text.instanceId = id;
    ULONG type = 0;
    ULONG size = 0;
    if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_LOCATION_PATHS, &type, nullptr, &size, 0) ==
            CR_BUFFER_SMALL &&
        size >= sizeof(wchar_t)) {
        // One more character than asked for ends the first string even in a list cut short.
        std::vector<wchar_t> paths(size / sizeof(wchar_t) + 1, L'\0');
        if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_LOCATION_PATHS, &type, paths.data(),
                                              &size, 0) == CR_SUCCESS &&
            type == REG_MULTI_SZ) {
            text.locationPath = paths.data();
        }
    }
    return text;
}

// The ancestors of a HID interface's device node, nearest first.
std::vector<DeviceNodeText> AncestorsOf(DEVINST node) {
    std::vector<DeviceNodeText> ancestors;
    for (int level = 0; level < kMaxAncestors; ++level) {
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
        ancestors.push_back(DescribeNode(parent));
        node = parent;
    }
    return ancestors;
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() &&
           _wcsnicmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool ContainsNoCase(std::wstring_view text, std::wstring_view part) {
    for (size_t at = 0; at + part.size() <= text.size(); ++at) {
        if (_wcsnicmp(text.data() + at, part.data(), part.size()) == 0) return true;
    }
    return false;
}

// The nearest USB device among a HID interface's ancestors; null where none is one.
const DeviceNodeText* UsbDeviceAmong(const std::vector<DeviceNodeText>& ancestors) {
    for (const DeviceNodeText& node : ancestors) {
        // USB\VID_2D1F&PID_0003\5&1A2B3C4D&0&2 is a USB device; USB\VID_2D1F&PID_0003&MI_00\...
        // one of its interfaces, and USB\ROOT_HUB30\... lies beyond the device.
        if (StartsWithNoCase(node.instanceId, L"USB\\") &&
            !ContainsNoCase(node.instanceId, L"&MI_")) {
            return &node;
        }
    }
    return nullptr;
}

}  // namespace

std::string PortFromAncestors(const std::vector<DeviceNodeText>& ancestors) {
    const DeviceNodeText* usb = UsbDeviceAmong(ancestors);
    if (usb == nullptr) return {};
    const std::wstring& port = usb->locationPath.empty() ? usb->instanceId : usb->locationPath;
    return Utf8FromWide(port).value_or(std::string());
}

std::string SerialFromAncestors(const std::vector<DeviceNodeText>& ancestors) {
    const DeviceNodeText* usb = UsbDeviceAmong(ancestors);
    if (usb == nullptr) return {};
    // USB\VID_2D1F&PID_0001\ZTP20417: the part after the hardware IDs.
    const std::wstring& id = usb->instanceId;
    const size_t first = id.find(L'\\');
    const size_t second = first == std::wstring::npos ? first : id.find(L'\\', first + 1);
    if (second == std::wstring::npos) return {};
    const std::wstring serial = id.substr(second + 1);
    // For a device without a serial number Windows makes the part up from the hub and
    // the port, with '&' between the pieces. A part with '&' in it is taken for such a
    // one: a real serial number with '&' in it is taken for none, which names no unit
    // wrongly.
    if (serial.find_first_of(L"&\\") != std::wstring::npos) return {};
    return UsbSerialNumber(Utf8FromWide(serial).value_or(std::string()));
}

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
        SP_DEVINFO_DATA device{};
        std::optional<std::wstring> path = InterfacePath(set.get(), data, device);
        if (!path) continue;
        std::optional<std::string> utf8 = Utf8FromWide(*path);
        if (!utf8) continue;
        const std::vector<DeviceNodeText> ancestors = AncestorsOf(device.DevInst);
        HidInterface iface;
        iface.memberIndex = static_cast<int>(index);
        iface.path = std::move(*utf8);
        iface.port = PortFromAncestors(ancestors);
        iface.serial = SerialFromAncestors(ancestors);
        // The instance stays unknown (empty). The device node's instance ID is the same
        // at every plugging-in: it is made of the serial number, or of the hub and port
        // for a device without one, and the interface's path is made of it. The node's
        // last arrival date (DEVPKEY_Device_LastArrivalDate, Windows 8 and later) would
        // tell one arrival from the next, but whether Windows renews it at a
        // controller's restart cannot be seen without a device (Wine has none), and a
        // name that stayed the same across a restart would be worse than none.
        interfaces.push_back(std::move(iface));
    }
    return interfaces;
}

std::unique_ptr<HidDevice> HidWindowsBackend::Open(const std::string& path, HidShare share,
                                                   HidOpenError* error, std::string* reason) {
    auto fail = [error, reason](HidOpenError kind, std::string text) -> std::unique_ptr<HidDevice> {
        if (error != nullptr) *error = kind;
        if (reason != nullptr) *reason = std::move(text);
        return nullptr;
    };

    // A path cut at an embedded NUL, or one that is not UTF-8, would name something
    // other than what the caller asked for.
    if (path.empty() || path.find('\0') != std::string::npos) {
        return fail(HidOpenError::NotFound, "not a device path");
    }
    std::optional<std::wstring> wide = WideFromUtf8(path);
    if (!wide) return fail(HidOpenError::NotFound, "the path is not UTF-8");

    const DWORD shareMode = share == HidShare::Exclusive ? 0 : FILE_SHARE_READ;
    HANDLE handle =
        CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, shareMode, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD openError = GetLastError();
        return fail(OpenErrorFromLastError(openError), ErrorText(openError));
    }

    if (error != nullptr) *error = HidOpenError::None;
    if (reason != nullptr) reason->clear();
    return std::make_unique<WindowsHidDevice>(handle);
}

}  // namespace zelmor::platform
