// The device search: the messages it sends, how it classifies interfaces, the
// records it builds and how it survives devices that misbehave.
#include <gtest/gtest.h>

#include "support/bench_fixture.h"
#include "support/rows.h"

namespace zelmor::test {
namespace {

using platform::HidCaps;

// Short name for the vendor ID, because nearly every simulated device below needs it for the
// search to consider the device at all.
constexpr uint16_t VID = TOUCH_VENDOR_ID;
// The four values are usage page, usage, input report length and output report length, as the rows
// of CLASSIFY_CASES show by varying them one at a time.
constexpr HidCaps COMMAND_CAPS{0xFF00, 1, 64, 64};
constexpr HidCaps BOOT_CAPS{0xFFA0, 1, 65, 65};

// gtest constructs a new SearchTest for each test, so every test starts with its own bench, frame
// and manager, and no device table carries over between tests.
struct SearchTest : ::testing::Test {
    CTouchDeviceManager& m() { return f.Manager(); }
    BenchFixture f;
};

// One step per examined interface (member indexes 0 to 63), then 100 once more.
const std::vector<uintptr_t> SEARCH_PROGRESS = {
    1,  3,  4,  6,  7,  9,  10, 12, 14, 15, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31,  32, 34,
    35, 37, 39, 40, 42, 43, 45, 46, 48, 50, 51, 53, 54, 56, 57, 59, 60, 62, 64, 65,  67, 68,
    70, 71, 73, 75, 76, 78, 79, 81, 82, 84, 85, 87, 89, 90, 92, 93, 95, 96, 98, 100, 100};

TEST_F(SearchTest, NothingFoundSendsTheLinesAndEveryProgressStep) {
    // The device belongs to another vendor, so it is examined but gives no record and the result
    // stays 0.
    f.bench->AddHid(0, "sim/keyboard", {0x046D, 0xC31C}, {0x0001, 6, 9, 2});
    EXPECT_EQ(m().SearchDevices(), 0);

    const auto events = f.frame->Events();
    // Two text lines plus 65 progress steps make 67 events. The opening line is event 0, the 64
    // per-interface steps are events 1 to 64, the closing line is event 65 and the repeated 100 is
    // event 66.
    ASSERT_EQ(events.size(), 2u + 65u);
    EXPECT_EQ(events.front().kind, FrameEvent::Sent);
    EXPECT_EQ(events.front().text, "Search touch device...");
    EXPECT_EQ(events[65].kind, FrameEvent::Sent);
    EXPECT_EQ(events[65].text, "Search touch device completed");
    EXPECT_EQ(events.back().msg, platform::UWM_PROGRESS);
    // Step i is (i + 1) * 100 / 64 in whole numbers: index 0 gives 1, index 1 gives 3, index 3
    // gives 6 and index 63 gives 100. Empty indexes count too, since only index 0 holds a device
    // here.
    EXPECT_EQ(f.frame->Progress(), SEARCH_PROGRESS);
    const auto& p = f.frame->Progress();
    EXPECT_EQ((std::vector<uintptr_t>{p[0], p[1], p[2], p[3]}),
              (std::vector<uintptr_t>{1, 3, 4, 6}));
    for (const auto& record : m().m_Devices)
        EXPECT_EQ(record.dwKind, 0u);
}

TEST_F(SearchTest, DefaultBenchGivesBridgeControllerAndUsbController) {
    f.bench = sim::Bench::MakeDefault(f.clock, ToBenchProfile(f.profile));
    // Two simulated devices give three records, because the bridge and the controller behind it
    // each take a slot. The assertion stops the test before slots that were not filled are read.
    ASSERT_EQ(m().SearchDevices(), 3);
    const auto& d = m().m_Devices;
    EXPECT_EQ(d[0].dwKind, DEVICE_BRIDGE);
    EXPECT_EQ(d[1].dwKind, DEVICE_I2C_TOUCH);
    EXPECT_EQ(d[2].dwKind, DEVICE_USB_TOUCH);

    // The controller's record is the bridge's, with the controller's information on top.
    EXPECT_STREQ(d[1].szDevicePath, d[0].szDevicePath);
    EXPECT_EQ(d[1].dwVendorID, VID);
    EXPECT_EQ(d[1].dwProductID, 3u);
    EXPECT_EQ(d[1].dwCommandReportLength, 64u);
    EXPECT_EQ(d[1].dwXResolution, 1024u);
    EXPECT_EQ(d[1].dwYChannels, 18u);
    EXPECT_EQ(d[1].FirmwareVersion, (std::array<uint8_t, 4>{1, 0, 0, 4}));
    EXPECT_EQ(d[0].ProtocolVersion, (std::array<uint8_t, 4>{1, 0, 2, 0}));
    EXPECT_EQ(d[1].ProtocolVersion, (std::array<uint8_t, 4>{2, 1, 2, 0}));
    EXPECT_EQ(d[1].I2cAddress, 0x82);
    EXPECT_EQ(d[1].I2cLength, 9);
    EXPECT_EQ(d[1].cOperationMode, 'Z');
    // A record identifies its device by path and holds no open handle once the search has
    // returned.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(d[i].hDevice, INVALID_HANDLE_VALUE);

    EXPECT_EQ(d[2].dwXResolution, 1920u);
    EXPECT_EQ(m().GetDeviceCount(), 3);
    EXPECT_EQ(m().GetDeviceKind(1), DEVICE_I2C_TOUCH);
}

TEST_F(SearchTest, ProbesLeaveTheDevicesAsTheirSequencesEnd) {
    f.bench = sim::Bench::MakeDefault(f.clock, ToBenchProfile(f.profile));
    ASSERT_EQ(m().SearchDevices(), 3);
    auto& devices = f.bench->Devices();
    const auto& bridge = *devices[0].primary;
    const auto& usb = *devices[1].primary;
    // The USB controller ends with test mode control and engineer mode off.
    const auto usbSent = ReceivedBytes(usb);
    // The size check guards the index size() - 2 below. In these reports byte 0 is 3, the command
    // is byte 1 and its argument is byte 2.
    ASSERT_GE(usbSent.size(), 2u);
    EXPECT_EQ(usbSent[usbSent.size() - 2][1], CMD_TEST_MODE_CONTROL);
    EXPECT_EQ(usbSent[usbSent.size() - 2][2], 0);
    EXPECT_EQ(usbSent.back()[1], CMD_ENGINEER_MODE);
    EXPECT_EQ(usbSent.back()[2], 0);
    // The bridge keeps engineer mode on; its controller's test mode is off.
    EXPECT_FALSE(Received(bridge, {3, CMD_ENGINEER_MODE, 0}));
    EXPECT_TRUE(Received(bridge, {3, CMD_SET_CONFIG, CONFIG_HOST_DELAY, 0x14}));
    // A command for the controller travels inside a bridge transfer report, so its own code is at
    // byte 4 rather than byte 1, and its argument follows at byte 5.
    EXPECT_EQ(ReceivedBytes(bridge).back()[4], CTRL_TEST_MODE);
    // This looks at the simulated controller's state, which confirms that the last report took
    // effect and was not merely sent.
    EXPECT_FALSE(devices[0].controller->TestMode());
}

// One row describes what sits behind a bridge and what the table must then hold. The count
// includes the bridge, so 1 means that no controller was listed.
struct ControllerModeCase {
    const char* name;
    std::optional<char> mode;  // nullopt: nobody answers behind the bridge
    int count;
    uint32_t secondKind;

    // gtest finds this friend by argument-dependent lookup and prints the row's name in failure
    // messages instead of the raw bytes of the struct.
    friend void PrintTo(const ControllerModeCase& row, std::ostream* os) { *os << row.name; }
};

// Both an unknown mode letter and silence leave just the bridge, so a controller that answers is
// still not listed unless its letter is one the search recognises.
const ControllerModeCase CONTROLLER_MODES[] = {
    {"ModeZ", 'Z', 2, DEVICE_I2C_TOUCH},
    {"ModeU", 'U', 2, DEVICE_I2C_BOOTLOADER},
    {"ModeX", 'X', 1, DEVICE_NONE},
    {"NobodyAnswers", std::nullopt, 1, DEVICE_NONE},
};

struct SearchBehindTheBridge : ::testing::TestWithParam<ControllerModeCase> {};

TEST_P(SearchBehindTheBridge, ControllerIsListedByItsModeLetter) {
    const ControllerModeCase& c = GetParam();
    BenchFixture fresh;
    std::optional<sim::ControllerConfig> controller;
    // An empty optional reaches AddBridge for the NobodyAnswers row, which gives a bridge with
    // nothing behind it.
    if (c.mode) {
        controller = sim::ControllerConfig{};
        controller->mode = *c.mode;
    }
    fresh.bench->AddBridge(0, "sim/bridge", controller);
    EXPECT_EQ(fresh.Manager().SearchDevices(), c.count);
    EXPECT_EQ(fresh.Manager().m_Devices[0].dwKind, DEVICE_BRIDGE);
    EXPECT_EQ(fresh.Manager().m_Devices[1].dwKind, c.secondKind);
    // A rejected controller must leave no trace. Its slot starts out as a copy of the bridge's
    // record, so it has to be zeroed again, and test mode is switched off even when nobody
    // answered.
    if (c.secondKind == DEVICE_NONE) {
        EXPECT_EQ(fresh.Manager().m_Devices[1].dwVendorID, 0u) << "the slot is zeroed";
        EXPECT_TRUE(Received(*fresh.bench->Devices()[0].primary,
                             {3, CMD_CONTROLLER_TRANSFER, 2, 0, CTRL_TEST_MODE, 0}));
    }
}

INSTANTIATE_TEST_SUITE_P(, SearchBehindTheBridge, ::testing::ValuesIn(CONTROLLER_MODES), RowName());

// The probe breaks off when the panel information request goes unanswered. The two closing reports
// must still go out, in the same order as after a successful probe, or the device would stay in
// the modes the probe switched on.
TEST_F(SearchTest, UsbControllerThatFailsItsProbeIsDroppedAndSwitchedOff) {
    sim::FaultConfig faults;
    faults.ignoreCommand = CTRL_PANEL_INFO;
    auto* usb = f.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", {}, {}, faults).primary;
    EXPECT_EQ(m().SearchDevices(), 0);
    const auto sent = ReceivedBytes(*usb);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(
        (std::vector<uint8_t>(sent[sent.size() - 2].begin(), sent[sent.size() - 2].begin() + 3)),
        (std::vector<uint8_t>{3, 0xF2, 0}));
    EXPECT_EQ((std::vector<uint8_t>(sent.back().begin(), sent.back().begin() + 3)),
              (std::vector<uint8_t>{3, 0xF1, 0}));
}

// One row is a single interface and the kind expected for it. A kind of 0 also means an expected
// count of 0.
struct ClassifyCase {
    const char* name;
    uint16_t vendor;
    uint16_t product;
    HidCaps caps;
    uint32_t kind;  // 0: ignored

    friend void PrintTo(const ClassifyCase& row, std::ostream* os) { *os << row.name; }
};

// The three accepted rows have lengths of 65, 9 and 2, so a bootloader is not recognised by a
// fixed report length, though an output length of 0 rules it out. Page 0x0001 is accepted with
// usage 0 and refused with usage 6.
const ClassifyCase CLASSIFY_CASES[] = {
    {"BootloaderFFA0", VID, 1, BOOT_CAPS, DEVICE_USB_BOOTLOADER},
    {"Bootloader0001Usage0", VID, 16, {0x0001, 0, 9, 9}, DEVICE_USB_BOOTLOADER},
    {"BootloaderOfTheBridgesProduct", VID, 3, {0xFFA0, 1, 2, 2}, DEVICE_USB_BOOTLOADER},
    {"InputLength32", VID, 1, {0xFF00, 1, 32, 64}, DEVICE_NONE},
    {"OtherVendor", 0x1234, 1, BOOT_CAPS, DEVICE_NONE},
    {"OtherProduct", VID, 4, BOOT_CAPS, DEVICE_NONE},
    {"Usage2", VID, 1, {0xFF00, 2, 64, 64}, DEVICE_NONE},
    {"BootloaderWithoutOutput", VID, 1, {0xFFA0, 1, 65, 0}, DEVICE_NONE},
    {"Page0001Usage6", VID, 1, {0x0001, 6, 9, 9}, DEVICE_NONE},
    // Products 2 and 16 with command capabilities are no device we can talk to.
    {"Product2CommandCaps", VID, 2, COMMAND_CAPS, DEVICE_NONE},
    {"Product16CommandCaps", VID, 16, COMMAND_CAPS, DEVICE_NONE},
};

struct SearchClassification : ::testing::TestWithParam<ClassifyCase> {};

TEST_P(SearchClassification, InterfaceIsClassifiedByProductAndCapabilities) {
    const ClassifyCase& c = GetParam();
    BenchFixture fresh;
    auto* iface = fresh.bench->AddHid(0, "sim/hid", {c.vendor, c.product}, c.caps).primary;
    const int count = fresh.Manager().SearchDevices();
    EXPECT_EQ(count, c.kind ? 1 : 0);
    EXPECT_EQ(fresh.Manager().m_Devices[0].dwKind, c.kind);
    // Bootloaders and ignored interfaces are decided from IDs and capabilities alone. Sending a
    // probe to either would break this check.
    EXPECT_TRUE(iface->received.empty()) << "nothing is sent";
    if (c.kind == DEVICE_USB_BOOTLOADER) {
        // The record holds 65 in all three accepted rows, even where the interface reports lengths
        // of 9 or 2, so the value is not copied from the capabilities.
        EXPECT_EQ(fresh.Manager().m_Devices[0].dwBootReportLength, 65u);
        EXPECT_EQ(fresh.Manager().m_Devices[0].dwProductID, c.product);
    }
}

INSTANTIATE_TEST_SUITE_P(, SearchClassification, ::testing::ValuesIn(CLASSIFY_CASES), RowName());

TEST_F(SearchTest, EnumerationGapsDoNotStopTheLoop) {
    // Found devices are packed into the table without gaps: interface 6 goes to slot 0 and
    // interface 63 to slot 1. Interface 64 is outside the loop and must not raise the count to 3.
    f.bench->AddHid(6, "sim/boot-6", {VID, 1}, BOOT_CAPS);
    f.bench->AddHid(63, "sim/boot-63", {VID, 1}, BOOT_CAPS);
    f.bench->AddHid(64, "sim/boot-64", {VID, 1}, BOOT_CAPS);  // past the examined indexes
    EXPECT_EQ(m().SearchDevices(), 2);
    EXPECT_STREQ(m().m_Devices[0].szDevicePath, "sim/boot-6");
    EXPECT_STREQ(m().m_Devices[1].szDevicePath, "sim/boot-63");
}

TEST_F(SearchTest, RecordsBeyondTheCountKeepWhatAnEarlierSearchLeft) {
    f.bench->AddBridge(0, "sim/bridge", sim::ControllerConfig{});
    auto* a = f.bench->AddHid(2, "sim/boot-a", {VID, 1}, BOOT_CAPS).primary;
    auto* b = f.bench->AddHid(3, "sim/boot-b", {VID, 1}, BOOT_CAPS).primary;
    f.bench->AddHid(4, "sim/boot-c", {VID, 1}, BOOT_CAPS);
    // The first search fills the slots with bridge, controller, boot-a, boot-b and boot-c, in that
    // order.
    ASSERT_EQ(m().SearchDevices(), 5);
    {
        std::lock_guard lock(f.bench->Lock());
        a->Leave();
        b->Leave();
    }
    // With a and b gone, boot-c moves from slot 4 to slot 2, while slots 3 and 4 are not touched.
    // The table then names boot-c twice, so readers must stop at the device count.
    ASSERT_EQ(m().SearchDevices(), 3);
    EXPECT_STREQ(m().m_Devices[2].szDevicePath, "sim/boot-c");
    EXPECT_STREQ(m().m_Devices[3].szDevicePath, "sim/boot-b") << "older record kept";
    EXPECT_STREQ(m().m_Devices[4].szDevicePath, "sim/boot-c") << "older record kept";
    EXPECT_EQ(m().GetDeviceCount(), 3);
}

TEST_F(SearchTest, SearchThatFindsNothingZeroesTheWholeTable) {
    auto* boot = f.bench->AddHid(0, "sim/boot", {VID, 1}, BOOT_CAPS).primary;
    ASSERT_EQ(m().SearchDevices(), 1);
    {
        std::lock_guard lock(f.bench->Lock());
        boot->Leave();
    }
    // An empty result is the exception to keeping older records: when the count is 0, every slot
    // is cleared, including those of an earlier search.
    ASSERT_EQ(m().SearchDevices(), 0);
    for (const auto& record : m().m_Devices)
        ASSERT_EQ(record.dwKind, 0u);
    EXPECT_EQ(m().GetDeviceKind(0), 0u);
}

TEST_F(SearchTest, FailedEnumerationLeavesTheTableAndPostsNoProgress) {
    f.bench->AddHid(0, "sim/boot", {VID, 1}, BOOT_CAPS);
    ASSERT_EQ(m().SearchDevices(), 1);
    EXPECT_FALSE(m().PublishedSearchFailed());
    // Drops the first search's events, so that the checks below see those of the failed search
    // alone.
    f.frame->Clear();
    f.bench->SetEnumerationFails(true);
    EXPECT_EQ(m().SearchDevices(), 0);
    // Its count of 0 is no answer, and a front end can tell.
    EXPECT_TRUE(m().PublishedSearchFailed());
    EXPECT_EQ(f.frame->LogLines(), (std::vector<std::string>{"Search touch device...",
                                                             "Get device information failed"}));
    EXPECT_TRUE(f.frame->Progress().empty());
    // The earlier record survives although the call returned 0, unlike a completed search that
    // finds nothing.
    EXPECT_EQ(m().m_Devices[0].dwKind, DEVICE_USB_BOOTLOADER);
}

TEST_F(SearchTest, FullTableIsNeverWrittenPastItsSlots) {
    // 63 bootloaders take slots 0 to 62 and the bridge takes slot 63, the last one. Its controller
    // would need slot 64, so the search must not even ask the bridge for its I2C configuration.
    for (int i = 0; i < 63; ++i) {
        f.bench->AddHid(i, "sim/boot-" + std::to_string(i), {VID, 1}, BOOT_CAPS);
    }
    auto* bridge = f.bench->AddBridge(63, "sim/bridge", sim::ControllerConfig{}).primary;
    EXPECT_EQ(m().SearchDevices(), 64);
    EXPECT_EQ(m().m_Devices[63].dwKind, DEVICE_BRIDGE);
    EXPECT_FALSE(Received(*bridge, {3, CMD_GET_CONFIG, CONFIG_I2C})) << "no slot for a controller";
    EXPECT_TRUE(Contains(f.frame->LogLines(),
                         "The device table is full (64 devices): further devices are not listed"));
}

// 32 bridges with their controllers fill the table; one more device finds no slot, and
// devices past the interfaces a search examines are not taken for missing either.
TEST_F(SearchTest, WhatASearchCannotListIsSaid) {
    for (int i = 0; i < 32; ++i)
        f.bench->AddBridge(i, "sim/bridge-" + std::to_string(i), sim::ControllerConfig{});
    f.bench->AddHid(32, "sim/boot", {VID, 1}, BOOT_CAPS);
    EXPECT_EQ(m().SearchDevices(), 64);
    EXPECT_EQ(m().m_Devices[63].dwKind, DEVICE_I2C_TOUCH);
    const auto lines = f.frame->LogLines();
    EXPECT_TRUE(
        Contains(lines, "The device table is full (64 devices): further devices are not listed"));
    EXPECT_FALSE(Contains(lines,
                          "2 more HID interfaces are present than the 64 a search "
                          "examines: devices among them are not listed"));

    // The message counts interfaces that are present, not the span of indexes: 64 and 70 give 2,
    // although five empty indexes lie between them.
    f.bench->AddHid(64, "sim/past-1", {VID, 1}, BOOT_CAPS);
    f.bench->AddHid(70, "sim/past-2", {VID, 1}, BOOT_CAPS);
    f.frame->Clear();
    EXPECT_EQ(m().SearchDevices(), 64);
    EXPECT_TRUE(Contains(f.frame->LogLines(),
                         "2 more HID interfaces are present than the 64 a "
                         "search examines: devices among them are not listed"));
}

// The number of reports the bridge takes before it leaves the bus.
struct SearchVanishingBridge : ::testing::TestWithParam<int> {};

// The unplug point moves through the probe from row to row. Wherever it falls, the search must go
// on to interface 1 and list the bootloader there.
TEST_P(SearchVanishingBridge, DeviceThatVanishesMidProbeIsSkipped) {
    BenchFixture fresh;
    sim::FaultConfig faults;
    faults.unplugAfterReports = GetParam();
    fresh.bench->AddBridge(0, "sim/bridge", sim::ControllerConfig{}, faults);
    fresh.bench->AddHid(1, "sim/boot", {VID, 1}, BOOT_CAPS);
    const int count = fresh.Manager().SearchDevices();
    const auto& d = fresh.Manager().m_Devices;
    // The bridge is listed only when its own probe got through before it vanished.
    ASSERT_GE(count, 1);
    // The bootloader is examined last, so it holds the last counted slot: slot 0 if the bridge was
    // dropped, slot 1 if the bridge alone was listed.
    EXPECT_EQ(d[count - 1].dwKind, DEVICE_USB_BOOTLOADER);
    EXPECT_NE(d[0].dwKind, DEVICE_I2C_TOUCH);
}

INSTANTIATE_TEST_SUITE_P(, SearchVanishingBridge, ::testing::Values(1, 3, 5, 12, 20),
                         [](const auto& row) { return "AfterReport" + std::to_string(row.param); });

TEST_F(SearchTest, GarbageRepliesOnlyRemoveTheCandidate) {
    sim::FaultConfig faults;
    faults.wrongEchoReplies = 1000;
    f.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", {}, {}, faults);
    f.bench->AddHid(2, "sim/boot-2", {VID, 1}, BOOT_CAPS);
    EXPECT_EQ(m().SearchDevices(), 1);
    EXPECT_EQ(m().m_Devices[0].dwKind, DEVICE_USB_BOOTLOADER);
    // Bad replies during a search must not raise a message box, since one unusable device would
    // then interrupt the search of the others.
    for (const auto& e : f.frame->Events())
        EXPECT_NE(e.kind, FrameEvent::Box);
}

TEST_F(SearchTest, MissingAccessRightsAreLoggedOnce) {
    sim::FaultConfig denied;
    denied.accessDenied = true;
    f.bench->AddBridge(0, "sim/bridge-a", sim::ControllerConfig{}, denied);
    f.bench->AddBridge(2, "sim/bridge-b", sim::ControllerConfig{}, denied);
    EXPECT_EQ(m().SearchDevices(), 0);
    const auto lines = f.frame->LogLines();
    // Three lines are the opening line, one permission line for both bridges and the closing line.
    // The size is asserted first because lines[1] is read next.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("permission denied"), std::string::npos);
    EXPECT_NE(lines[1].find("70-zelmor-tptool.rules"), std::string::npos);
}

TEST_F(SearchTest, DeniedDevicesOfOtherVendorsAreNotLogged) {
    // The vendor decides before the access error is reported, so a locked keyboard does not lead
    // to advice about access rights that has nothing to do with touch devices.
    f.bench->AddHid(0, "sim/keyboard", {0x046D, 0xC31C}, {0x0001, 6, 9, 9})
        .primary->faults.accessDenied = true;
    EXPECT_EQ(m().SearchDevices(), 0);
    EXPECT_EQ(f.frame->LogLines(), (std::vector<std::string>{"Search touch device...",
                                                             "Search touch device completed"}));
}

// Indexes -1 and 64 lie just outside the 64 slots and must be refused without reading the table.
// Index 0 is valid but gives 0 as well, because no search has run yet.
TEST(DeviceTable, KindOutsideTheTableIsZero) {
    BenchFixture f;
    EXPECT_EQ(f.Manager().GetDeviceKind(-1), 0u);
    EXPECT_EQ(f.Manager().GetDeviceKind(64), 0u);
    EXPECT_EQ(f.Manager().GetDeviceKind(0), 0u);
    TOUCH_DEVICE_INFO r;
    EXPECT_FALSE(f.Manager().CopyDeviceRecord(64, r));
    EXPECT_TRUE(f.Manager().HasBuffers());
}

}  // namespace
}  // namespace zelmor::test
