// Upgrading a USB touch controller through its USB bootloader: the restart and the
// searches for the bootloader, the download, stopping, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/bench_fixture.h"
#include "support/hex_files.h"
#include "support/rows.h"

namespace zelmor::test {
namespace {

using platform::MB_ICONERROR;
using platform::MB_ICONINFORMATION;
using platform::MB_OK;

// Runs the USB upgrade procedure against a simulated controller and bench, then checks the log,
// the message boxes, the window messages and the reports each simulated interface received. Build
// puts the controller on the bench, searches for it and loads an image; Upgrade runs the
// procedure, and the helpers read back what it left. The order matters, since the procedure takes
// an index into the device table the search filled. Two table-driven suites follow, one for
// failures and one for the time a restart may take. Times are those of the fixture's clock, so
// waits of many seconds are virtual.
struct UsbUpgradeTest : ::testing::Test {
    // Must come before Upgrade: it sets info, fills the device table and loads 0x1234 bytes at
    // address 0. The second HID device is there to be passed over, hence the expected count of 1.
    // A failed ASSERT here leaves Build but not the calling test.
    void Build(sim::UsbUnitConfig unit = {}, sim::FaultConfig bootFaults = {}) {
        info = &f.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", {}, unit, {}, bootFaults);
        f.bench->AddHid(2, "sim/other", {0x1234, 1}, {0xFF00, 1, 64, 64});
        ASSERT_EQ(m().SearchDevices(), 1);
        LoadImage(0, Pattern(0x1234));
    }
    void LoadImage(uint32_t start, const std::vector<uint8_t>& data) {
        // The test:: qualifier is needed: the member of the same name hides the free function, and
        // an unqualified call would not reach it.
        test::LoadImage(m(), start, data);
    }
    void Upgrade(int index = 0) { f.Run(Procedure::UsbUpgrade, index); }
    std::vector<std::string> Lines() const { return f.frame->LogLines(); }
    // Matches a whole line exactly and says nothing of its position, so tests that care about
    // order look at front, back or a slice instead.
    bool Logged(const std::string& line) const {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Valid after info is set. The reference is into the bench, so it must not be kept across a
    // replacement of the fixture.
    const sim::SimInterface& Boot() const { return *info->usb->bootloader; }
    CTouchDeviceManager& m() { return f.Manager(); }

    BenchFixture f;
    sim::BenchDeviceInfo* info = nullptr;
};

TEST_F(UsbUpgradeTest, ControllerRestartsIntoItsBootloaderAndTakesTheImage) {
    Build();
    Upgrade();
    std::vector<uint8_t> expected = Pattern(0x1234);
    expected.resize(74 * 64, 0xFF);  // raised to 0x1274: the last block is 0x1240..0x127F
    // The image is 0x1234 = 4660 bytes. With the end raised by 0x40 to 0x1274 = 4724, it takes 74
    // blocks of 64, or 4736 bytes, and everything past the image is expected as 0xFF.
    EXPECT_EQ(info->usb->bootFlash, expected);
    EXPECT_EQ(info->usb->downloads, 1);
    EXPECT_EQ(m().m_dwHexEnd, 0x1274u);

    const auto lines = Lines();
    // Guards the slice below: begin() + 3 would run past the end of a shorter log.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + 3),
        (std::vector<std::string>{"Change device to Bootloader mode",
                                  "Wait device to Bootloader mode...", "Search touch device..."}));
    // These lines are checked for presence, not order. Seven of the 74 blocks are 9.46 percent,
    // which fits the 9 in the progress line.
    for (const char* line :
         {"Open Bootloader device success", "Write Bootloader signature...",
          "Write Bootloader signature success", "Upgrade firmware address from 0x0 to 0x1274",
          "Start to upgrade firmware...", "Upgrade firmware (Complete 9%)",
          "Upgrade firmware (Complete 100%)", "Change device to Application mode",
          "Wait device to Application mode...", "Spend 4 second(s)"}) {
        EXPECT_TRUE(Logged(line)) << line;
    }
    EXPECT_EQ(lines.back(), "Upgrade firmware success");
    ASSERT_EQ(f.frame->Boxes().size(), 1u);
    EXPECT_EQ(f.frame->Boxes()[0].style, MB_OK | MB_ICONINFORMATION);
    EXPECT_EQ(f.frame->Count(platform::UWM_UPGRADE_DONE), 1);
    // The done message has to be the last event, so nothing is posted to the window after the
    // procedure has reported its end.
    EXPECT_EQ(f.frame->Events().back().msg, platform::UWM_UPGRADE_DONE);

    // The entry request went out as a command report; the rest as bootloader reports.
    const auto& app = *info->usb->application;
    EXPECT_TRUE(Received(app, {3, BOOTLOADER_ENTRY_KEY[0], BOOTLOADER_ENTRY_KEY[1]}));
    const auto& boot = Boot().received;
    // One signature, 74 data blocks and one return key. An extra or repeated report would break
    // the count.
    ASSERT_EQ(boot.size(), 1u + 74u + 1u);
    // Each report is 65 bytes: a zero report ID followed by 64 bytes of payload. That is why the
    // comparisons below start at begin() + 1.
    EXPECT_TRUE(std::all_of(boot.begin(), boot.end(), [](const auto& r) {
        return r.via == sim::Via::Write && r.bytes.size() == 65 && r.bytes[0] == 0;
    }));
    EXPECT_TRUE(std::equal(BOOTLOADER_SIGNATURE.begin(), BOOTLOADER_SIGNATURE.end(),
                           boot.front().bytes.begin() + 1));
    EXPECT_TRUE(std::equal(APPLICATION_RETURN_KEY.begin(), APPLICATION_RETURN_KEY.end(),
                           boot.back().bytes.begin() + 1));

    // The marquee runs during each wait for a restart.
    std::vector<std::pair<uintptr_t, intptr_t>> marquee;
    for (const auto& e : f.frame->Events()) {
        if (e.msg == platform::UWM_MARQUEE) marquee.push_back({e.wParam, e.lParam});
    }
    // Two pairs of 1 and 0: the first for the wait into the bootloader, the second for the wait
    // back into the application. A missing 0 would mean a marquee left running.
    EXPECT_EQ(marquee, (std::vector<std::pair<uintptr_t, intptr_t>>{
                           {1, 100}, {0, 100}, {1, 100}, {0, 100}}));

    // Back in its application, the controller is a USB touch device again.
    EXPECT_EQ(m().SearchDevices(), 1);
    EXPECT_EQ(m().m_Devices[0].dwKind, DEVICE_USB_TOUCH);
}

TEST_F(UsbUpgradeTest, BootloaderFoundOnlyByTheSecondSearch) {
    sim::UsbUnitConfig unit;
    // Long enough for the first search to come up empty and short enough for the second to
    // succeed. The count of exactly two search lines below depends on it.
    unit.restartMs = 20000;
    Build(unit);
    Upgrade();
    EXPECT_EQ(info->usb->downloads, 1);
    const auto lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Search touch device..."), 2);
    EXPECT_EQ(f.frame->Boxes().size(), 1u);
    EXPECT_EQ(Lines().back(), "Upgrade firmware success");
}

TEST_F(UsbUpgradeTest, NoBootloaderAfterTwoSearches) {
    sim::UsbUnitConfig unit;
    unit.bootloaderNeverComes = true;
    Build(unit);
    // Taken after Build, so the search made there does not count towards the 30 seconds that the
    // waits must last.
    const uint64_t before = f.clock->NowMs();
    Upgrade();
    EXPECT_EQ(Lines().back(), "No Bootloader device");
    ASSERT_EQ(f.frame->Boxes().size(), 1u);
    EXPECT_EQ(f.frame->Boxes()[0].style, MB_OK | MB_ICONERROR);
    EXPECT_GE(f.clock->NowMs() - before, 30000u);
    EXPECT_EQ(f.frame->Count(platform::UWM_UPGRADE_DONE), 1);
    // The cancel flag ends up set after this failure too, although nobody called RequestStop.
    EXPECT_EQ(m().m_bCancel.load(), 1);
}

// Where the upgrade is, as a front end reads it: the restart and the search, then the
// data phase from the signature on, whose percent alone is published (the search's
// progress messages reach the frame as before), then the return.
TEST_F(UsbUpgradeTest, PublishesItsPhaseAndTheDataPhasesPercentAlone) {
    Build();
    std::vector<std::pair<std::string, UpgradeProgress>> seen;
    f.frame->OnLog([&](const std::string& line) {
        for (const char* at :
             {"Wait device to Bootloader mode...", "Search touch device completed",
              "Write Bootloader signature success", "Start to upgrade firmware...",
              "Upgrade firmware (Complete 9%)", "Wait device to Application mode..."}) {
            if (line == at) seen.emplace_back(line, m().Progress());
        }
    });
    Upgrade();
    f.frame->OnLog(nullptr);
    using P = UpgradePhase;
    const std::vector<std::pair<std::string, std::pair<P, uint32_t>>> expected = {
        {"Wait device to Bootloader mode...", {P::Restarting, 0}},
        {"Search touch device completed", {P::Restarting, 0}},
        {"Write Bootloader signature success", {P::Writing, 0}},
        {"Start to upgrade firmware...", {P::Writing, 0}},
        {"Upgrade firmware (Complete 9%)", {P::Writing, 8}},
        {"Wait device to Application mode...", {P::Returning, 100}}};
    std::vector<std::pair<std::string, std::pair<P, uint32_t>>> got;
    for (const auto& [line, progress] : seen)
        got.push_back({line, {progress.phase, progress.percent}});
    EXPECT_EQ(got, expected);
    EXPECT_EQ(m().Progress().phase, P::Idle);
    EXPECT_EQ(m().Progress().percent, 100u);
    EXPECT_EQ(m().RequestStop(), P::Idle) << "a stop after the end finds nothing running";
}

TEST_F(UsbUpgradeTest, StopLeavesTheControllerInItsBootloaderForTheNextUpgrade) {
    Build();
    UpgradePhase found = UpgradePhase::Idle;
    f.frame->OnLog([&](const std::string& line) {
        if (line.rfind("Upgrade firmware (Complete", 0) == 0) found = m().RequestStop();
    });
    Upgrade();
    f.frame->OnLog(nullptr);
    EXPECT_EQ(Lines().back(), "Cancel firmware upgrade");
    EXPECT_EQ(found, UpgradePhase::Writing);
    EXPECT_TRUE(m().LastResult().partialImage);
    EXPECT_EQ(Boot().received.size(), 1u + 8u) << "the block in flight is the last one";
    EXPECT_FALSE(Logged("Change device to Application mode"));

    // The handle was closed: a search can open the bootloader and lists it.
    ASSERT_EQ(m().SearchDevices(), 1);
    ASSERT_EQ(m().m_Devices[0].dwKind, DEVICE_USB_BOOTLOADER);

    // Upgrading the bootloader record skips the restart but still searches first.
    LoadImage(0, Pattern(0x1234));
    Upgrade(0);
    EXPECT_FALSE(Logged("Change device to Bootloader mode"));
    EXPECT_EQ(Lines().front(), "Search touch device...");
    EXPECT_EQ(Lines().back(), "Upgrade firmware success");
    EXPECT_EQ(info->usb->downloads, 1);
    EXPECT_EQ(info->usb->bootFlash.size(), 74u * 64u);
}

// A stop during the restart wait sends no signature, which would erase the flash: the
// controller is sent back to its application and waited for. A bootloader that ignores
// the return key without a download keeps the controller, and the log says so.
TEST_F(UsbUpgradeTest, AStopBeforeTheDownloadWritesNothing) {
    for (const bool returnNeedsDownload : {false, true}) {
        SCOPED_TRACE(returnNeedsDownload ? "bootloader ignores the return key" : "obeys it");
        f = BenchFixture();
        sim::UsbUnitConfig unit;
        unit.returnNeedsDownload = returnNeedsDownload;
        Build(unit);
        const std::vector<uint8_t> flash = info->controller->Flash();
        UpgradePhase found = UpgradePhase::Idle;
        f.frame->OnLog([&](const std::string& line) {
            if (line == "Wait device to Bootloader mode...") found = m().RequestStop();
        });
        Upgrade();
        f.frame->OnLog(nullptr);
        EXPECT_EQ(Lines().back(), "Cancel firmware upgrade");
        EXPECT_EQ(found, UpgradePhase::Restarting);
        EXPECT_FALSE(m().LastResult().partialImage);
        EXPECT_EQ(f.frame->Events().back().wParam,
                  static_cast<uintptr_t>(ProcedureOutcome::Stopped));
        ASSERT_EQ(Boot().received.size(), 1u) << "the return key alone";
        const auto& key = f.profile.applicationReturnKey;
        EXPECT_TRUE(std::equal(key.begin(), key.end(), Boot().received[0].bytes.begin() + 1));
        EXPECT_EQ(info->controller->Flash(), flash);
        EXPECT_EQ(info->usb->downloads, 0);
        EXPECT_EQ(info->usb->application->present, !returnNeedsDownload);
        EXPECT_EQ(Logged("The controller was left in its bootloader with its flash intact"),
                  returnNeedsDownload);
    }
}

// A controller chosen in its bootloader is only searched for before the signature: a
// stop then sends it nothing, since what its flash holds is not known.
TEST_F(UsbUpgradeTest, AStopDuringTheSearchForAChosenBootloaderSendsItNothing) {
    sim::UsbUnitConfig unit;
    unit.startInBootloader = true;
    Build(unit);
    ASSERT_EQ(m().m_Devices[0].dwKind, DEVICE_USB_BOOTLOADER);
    UpgradePhase found = UpgradePhase::Idle;
    f.frame->OnLog([&](const std::string& line) {
        if (line == "Search touch device...") found = m().RequestStop();
    });
    Upgrade();
    f.frame->OnLog(nullptr);
    EXPECT_EQ(found, UpgradePhase::Searching);
    EXPECT_EQ(Lines().back(), "Cancel firmware upgrade");
    EXPECT_TRUE(Boot().received.empty());
    EXPECT_FALSE(m().LastResult().partialImage);
}

// A vendor interface that looks like a bootloader comes first in the new table.
TEST_F(UsbUpgradeTest, TheBootloaderOnTheChosenControllersPortIsTheOneWritten) {
    // Same vendor, usage page and report lengths as a bootloader, so the search lists it at index
    // 0 and the controller to be upgraded moves to index 1. Build is not used because it would put
    // the controller first.
    sim::BenchDeviceInfo& other =
        f.bench->AddHid(0, "sim/boot-other", {TOUCH_VENDOR_ID, 1}, {0xFFA0, 1, 65, 65});
    info = &f.bench->AddUsbTouch(4, "sim/usb", 5, "sim/boot", {});
    // A precondition of the test: with equal ports the choice would prove nothing.
    ASSERT_NE(other.primary->port, info->usb->application->port);
    ASSERT_EQ(m().SearchDevices(), 2);
    LoadImage(0, Pattern(64));
    Upgrade(1);
    EXPECT_EQ(f.frame->Boxes().back().text, "Upgrade firmware success");
    EXPECT_EQ(info->usb->downloads, 1);
    EXPECT_TRUE(other.primary->received.empty());
}

// Without ports a bootloader that was listed before the entry key went out is another
// unit's: the chosen controller's own, the one new bootloader, is flashed.
TEST_F(UsbUpgradeTest, WithoutPortsAnotherBootloaderIsNeverTakenForTheChosenOnes) {
    sim::BenchDeviceInfo& other =
        f.bench->AddHid(0, "sim/boot-other", {TOUCH_VENDOR_ID, 1}, {0xFFA0, 1, 65, 65});
    info = &f.bench->AddUsbTouch(4, "sim/usb", 5, "sim/boot", {});
    f.bench->SetPort(other, "");
    f.bench->SetPort(*info, "");
    ASSERT_EQ(m().SearchDevices(), 2);
    LoadImage(0, Pattern(64));
    Upgrade(1);
    EXPECT_EQ(f.frame->Boxes().back().text, "Upgrade firmware success");
    EXPECT_EQ(info->usb->downloads, 1);
    EXPECT_TRUE(other.primary->received.empty());
}

// No flash size is known on USB: the range is the file's, and a last block that
// reaches past the image goes out with erased flash in its place.
TEST_F(UsbUpgradeTest, LastBlockPastTheImageIsFilledWithErasedFlash) {
    Build();
    LoadImage(0x3FFE8, Pattern(0x14));  // a block from 0x3FFE8 runs to 0x40027
    Upgrade();
    EXPECT_EQ(m().m_dwHexEnd, 0x3FFFCu + 64);
    std::vector<uint8_t> expected = Pattern(0x14);
    expected.resize(0x80, 0xFF);  // the second block lies wholly past the image
    EXPECT_EQ(info->usb->bootFlash, expected);
    EXPECT_EQ(Lines().back(), "Upgrade firmware success");
}

TEST_F(UsbUpgradeTest, EmptyRangeSendsSignatureAndReturnKeyOnly) {
    Build();
    LoadImage(0, {});
    // Set after the load, so these values are the ones used. The start lies above the end, which
    // makes the range empty rather than an error: no blocks are sent, and the signature and return
    // key still count as one download.
    m().m_dwHexStart = 0x40000;
    m().m_dwHexEnd = 0;
    Upgrade();
    EXPECT_EQ(Boot().received.size(), 2u);
    EXPECT_TRUE(Logged("Upgrade firmware address from 0x40000 to 0x0"));
    EXPECT_EQ(Lines().back(), "Upgrade firmware success");
    EXPECT_EQ(info->usb->downloads, 1);
}

// One row per failure. A fault in appFaults would already disturb the search that must list the
// controller, so it is held back, while bootFaults go in when the bench is built.
struct FailureCase {
    const char* name;
    const char* text;
    sim::FaultConfig appFaults;  // set after the search
    sim::FaultConfig bootFaults;
    bool bootloaderStays;  // still on the bus afterwards

    // Makes gtest print the row's name in failure messages instead of dumping the bytes of the
    // struct.
    friend void PrintTo(const FailureCase& row, std::ostream* os) { *os << row.name; }
};

const FailureCase USB_FAILURES[] = {
    {"AccessDenied", "Open device failed", {.accessDenied = true}, {}, false},
    // The search opens the bootloader, the upgrade cannot.
    {"BootloaderRefusesOpen", "Open Bootloader device failed", {}, {.refuseOpensAfter = 1}, false},
    {"SignatureFails", "Write signature failed", {}, {.failOutput = true}, true},
    {"BootloaderUnplugged", "Upgrade firmware failed", {}, {.unplugAfterReports = 4}, false},
};

struct UsbUpgradeFailure : ::testing::TestWithParam<FailureCase> {};

TEST_P(UsbUpgradeFailure, EndsWithTheBootloaderClosed) {
    const FailureCase& c = GetParam();
    BenchFixture f;
    auto& info = f.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", {}, {}, {}, c.bootFaults);
    ASSERT_EQ(f.Manager().SearchDevices(), 1);
    {
        // The bench's lock is held while the faults change and released at the end of the block,
        // before the procedure runs.
        std::lock_guard lock(f.bench->Lock());
        info.usb->application->faults = c.appFaults;
    }
    // The range is set by hand and no image is loaded, since these rows look at how the run ends.
    // 0x400 bytes make sixteen blocks, so a bootloader unplugged after four reports vanishes in
    // mid-download.
    f.Manager().m_dwHexStart = 0;
    f.Manager().m_dwHexEnd = 0x400;
    f.Run(Procedure::UsbUpgrade, 0);
    ASSERT_EQ(f.frame->Boxes().size(), 1u);
    EXPECT_EQ(f.frame->Boxes()[0].text, c.text);
    EXPECT_EQ(f.frame->Boxes()[0].caption, "Upgrade Firmware");
    EXPECT_EQ(f.frame->LogLines().back(), c.text);
    EXPECT_EQ(f.frame->Count(platform::UWM_UPGRADE_DONE), 1);
    EXPECT_EQ(f.frame->Events().back().msg, platform::UWM_UPGRADE_DONE);
    // Nothing stays open: a bootloader still there is listed by the next search.
    if (c.bootloaderStays) {
        ASSERT_EQ(f.Manager().SearchDevices(), 1);
        EXPECT_EQ(f.Manager().m_Devices[0].dwKind, DEVICE_USB_BOOTLOADER);
    }
}

INSTANTIATE_TEST_SUITE_P(, UsbUpgradeFailure, ::testing::ValuesIn(USB_FAILURES), RowName());

// Waiting for the device instead of the clock: the restarts end when the controller is
// back on its port, and the fixed waits still bound them.
struct DeviceWaitCase {
    const char* name;
    sim::UsbUnitConfig unit;
    bool portKnown;
    const char* lastBox;
    uint64_t minMs, maxMs;  // the procedure's virtual time
};

const DeviceWaitCase DEVICE_WAITS[] = {
    {"QuickRestart", {3000, false, false}, true, "Upgrade firmware success", 7000, 12000},
    {"LateBootloader", {20000, false, false}, true, "Upgrade firmware success", 40000, 48000},
    {"NoBootloader", {3000, true, false}, true, "No Bootloader device", 30000, 31000},
    {"PortUnknown", {3000, false, false}, false, "Upgrade firmware success", 35000, 36000},
};

// WithParamInterface instead of TestWithParam: UsbUpgradeTest already derives from
// ::testing::Test, and a second copy of that base would be ambiguous.
struct UsbDeviceWait : UsbUpgradeTest, ::testing::WithParamInterface<DeviceWaitCase> {};

TEST_P(UsbDeviceWait, EndsWhenTheDeviceIsBackAndKeepsTheTimeOuts) {
    const DeviceWaitCase& c = GetParam();
    Build(c.unit);
    if (!c.portKnown) {
        // Build has already searched with the port in place, so the table has to be made again
        // without it. The image loaded by Build is used as it is.
        f.bench->SetPort(*info, "");
        ASSERT_EQ(m().SearchDevices(), 1);
    }
    m().SetRestartWait(RestartWait::Device);
    // Measured around Upgrade alone, because the limits in the table leave out the searches made
    // while setting up.
    const uint64_t started = f.clock->NowMs();
    Upgrade();
    const uint64_t spent = f.clock->NowMs() - started;
    EXPECT_EQ(f.frame->Boxes().back().text, c.lastBox);
    EXPECT_GE(spent, c.minMs);
    EXPECT_LE(spent, c.maxMs);
}

INSTANTIATE_TEST_SUITE_P(, UsbDeviceWait, ::testing::ValuesIn(DEVICE_WAITS), RowName());

}  // namespace
}  // namespace zelmor::test
