// The device search: examines the present HID interfaces, classifies the vendor's
// devices by product ID and capabilities, probes them and rebuilds the device table.
#include <cstring>

#include "device/touch_device_manager.h"

namespace zelmor {

namespace {

enum class Candidate { UsbTouch, Bridge, Bootloader, Ignored };

bool IsAcceptedProduct(uint16_t productId) {
    return productId == PRODUCT_USB_TOUCH || productId == PRODUCT_CASE_C ||
           productId == PRODUCT_BRIDGE || productId == PRODUCT_CASE_C_ALT;
}

Candidate Classify(const platform::HidCaps& caps, uint16_t productId) {
    const bool command64 = caps.usagePage == 0xFF00 && caps.usage == 1 &&
                           caps.inputReportByteLength == COMMAND_REPORT_LENGTH &&
                           caps.outputReportByteLength == COMMAND_REPORT_LENGTH;
    if (command64 && productId == PRODUCT_USB_TOUCH) return Candidate::UsbTouch;
    if (command64 && productId == PRODUCT_BRIDGE) return Candidate::Bridge;
    // Product IDs 2 and 16 with these capabilities name no device the program knows
    // how to talk to; they are not counted, so every counted record holds a device.
    const bool lengths = caps.inputReportByteLength != 0 && caps.outputReportByteLength != 0;
    if (lengths && caps.usagePage == 0xFFA0 && caps.usage == 1) return Candidate::Bootloader;
    if (lengths && caps.usagePage == 0x0001 && caps.usage == 0) return Candidate::Bootloader;
    return Candidate::Ignored;
}

}  // namespace

int CTouchDeviceManager::SearchDevices() {
    m_nDeviceCount = 0;
    LogText("Search touch device...");

    std::optional<std::vector<platform::HidInterface>> interfaces;
    if (m_hid) interfaces = m_hid->Enumerate();
    if (!interfaces) {
        LogText("Get device information failed");
        PublishTable();
        return 0;
    }

    bool accessDenied = false;
    size_t next = 0;  // walks the sorted list alongside the member indexes
    for (int i = 0; i < MAX_SEARCH_INTERFACES; ++i) {
        PostToFrame(platform::UWM_PROGRESS, static_cast<uintptr_t>(100 * (i + 1) / 64), 0);

        while (next < interfaces->size() && (*interfaces)[next].memberIndex < i)
            ++next;
        if (next >= interfaces->size() || (*interfaces)[next].memberIndex != i) continue;
        const platform::HidInterface& iface = (*interfaces)[next];

        char path[DEVICE_PATH_SIZE] = {};
        platform::HidOpenError openError = platform::HidOpenError::None;
        HidHandle handle = OpenDeviceInterface(iface, path, &openError);
        if (handle == INVALID_HANDLE_VALUE) {
            // Other vendors' nodes (keyboards, mice) are commonly root's alone.
            if (openError == platform::HidOpenError::AccessDenied) {
                const uint16_t vendor = m_hid->VendorIdOf(iface.path);  // 0: unknown
                if (vendor == 0 || vendor == m_profile.vendorId) accessDenied = true;
            }
            continue;
        }
        platform::HidDevice& device = *m_handles.at(handle);

        platform::HidAttributes attributes;
        platform::HidCaps caps;
        const int n = m_nDeviceCount;
        if (device.GetAttributes(attributes) && attributes.vendorId == m_profile.vendorId &&
            IsAcceptedProduct(attributes.productId) && device.GetCaps(caps) &&
            n < MAX_TOUCH_DEVICES) {
            auto fillIdentity = [&](TOUCH_DEVICE_INFO& record) {
                ZeroRecord(n);
                record.dwVendorID = attributes.vendorId;
                record.dwProductID = attributes.productId;
                record.hDevice = handle;
                std::memcpy(record.szDevicePath, path, sizeof(path));
            };
            TOUCH_DEVICE_INFO& record = m_Devices[n];
            switch (Classify(caps, attributes.productId)) {
                case Candidate::UsbTouch:
                    fillIdentity(record);
                    record.dwKind = DEVICE_USB_TOUCH;
                    record.dwCommandReportLength = record.dwCommandInputLength =
                        COMMAND_REPORT_LENGTH;
                    if (ProbeUsbTouchDevice(n)) {
                        ++m_nDeviceCount;
                    } else {
                        ZeroRecord(n);
                    }
                    break;
                case Candidate::Bridge:
                    fillIdentity(record);
                    record.dwCommandReportLength = record.dwCommandInputLength =
                        COMMAND_REPORT_LENGTH;
                    if (!ProbeBridge(n)) {
                        ZeroRecord(n);
                        break;
                    }
                    record.dwKind = DEVICE_BRIDGE;
                    ++m_nDeviceCount;
                    // The controller behind the bridge needs a slot of its own; on a
                    // full table the bridge is listed alone.
                    if (n + 1 < MAX_TOUCH_DEVICES) {
                        m_Devices[n + 1] = record;
                        TOUCH_DEVICE_INFO& controller = m_Devices[n + 1];
                        bool probed = ProbeI2cDevice(n + 1);
                        if (probed && controller.cOperationMode == MODE_APPLICATION) {
                            controller.dwKind = DEVICE_I2C_TOUCH;
                            ++m_nDeviceCount;
                        } else if (probed && controller.cOperationMode == MODE_BOOTLOADER) {
                            controller.dwKind = DEVICE_I2C_BOOTLOADER;
                            ++m_nDeviceCount;
                        } else {
                            ZeroRecord(n + 1);
                        }
                    }
                    break;
                case Candidate::Bootloader:
                    fillIdentity(record);
                    record.dwKind = DEVICE_USB_BOOTLOADER;
                    record.dwBootReportLength = record.dwBootInputLength = BOOT_REPORT_LENGTH;
                    ++m_nDeviceCount;
                    break;
                case Candidate::Ignored:
                    break;
            }
        }
        CloseDeviceHandle(handle);
        for (int r = n; r < m_nDeviceCount; ++r)
            m_Devices[r].hDevice = INVALID_HANDLE_VALUE;
    }

    const std::string hint = m_hid ? m_hid->AccessDeniedHint() : std::string();
    if (accessDenied && !hint.empty()) {
        LogText("Some HID devices cannot be opened: permission denied (" + hint + ")");
    }
    LogText("Search touch device completed");
    PostToFrame(platform::UWM_PROGRESS, 100, 0);
    if (m_nDeviceCount == 0) m_Devices = {};
    PublishTable();
    return m_nDeviceCount;
}

}  // namespace zelmor

namespace zelmor {

bool CTouchDeviceManager::ProbeUsbTouchDevice(int index) {
    const bool ok = SendCommand(index, {COMMAND_REPORT_ID, CMD_ENGINEER_MODE, 1}) &&
                    SendCommand(index, {COMMAND_REPORT_ID, CMD_TEST_MODE_CONTROL, 1}) &&
                    GetProtocolVersion(index) && GetPanelInfo(index) && GetFirmwareVersion(index) &&
                    GetCommand41Data(index) &&
                    SendCommand(index, {COMMAND_REPORT_ID, CMD_TEST_MODE_CONTROL, 0}) &&
                    SendCommand(index, {COMMAND_REPORT_ID, CMD_ENGINEER_MODE, 0});
    if (!ok) {
        SendCommand(index, {COMMAND_REPORT_ID, CMD_TEST_MODE_CONTROL, 0});
        SendCommand(index, {COMMAND_REPORT_ID, CMD_ENGINEER_MODE, 0});
    }
    return ok;
}

bool CTouchDeviceManager::ProbeBridge(int index) {
    // Engineer mode stays on afterwards; the bridge is left configured for its
    // controller.
    return SendCommand(index, {COMMAND_REPORT_ID, CMD_ENGINEER_MODE, 1}) &&
           SendCommand(index, {COMMAND_REPORT_ID, CMD_SET_CONFIG, CONFIG_I2C,
                               I2C_CONTROLLER_ADDRESS, I2C_TRANSFER_LENGTH}) &&
           GetProtocolVersion(index);
}

bool CTouchDeviceManager::ProbeI2cDevice(int index) {
    auto readI2cConfig = [&] {
        if (!SendCommand(index, {COMMAND_REPORT_ID, CMD_GET_CONFIG, CONFIG_I2C})) return false;
        if (!ReadReport(index)) return false;
        if (m_pReport[0] != COMMAND_REPORT_ID || m_pReport[1] != CMD_GET_CONFIG ||
            m_pReport[2] != CONFIG_I2C) {
            return false;
        }
        m_Devices[index].I2cAddress = m_pReport[4];
        m_Devices[index].I2cLength = m_pReport[5];
        return true;
    };
    const bool ok =
        SendCommand(index, {COMMAND_REPORT_ID, CMD_ENGINEER_MODE, 1}) &&
        SendCommand(index, {COMMAND_REPORT_ID, CMD_SET_CONFIG, CONFIG_I2C, I2C_CONTROLLER_ADDRESS,
                            I2C_TRANSFER_LENGTH}) &&
        GetProtocolVersion(index) &&
        SendCommand(index,
                    {COMMAND_REPORT_ID, CMD_SET_CONFIG, CONFIG_HOST_DELAY, HOST_DELAY_VALUE}) &&
        readI2cConfig() &&
        SendCommand(index,
                    {COMMAND_REPORT_ID, CMD_SET_CONFIG, CONFIG_HOST_DELAY, HOST_DELAY_VALUE}) &&
        SendCommand(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 2, 0, CTRL_F4, 0x51}) &&
        SendCommand(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 2, 0, CTRL_TEST_MODE, 1}) &&
        GetOperationMode(index) && GetFirmwareVersion(index) && GetPanelInfo(index) &&
        GetCommand41Data(index) && GetControllerProtocolVersion(index) &&
        SendCommand(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 2, 0, CTRL_F4, 0x50}) &&
        SendCommand(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 2, 0, CTRL_TEST_MODE, 0});
    if (!ok) {
        SendCommand(index, {COMMAND_REPORT_ID, CMD_CONTROLLER_TRANSFER, 2, 0, CTRL_TEST_MODE, 0});
    }
    return ok;
}

}  // namespace zelmor
