// The device search: examines the present HID interfaces, classifies the vendor's
// devices by product ID and capabilities, probes them and rebuilds the device table.
#include <cstring>

#include <algorithm>

#include "device/classify.h"
#include "device/touch_device_manager.h"
#include "platform/format.h"

namespace zelmor {

using platform::Format;

namespace {
// A text that does not fit its field stays unknown (empty): cut, it would name another
// place or unit.
template <size_t N>
void CopyIfFits(char (&field)[N], const std::string& text) {
    // The strict comparison leaves room for the terminator: a 64-byte field takes at most 63
    // bytes. A longer text leaves the field as it was, so the record must be zeroed beforehand.
    if (text.size() < N) std::memcpy(field, text.c_str(), text.size() + 1);
}
}  // namespace

// Rebuilds m_Devices from slot 0 under the device lock: each examined interface goes to
// ExamineInterface, which appends what it recognises and raises m_nDeviceCount. The result is that
// count, so 0 stands for a failed enumeration as well as for no device found.
int CTouchDeviceManager::SearchDevices() {
    const auto deviceLock = LockDevices();
    m_nDeviceCount = 0;
    LogText("Search touch device...");

    std::optional<std::vector<platform::HidInterface>> interfaces;
    if (m_hid) interfaces = m_hid->Enumerate();
    if (!interfaces) {
        LogText("Get device information failed");
        PublishTable(true);
        return 0;
    }

    bool accessDenied = false;
    // ExamineInterface and AddBridgeDevice only set this flag, so each search has to clear it.
    m_bSearchTableFull = false;
    size_t next = 0;  // walks the sorted list alongside the member indexes
    for (int i = 0; i < MAX_SEARCH_INTERFACES; ++i) {
        // Integer percent of the indexes walked: i = 0 gives 1, i = 31 gives 50 and i = 63 gives
        // 100, whether or not an interface is there.
        PostToFrame(platform::UWM_PROGRESS,
                    static_cast<uintptr_t>(100 * (i + 1) / MAX_SEARCH_INTERFACES), 0);
        // Relies on the entries being sorted by memberIndex. With indexes 0 and 3, `next` waits on
        // 3 while i passes 1 and 2; a second entry with the same index is skipped.
        while (next < interfaces->size() && (*interfaces)[next].memberIndex < i)
            ++next;
        // Gaps in the enumeration are passed over; the walk does not stop early.
        if (next < interfaces->size() && (*interfaces)[next].memberIndex == i &&
            (m_searchPort.empty() || (*interfaces)[next].port == m_searchPort)) {
            ExamineInterface((*interfaces)[next], accessDenied);
        }
    }

    // What was not looked at is said, so that nobody takes a device as missing.
    const auto unexamined =
        std::count_if(interfaces->begin(), interfaces->end(),
                      [](const auto& iface) { return iface.memberIndex >= MAX_SEARCH_INTERFACES; });
    if (unexamined > 0 && m_searchPort.empty()) {
        LogText(
            Format("%d more HID interfaces are present than the %d a search examines: "
                   "devices among them are not listed",
                   static_cast<int>(unexamined), MAX_SEARCH_INTERFACES));
    }
    if (m_bSearchTableFull) {
        LogText(Format("The device table is full (%d devices): further devices are not listed",
                       MAX_TOUCH_DEVICES));
    }
    const std::string hint = m_hid ? m_hid->AccessDeniedHint() : std::string();
    if (accessDenied && !hint.empty()) {
        LogText("Some HID devices cannot be opened: permission denied (" + hint + ")");
    }
    LogText("Search touch device completed");
    PostToFrame(platform::UWM_PROGRESS, 100, 0);
    // When devices were found, records of an earlier search may remain past the new ones, so
    // m_nDeviceCount is what bounds the valid records.
    if (m_nDeviceCount == 0) m_Devices = {};
    PublishTable();
    return m_nDeviceCount;
}

// Opens one interface and adds no record, one, or two for a bridge with its controller.
// `accessDenied` is raised here but not cleared, so one refused device is enough for the hint.
void CTouchDeviceManager::ExamineInterface(const platform::HidInterface& iface,
                                           bool& accessDenied) {
    char path[DEVICE_PATH_SIZE] = {};
    platform::HidOpenError openError = platform::HidOpenError::None;
    HidHandle handle = OpenDeviceInterface(iface, path, &openError);
    if (handle == INVALID_HANDLE_VALUE) {
        // Other vendors' nodes (keyboards, mice) are commonly root's alone.
        if (openError == platform::HidOpenError::AccessDenied) {
            const uint16_t vendor = m_hid->VendorIdOf(iface.path);  // 0: unknown
            // A vendor that cannot be told counts as a possible match, so the user gets the hint
            // in that case too.
            if (vendor == 0 || vendor == m_profile.vendorId) accessDenied = true;
        }
        return;
    }
    platform::HidDevice& device = *m_handles.at(handle);

    platform::HidAttributes attributes;
    platform::HidCaps caps;
    const int first = m_nDeviceCount;
    // The order matters: the IDs are compared only once GetAttributes has filled them, and the
    // capabilities are asked only of an accepted product of the vendor.
    const bool vendorDevice = device.GetAttributes(attributes) &&
                              attributes.vendorId == m_profile.vendorId &&
                              IsAcceptedProduct(attributes.productId) && device.GetCaps(caps) &&
                              Classify(caps, attributes.productId) != Candidate::Ignored;
    // A device is added only into a free slot of the table.
    if (vendorDevice && first >= MAX_TOUCH_DEVICES) m_bSearchTableFull = true;
    if (vendorDevice && first < MAX_TOUCH_DEVICES) {
        TOUCH_DEVICE_INFO& record = m_Devices[first];
        // Zeroing comes first, so that nothing of an earlier search remains in the slot and a text
        // that CopyIfFits turns away reads as empty.
        const auto identify = [&] {
            ZeroRecord(first);
            record.dwVendorID = attributes.vendorId;
            record.dwProductID = attributes.productId;
            record.hDevice = handle;
            std::memcpy(record.szDevicePath, path, sizeof(path));
            CopyIfFits(record.szPort, iface.port);
            CopyIfFits(record.szSerial, iface.serial);
            CopyIfFits(record.szInstance, iface.instance);
        };
        switch (Classify(caps, attributes.productId)) {
            case Candidate::UsbTouch:
                identify();
                AddUsbTouchDevice(first);
                break;
            case Candidate::Bridge:
                identify();
                AddBridgeDevice(first);
                break;
            case Candidate::Bootloader:
                identify();
                // A bootloader is listed from its IDs and capabilities alone; no probe runs,
                // unlike for the other two kinds.
                record.dwKind = DEVICE_USB_BOOTLOADER;
                record.dwBootReportLength = record.dwBootInputLength = BOOT_REPORT_LENGTH;
                ++m_nDeviceCount;
                break;
            case Candidate::Ignored:
                break;
        }
    }
    // No handle outlives the search.
    CloseDeviceHandle(handle);
    // A bridge and its controller hold the same handle number, so both records are reset once it
    // is closed. If the interface added no record, the loop does nothing.
    for (int r = first; r < m_nDeviceCount; ++r)
        m_Devices[r].hDevice = INVALID_HANDLE_VALUE;
}

void CTouchDeviceManager::AddUsbTouchDevice(int index) {
    TOUCH_DEVICE_INFO& record = m_Devices[index];
    record.dwKind = DEVICE_USB_TOUCH;
    record.dwCommandReportLength = record.dwCommandInputLength = COMMAND_REPORT_LENGTH;
    // The count rises only after a successful probe. Until then the slot is a draft, and zeroing
    // it on failure leaves it to the next interface.
    if (ProbeUsbTouchDevice(index)) {
        ++m_nDeviceCount;
    } else {
        ZeroRecord(index);
    }
}

// The bridge, and the controller behind it in the slot after it. On a full table, or
// when the controller does not answer, the bridge is listed alone.
void CTouchDeviceManager::AddBridgeDevice(int index) {
    TOUCH_DEVICE_INFO& bridge = m_Devices[index];
    bridge.dwCommandReportLength = bridge.dwCommandInputLength = COMMAND_REPORT_LENGTH;
    if (!ProbeBridge(index)) {
        ZeroRecord(index);
        return;
    }
    bridge.dwKind = DEVICE_BRIDGE;
    ++m_nDeviceCount;
    const int slot = index + 1;
    // A bridge in slot 63 has no slot 64 for its controller, so it stays listed alone and the
    // search reports a full table.
    if (slot >= MAX_TOUCH_DEVICES) {
        m_bSearchTableFull = true;
        return;
    }
    // The controller is reached through the bridge, so its record starts as a copy of the
    // bridge's, with the open handle, path, port and serial. The probe then fills in the
    // controller's own values.
    m_Devices[slot] = bridge;
    TOUCH_DEVICE_INFO& controller = m_Devices[slot];
    const bool probed = ProbeI2cDevice(slot);
    // Mode 'Z' lists a touch controller and 'U' a bootloader; any other mode drops the controller
    // even though its probe succeeded.
    if (probed && controller.cOperationMode == MODE_APPLICATION) {
        controller.dwKind = DEVICE_I2C_TOUCH;
        ++m_nDeviceCount;
    } else if (probed && controller.cOperationMode == MODE_BOOTLOADER) {
        controller.dwKind = DEVICE_I2C_BOOTLOADER;
        ++m_nDeviceCount;
    } else {
        ZeroRecord(slot);
    }
}

}  // namespace zelmor

namespace zelmor {

bool CTouchDeviceManager::ProbeUsbTouchDevice(int index) {
    // The chain stops at the first step that fails. Engineer mode is entered before test mode and
    // left after it, with the reads in between.
    const bool ok = SendCommand(index, {COMMAND_REPORT_ID, CMD_ENGINEER_MODE, 1}) &&
                    SendCommand(index, {COMMAND_REPORT_ID, CMD_TEST_MODE_CONTROL, 1}) &&
                    GetProtocolVersion(index) && GetPanelInfo(index) && GetFirmwareVersion(index) &&
                    GetCommand41Data(index) &&
                    SendCommand(index, {COMMAND_REPORT_ID, CMD_TEST_MODE_CONTROL, 0}) &&
                    SendCommand(index, {COMMAND_REPORT_ID, CMD_ENGINEER_MODE, 0});
    if (!ok) {
        // A failure may leave either mode on, so both are switched off however far the chain came.
        // The results are ignored, since the probe has failed already.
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
        // All three leading bytes must match, so that a reply to another command is not taken for
        // the link settings. m_pReport is a shared buffer, so the two values are copied out at
        // once.
        if (m_pReport[0] != COMMAND_REPORT_ID || m_pReport[1] != CMD_GET_CONFIG ||
            m_pReport[2] != CONFIG_I2C) {
            return false;
        }
        m_Devices[index].I2cAddress = m_pReport[4];
        m_Devices[index].I2cLength = m_pReport[5];
        return true;
    };
    // The bridge's link is configured before the first CMD_CONTROLLER_TRANSFER, because the
    // controller is reached over it. CTRL_F4 and CTRL_TEST_MODE go out with 0x51 and 1 before the
    // controller is read, and with 0x50 and 0 afterwards.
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
