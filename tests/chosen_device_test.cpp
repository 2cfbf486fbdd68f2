// An upgrade lands on the device that was chosen, with an image that was chosen: a
// reused path, the bridge itself and a file without data are refused before anything
// is written.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>

#include "device/unit_identity.h"
#include "frontend/upgrade_check.h"
#include "support/bench_fixture.h"
#include "support/hex_files.h"
#include "support/run_cli.h"

namespace zelmor::test {
namespace {

using platform::MB_ICONERROR;
using platform::MB_OK;

// The default bench's layout: the bridge (1), its controller (2), a USB controller (3).
struct ChosenDeviceTest : ::testing::Test {
    // The search lists the bridge at position 0, its controller at 1 and the USB controller at 2,
    // and Upgrade takes these positions. FindByIndex goes by the bench's own numbers instead, so
    // the same USB controller is 1 there.
    void SetUp() override {
        f.bench->AddBridge(0, "sim/bridge", sim::ControllerConfig{});
        f.bench->AddUsbTouch(1, "sim/usb", 2, "sim/boot", {});
        // A fatal failure in SetUp keeps the test body from running, so no test works with a table
        // of another layout.
        ASSERT_EQ(f.Manager().SearchDevices(), 3);
        f.frame->Clear();
    }
    // Starts an upgrade as a front end does and waits for its end; false when the
    // starter refused.
    bool Upgrade(int index, const std::string& hex) {
        // A refused start sends no end message, so waiting for one here would be in vain. After an
        // accepted start the result is that of the wait.
        if (!f.Manager().StartUpgrade(f.frame, index, hex)) return false;
        return f.frame->WaitFor(platform::UWM_UPGRADE_DONE);
    }
    BenchFixture f;
};

TEST_F(ChosenDeviceTest, AnotherDeviceBehindAReusedPathIsNotWritten) {
    // After the search, the controller leaves and a device of another product takes
    // its path, as hidraw numbers are reused at once.
    sim::SimInterface* usb = f.bench->FindByIndex(1);
    {
        std::lock_guard lock(f.bench->Lock());
        // Only the product changes; the path in the manager's table still opens, but now leads to
        // a different device.
        usb->attributes.productId = 2;
        usb->received.clear();
    }
    // The start itself is accepted, because the table still holds the record from the search. The
    // mismatch only comes out when the worker opens the device, so the refusal arrives as a failed
    // upgrade with its end message.
    ASSERT_TRUE(Upgrade(2, TempFile("reused.hex", HexText(0, Pattern(0x100)))));
    EXPECT_EQ(f.frame->Boxes().back().text, "Open device failed");
    EXPECT_EQ(f.frame->Events().back().wParam, static_cast<uintptr_t>(ProcedureOutcome::Failed));
    std::lock_guard lock(f.bench->Lock());
    EXPECT_TRUE(usb->received.empty()) << "not even the entry key";
}

// Between the search and the start another unit of the same product takes the path:
// on another port, with another serial number, or on the same port as a new
// appearance of a device (the chosen one left and another came).
TEST_F(ChosenDeviceTest, AUnitOfTheSameProductOnTheReusedPathIsNotWritten) {
    // Each row changes a single property, so each of port, serial number and generation has to be
    // enough on its own to refuse the unit.
    const struct {
        const char* name;
        std::function<void(sim::SimInterface&)> replace;
    } rows[] = {
        {"another port", [](sim::SimInterface& i) { i.port = "1-9"; }},
        {"another serial", [](sim::SimInterface& i) { i.serial = "ZT-OTHER"; }},
        {"plugged in anew", [](sim::SimInterface& i) { ++i.generation; }},
    };
    sim::SimInterface* usb = f.bench->FindByIndex(1);
    {
        std::lock_guard lock(f.bench->Lock());
        // Set before the first search so that the chosen unit's record carries a serial number for
        // the second row to contradict.
        usb->serial = "ZT-CHOSEN";
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row searches again, so the chosen record matches the unit as it stands before that
        // row's change.
        ASSERT_EQ(f.Manager().SearchDevices(), 3);
        {
            std::lock_guard lock(f.bench->Lock());
            row.replace(*usb);
            usb->received.clear();
        }
        f.frame->Clear();
        ASSERT_TRUE(Upgrade(2, TempFile("reused.hex", HexText(0, Pattern(0x100)))));
        EXPECT_EQ(f.frame->Boxes().back().text, "Open device failed");
        std::lock_guard lock(f.bench->Lock());
        EXPECT_TRUE(usb->received.empty()) << "not even the entry key";
        // Port and serial number are put back for the next row. The raised generation can stay,
        // since the next search records it as the current one.
        usb->port = "1-2";
        usb->serial = "ZT-CHOSEN";
    }
}

// The starter refuses position 0 in the call itself: its message box is there at once, and no end
// message follows.
TEST_F(ChosenDeviceTest, TheBridgeItselfIsRefusedByTheStarter) {
    EXPECT_FALSE(Upgrade(0, TempFile("bridge.hex", HexText(0, Pattern(0x100)))));
    ASSERT_EQ(f.frame->Boxes().size(), 1u);
    EXPECT_EQ(f.frame->Boxes()[0].text, BRIDGE_NOT_UPGRADABLE);
    EXPECT_EQ(f.frame->Boxes()[0].style, MB_OK | MB_ICONERROR);
    EXPECT_EQ(f.frame->Count(platform::UWM_UPGRADE_DONE), 0) << "no worker started";
}

TEST_F(ChosenDeviceTest, AFileThatFillsNoByteIsRefusedByTheStarter) {
    // The address records are well formed: 02 + 00 + 00 + 04 + 00 + 01 is 07, and F9 brings the
    // sum to zero. They only set a base address and carry no image bytes, so the file is refused
    // for having no data, not for a bad record.
    const struct {
        const char* name;
        std::string text;
    } files[] = {
        {"empty", ""},
        {"end record only", ":00000001FF\n"},
        {"address records and blanks", ":020000040001F9\n:020000021000EC\n:00000001FF\n\n  \n"},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        f.frame->Clear();
        // Position 2 is a controller that the other tests can start an upgrade on, so the refusal
        // here comes from the file alone.
        EXPECT_FALSE(Upgrade(2, TempFile("nodata.hex", file.text)));
        const auto boxes = f.frame->Boxes();
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().text, HEX_FILE_WITHOUT_DATA);
        EXPECT_EQ(f.frame->Count(platform::UWM_UPGRADE_DONE), 0);
    }
}

TEST(ChosenBootloader, TwoUsbControllersOneInItsBootloaderTheChosenOneIsFlashed) {
    BenchFixture f;
    sim::UsbUnitConfig waiting;
    // This unit is already in its bootloader and comes first in the table, so an upgrade that took
    // the first bootloader it found would write to the wrong controller.
    waiting.startInBootloader = true;
    sim::BenchDeviceInfo& other =
        f.bench->AddUsbTouch(0, "sim/usb-a", 1, "sim/boot-a", {}, waiting);
    sim::BenchDeviceInfo& chosen = f.bench->AddUsbTouch(2, "sim/usb-b", 3, "sim/boot-b", {});
    ASSERT_EQ(f.Manager().SearchDevices(), 2);
    ASSERT_EQ(f.Manager().m_Devices[0].dwKind, DEVICE_USB_BOOTLOADER) << "the other one, first";
    ASSERT_EQ(f.Manager().m_Devices[1].dwKind, DEVICE_USB_TOUCH);
    const std::vector<uint8_t> image = Pattern(0x100);
    // The image is loaded into the manager directly and the procedure run without the starter, so
    // this tests how the worker itself picks the bootloader.
    LoadImage(f.Manager(), 0, image);
    f.Run(Procedure::Upgrade, 1);
    EXPECT_EQ(f.frame->Boxes().back().text, "Upgrade firmware success");
    std::lock_guard lock(f.bench->Lock());
    EXPECT_EQ(chosen.usb->downloads, 1);
    // Compares only the image's 0x100 bytes at the start of the flash; what lies behind them is
    // not looked at.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), chosen.usb->bootFlash.begin()));
    EXPECT_EQ(other.usb->downloads, 0);
    EXPECT_TRUE(other.usb->bootloader->received.empty()) << "the other bootloader got nothing";
}

// The record starts zeroed, which is why the expected lines further down show firmware version
// 0.0.0.0. An empty port or serial number stands for one that is not known.
TOUCH_DEVICE_INFO Record(uint32_t kind, const char* port, const char* serial,
                         const char* path = "sim/dev") {
    TOUCH_DEVICE_INFO r{};
    r.dwKind = kind;
    std::snprintf(r.szPort, sizeof r.szPort, "%s", port);
    std::snprintf(r.szSerial, sizeof r.szSerial, "%s", serial);
    std::snprintf(r.szDevicePath, sizeof r.szDevicePath, "%s", path);
    return r;
}

// Which record of a new search is the chosen unit (port, serial), among these.
TEST(UnitIdentity, APortKnownTakesOnlyThatPortAndSerialNumbersMustAgree) {
    const struct {
        const char* name;
        const char* port;
        const char* serial;
        std::vector<TOUCH_DEVICE_INFO> found;
        int index;
        bool otherUnitOnPort;
    } rows[] = {
        {"on its port", "1-1", "", {Record(4, "1-2", ""), Record(4, "1-1", "")}, 1, false},
        {"a port-less one is not it", "1-1", "", {Record(4, "", "")}, -1, false},
        {"another serial on the port", "1-1", "A", {Record(4, "1-1", "B")}, -1, true},
        {"a bootloader without a serial", "1-1", "A", {Record(4, "1-1", "")}, 0, false},
        {"ports unknown: the only one", "", "", {Record(4, "", "")}, 0, false},
        {"ports unknown: one of two", "", "", {Record(4, "", ""), Record(4, "1-2", "")}, -1, false},
        {"ports unknown: by serial", "", "A", {Record(4, "", "B"), Record(4, "", "A")}, 1, false},
        {"ports unknown: the only one is another", "", "A", {Record(4, "", "B")}, -1, false},
        {"ports unknown: the only one reports no serial", "", "A", {Record(4, "", "")}, -1, false},
        {"its port unknown: one on a port without a serial",
         "",
         "A",
         {Record(4, "1-2", "")},
         0,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const UnitMatch match = FindSameUnit(row.port, row.serial, row.found,
                                             [](const TOUCH_DEVICE_INFO&) { return true; });
        EXPECT_EQ(match.index, row.index);
        EXPECT_EQ(match.otherUnitOnPort, row.otherUnitOnPort);
    }
}

// The check after an upgrade says what it could tell the flashed unit by.
TEST(UnitIdentity, TheCheckAfterAnUpgradeNamesWhatItKnewTheUnitBy) {
    const TOUCH_DEVICE_INFO bridge = Record(DEVICE_BRIDGE, "1-1", "FIXTURE-3", "sim/bridge");
    const struct {
        const char* name;
        TOUCH_DEVICE_INFO chosen;
        std::vector<TOUCH_DEVICE_INFO> found;
        const char* line;
    } rows[] = {
        {"its serial on its port",
         Record(DEVICE_USB_TOUCH, "1-4", "A"),
         {Record(DEVICE_USB_TOUCH, "1-4", "A")},
         "Upgrade verified: device 1 is back in application mode with firmware version 0.0.0.0"},
        {"another unit on its port",
         Record(DEVICE_USB_TOUCH, "1-4", "A"),
         {Record(DEVICE_USB_TOUCH, "1-4", "B")},
         "Upgrade not verified: another unit is on port 1-4"},
        {"a port-less controller is not it",
         Record(DEVICE_USB_TOUCH, "1-4", ""),
         {Record(DEVICE_USB_TOUCH, "", "")},
         "Upgrade not verified: the controller did not come back in application mode"},
        {"no serial: by port only",
         Record(DEVICE_USB_TOUCH, "1-4", ""),
         {Record(DEVICE_USB_TOUCH, "1-3", ""), Record(DEVICE_USB_TOUCH, "1-4", "")},
         "Upgrade verified by port only: device 2 is back in application mode on port 1-4 with "
         "firmware version 0.0.0.0 (no serial number tells the unit from another)"},
        {"behind the bridge: the fixture's serial is not the unit's",
         Record(DEVICE_I2C_TOUCH, "1-1", "FIXTURE-3", "sim/bridge"),
         {bridge, Record(DEVICE_I2C_TOUCH, "1-1", "FIXTURE-3", "sim/bridge")},
         "Upgrade verified by port only: device 2 is back in application mode on port 1-1 with "
         "firmware version 0.0.0.0 (no serial number tells the unit from another)"},
        {"nothing known but that it is the only one",
         Record(DEVICE_USB_TOUCH, "", ""),
         {Record(DEVICE_USB_TOUCH, "", "")},
         "Upgrade verified by neither port nor serial: device 1, the only controller there is, "
         "is back in application mode with firmware version 0.0.0.0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TOUCH_DEVICE_INFO chosen = row.chosen;
        chosen.FirmwareVersion = {1, 0, 0, 4};  // the image brought another
        const UpgradeCheck check =
            CheckUpgradedDevice(chosen, row.found.data(), static_cast<int>(row.found.size()));
        EXPECT_EQ(check.line, row.line);
    }
}

TOUCH_DEVICE_INFO Appearing(TOUCH_DEVICE_INFO record, const char* instance,
                            std::array<uint8_t, 4> version = {1, 0, 0, 4}) {
    std::snprintf(record.szInstance, sizeof record.szInstance, "%s", instance);
    record.FirmwareVersion = version;
    return record;
}

// What the check must not take for the flashed unit, and what it says of the version the
// unit is back with: another unit that was there all along, a device that reports no
// serial number where only the serial tells, and a version other than the approved one.
TEST(UnitIdentity, TheCheckTakesNoOtherUnitAndSaysWhatTheVersionIs) {
    const TOUCH_DEVICE_INFO a1 = Appearing(Record(DEVICE_USB_TOUCH, "", "A1"), "hid-1");
    const TOUCH_DEVICE_INFO anon = Appearing(Record(DEVICE_USB_TOUCH, "", ""), "hid-1");
    const TOUCH_DEVICE_INFO other = Appearing(Record(DEVICE_USB_TOUCH, "", ""), "hid-2");
    const TOUCH_DEVICE_INFO onPort = Appearing(Record(DEVICE_USB_TOUCH, "1-4", "A1"), "hid-1");
    const std::array<uint8_t, 4> v9 = {1, 0, 0, 9};
    const struct {
        const char* name;
        TOUCH_DEVICE_INFO chosen;
        std::vector<TOUCH_DEVICE_INFO> before;  // the search it was chosen from, chosen first
        std::vector<TOUCH_DEVICE_INFO> found;
        std::string approved;
        bool verified;
        std::optional<bool> changed;
        const char* line;
    } rows[] = {
        {"port-less, replaced by one without a serial",
         a1,
         {a1},
         {Appearing(Record(DEVICE_USB_TOUCH, "", ""), "hid-3", v9)},
         "",
         false,
         std::nullopt,
         "Upgrade not verified: the controller did not come back in application mode"},
        {"port-less, gone, another unit there from before",
         anon,
         {anon, other},
         {other},
         "",
         false,
         std::nullopt,
         "Upgrade not verified: the controller did not come back in application mode"},
        {"port-less, back beside the one there from before",
         anon,
         {anon, other},
         {other, Appearing(Record(DEVICE_USB_TOUCH, "", ""), "hid-3", v9)},
         "",
         true,
         true,
         "Upgrade verified by neither port nor serial: device 2, the only controller there is, "
         "is back in application mode with firmware version 1.0.0.9"},
        {"back with the version it had",
         onPort,
         {onPort},
         {Appearing(onPort, "hid-3")},
         "",
         true,
         false,
         "Upgrade verified: device 1 is back in application mode with firmware version 1.0.0.4, "
         "unchanged"},
        {"back with another version than the approved one",
         onPort,
         {onPort},
         {Appearing(onPort, "hid-3")},
         "1.0.0.9",
         false,
         false,
         "Upgrade not verified: device 1 is back with firmware version 1.0.0.4, not the approved "
         "1.0.0.9"},
        {"back with the approved version",
         onPort,
         {onPort},
         {Appearing(onPort, "hid-3", v9)},
         "1.0.0.9",
         true,
         true,
         "Upgrade verified: device 1 is back in application mode with firmware version 1.0.0.9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CheckBasis basis{OtherAppearances(row.before, 0), row.approved};
        const UpgradeCheck check = CheckUpgradedDevice(
            row.chosen, row.found.data(), static_cast<int>(row.found.size()), {}, basis);
        EXPECT_EQ(check.line, row.line);
        EXPECT_EQ(check.verified, row.verified);
        EXPECT_EQ(check.firmwareChanged, row.changed);
    }
}

// Neither unit's port is known: the chosen one never shows its bootloader, the other
// sits in its bootloader from before the upgrade, without a serial number. Its
// bootloader is never written: it was listed before the entry key went out, and it
// reports no serial number where only the serial tells the units apart. Each rule
// holds alone: where the system names no appearance on the bus, and where the chosen
// unit has no serial number either.
TEST(ChosenBootloader, WithoutPortsABootloaderFromBeforeTheRestartIsAnotherUnits) {
    const struct {
        const char* name;
        const char* serial;  // the chosen unit's
        bool appearancesKnown;
    } rows[] = {
        {"both rules", "A1", true},
        {"by its serial alone", "A1", false},
        {"by its appearance alone", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BenchFixture f;
        sim::UsbUnitConfig never;
        never.bootloaderNeverComes = true;
        sim::BenchDeviceInfo& chosen =
            f.bench->AddUsbTouch(0, "sim/usb-a", 1, "sim/boot-a", {}, never);
        sim::UsbUnitConfig waiting;
        waiting.startInBootloader = true;
        sim::BenchDeviceInfo& other =
            f.bench->AddUsbTouch(2, "sim/usb-b", 3, "sim/boot-b", {}, waiting);
        f.bench->SetPort(chosen, "");
        f.bench->SetPort(other, "");
        f.bench->SetSerial(chosen, row.serial);
        f.bench->SetSerial(other, "");
        ASSERT_EQ(f.Manager().SearchDevices(), 2);
        ASSERT_EQ(f.Manager().m_Devices[1].dwKind, DEVICE_USB_BOOTLOADER);
        if (!row.appearancesKnown) {
            for (TOUCH_DEVICE_INFO& record : f.Manager().m_Devices)
                record.szInstance[0] = 0;
        }
        LoadImage(f.Manager(), 0, Pattern(0x100));
        f.Run(Procedure::UsbUpgrade, 0);
        EXPECT_EQ(f.frame->Boxes().back().text, "No Bootloader device");
        std::lock_guard lock(f.bench->Lock());
        EXPECT_TRUE(other.usb->bootloader->received.empty()) << "the other bootloader got nothing";
        EXPECT_EQ(other.usb->downloads, 0);
    }
}

// A controller on a known port whose bootloader never comes is not flashed through a
// port-less bootloader that another controller sits in.
TEST(ChosenBootloader, APortlessBootloaderIsNotTakenForAControllerOnAKnownPort) {
    BenchFixture f;
    sim::UsbUnitConfig never;
    // The chosen controller leaves no bootloader of its own to find, so the only one on the bench
    // is the other unit's.
    never.bootloaderNeverComes = true;
    f.bench->AddUsbTouch(0, "sim/usb-a", 1, "sim/boot-a", {}, never);
    sim::UsbUnitConfig waiting;
    waiting.startInBootloader = true;
    sim::BenchDeviceInfo& other =
        f.bench->AddUsbTouch(2, "sim/usb-b", 3, "sim/boot-b", {}, waiting);
    // Emptied before the search, so the other bootloader can't be ruled out by a differing port.
    // It has to be refused because the chosen unit's port is known and this one can't confirm it.
    f.bench->SetPort(other, "");
    ASSERT_EQ(f.Manager().SearchDevices(), 2);
    LoadImage(f.Manager(), 0, Pattern(0x100));
    f.Run(Procedure::Upgrade, 0);
    // The upgrade must fail here rather than fall back on the one bootloader present, which would
    // put the image on a controller nobody chose.
    EXPECT_EQ(f.frame->Boxes().back().text, "No Bootloader device");
    std::lock_guard lock(f.bench->Lock());
    EXPECT_TRUE(other.usb->bootloader->received.empty()) << "the other bootloader got nothing";
}

}  // namespace
}  // namespace zelmor::test
