// Upgrading a controller behind the bridge: what the controller's flash holds
// afterwards, the messages on the way, stopping, and every failure with its ending.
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
using Bytes = std::vector<uint8_t>;

struct BridgeUpgradeTest : ::testing::Test {
    void SetUp() override { Build(); }

    void Build(sim::ControllerConfig controller = {}, sim::FaultConfig faults = {}) {
        f.bench->AddBridge(0, "sim/bridge", controller, faults);
        ASSERT_EQ(m().SearchDevices(), 2);
        bridge = f.bench->Devices()[0].primary;
        controllerModel = f.bench->Devices()[0].controller;
        LoadImage(0, Pattern(0x1234));
    }
    void LoadImage(uint32_t start, const std::vector<uint8_t>& data) {
        test::LoadImage(m(), start, data);
    }
    // Runs the procedure on this thread, as the upgrade worker would.
    void Upgrade() {
        {
            std::lock_guard lock(f.bench->Lock());
            bridge->received.clear();
        }
        f.Run(Procedure::BridgeUpgrade, 1);
    }
    size_t BlocksSent() const {
        return static_cast<size_t>(
            std::count_if(bridge->received.begin(), bridge->received.end(), [](const auto& r) {
                return r.bytes[1] == 0xA3 && r.bytes[2] == 0x21 && r.bytes[4] == 0xC3;
            }));
    }
    std::vector<std::vector<uint8_t>> Tail(size_t n) const {
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = bridge->received.size() - n; i < bridge->received.size(); ++i) {
            const auto& b = bridge->received[i].bytes;
            out.push_back({b.begin(), b.begin() + 6});
        }
        return out;
    }
    CTouchDeviceManager& m() { return f.Manager(); }

    BenchFixture f;
    sim::SimInterface* bridge = nullptr;
    sim::ControllerModel* controllerModel = nullptr;
};

TEST_F(BridgeUpgradeTest, FlashHoldsTheRangeRaisedToWholeBlocks) {
    Upgrade();
    EXPECT_EQ(BlocksSent(), 147u);
    EXPECT_EQ(m().m_dwHexEnd, 0x1254u);
    // Whole blocks: the last one holds image bytes 0x1240 to 0x125F.
    std::vector<uint8_t> expected = Pattern(0x1234);
    expected.resize(147 * 32, 0xFF);
    EXPECT_EQ(controllerModel->Flash(), expected);
    EXPECT_EQ(controllerModel->Mode(), 'Z');

    const auto lines = f.frame->LogLines();
    EXPECT_EQ(lines.front(), "Open Bridge device success");
    EXPECT_TRUE(Contains(lines, "Device is in Application mode"));
    EXPECT_TRUE(Contains(lines, "Change device to Bootloader success"));
    EXPECT_TRUE(Contains(lines, "Bootloader firmware version: 3.1.0.2"));
    EXPECT_TRUE(Contains(lines, "M2 Flash size is 32 KBytes"));
    EXPECT_TRUE(Contains(lines, "Upgrade firmware address from 0x0 to 0x1254"));
    EXPECT_TRUE(Contains(lines, "Upgrade firmware (Complete 100%)"));
    EXPECT_TRUE(Contains(lines, "Change device to Application success"));
    // 147 blocks at 20 ms and 9 lines at 50 ms: 3.39 s of data phase.
    EXPECT_TRUE(Contains(lines, "Spend 3 second(s)"));
    EXPECT_EQ(lines.back(), "Upgrade firmware success");

    const auto boxes = f.frame->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Upgrade firmware success");
    EXPECT_EQ(boxes[0].caption, "Upgrade Firmware");
    EXPECT_EQ(boxes[0].style, MB_OK | MB_ICONINFORMATION);
    EXPECT_EQ(f.frame->Count(platform::UWM_UPGRADE_DONE), 1);
    EXPECT_EQ(f.frame->Events().back().msg, platform::UWM_UPGRADE_DONE);
    EXPECT_EQ(m().m_bCancel.load(), 1);

    // Ending A then B: test mode off, back to the application, test mode off, control off.
    EXPECT_EQ(Tail(5), (std::vector<std::vector<uint8_t>>{{3, 0xA3, 2, 0, 0xF2, 0},
                                                          {3, 0xA3, 1, 0, 0xC4, 0},
                                                          {3, 0xA3, 1, 0, 0xC1, 0},
                                                          {3, 0xA3, 2, 0, 0xF2, 0},
                                                          {3, 0xF2, 0, 0, 0xF2, 0}}));
    EXPECT_FALSE(Received(*bridge, {3, CMD_ENGINEER_MODE, 0}));
}

TEST_F(BridgeUpgradeTest, PercentLinesComeBeforeEvery16thBlock) {
    Upgrade();
    std::vector<std::string> complete;
    for (const auto& line : f.frame->LogLines()) {
        if (line.rfind("Upgrade firmware (Complete", 0) == 0) complete.push_back(line);
    }
    ASSERT_EQ(complete.size(), 10u);  // blocks 16, 32, ... 144, then 100 %
    EXPECT_EQ(complete[0], "Upgrade firmware (Complete 10%)");  // block 16 at 0x1E0
    EXPECT_EQ(complete[8], "Upgrade firmware (Complete 97%)");  // block 144 at 0x11E0

    // The line for block 16 is sent before block 16 goes out.
    size_t blocks = 0;
    for (const auto& e : f.frame->Events()) {
        if (e.kind == FrameEvent::Posted && e.msg == platform::UWM_PROGRESS) ++blocks;
        if (e.text == "Upgrade firmware (Complete 10%)") break;
    }
    EXPECT_EQ(blocks, 15u);
    const auto progress = f.frame->Progress();
    ASSERT_EQ(progress.size(), 147u + 2u);
    EXPECT_EQ(progress[0], 0u);
    EXPECT_EQ(progress[146], 99u);
    EXPECT_EQ(progress[147], 100u);
    EXPECT_EQ(progress[148], 100u);
}

TEST_F(BridgeUpgradeTest, StartNotOnAMultipleOfFourPostsNoProgressUntil100) {
    LoadImage(0x102, Pattern(100));
    Upgrade();
    EXPECT_EQ(f.frame->Progress(), (std::vector<uintptr_t>{100, 100}));
    EXPECT_EQ(BlocksSent(), 5u);  // from 0x102 while below 0x186, raised from 0x166
}

TEST_F(BridgeUpgradeTest, EmptyRangeSendsNoBlockAndStillSucceeds) {
    LoadImage(0, {});
    m().m_dwHexStart = 0x40000;
    m().m_dwHexEnd = 0;
    Upgrade();
    EXPECT_EQ(BlocksSent(), 0u);
    EXPECT_TRUE(Contains(f.frame->LogLines(), "Upgrade firmware address from 0x40000 to 0x0"));
    EXPECT_EQ(f.frame->LogLines().back(), "Upgrade firmware success");
    EXPECT_EQ(controllerModel->Mode(), 'Z');
}

// An image that reaches past the flash the controller reported (the M2 family's as its
// flash size query answers, 32 KBytes for the F349) is refused before write enable:
// nothing is written and the ending brings the controller back.
struct FlashFitCase {
    const char* name;
    uint8_t bootloaderMajor;
    uint8_t flashSizeCode;
    uint32_t start;
    uint32_t bytes;
    const char* refusal;  // null: it fits and is written

    friend void PrintTo(const FlashFitCase& row, std::ostream* os) { *os << row.name; }
};

const FlashFitCase FLASH_FITS[] = {
    {"PastAnM2Flash", 3, 32, 0x10000, 0x100,
     "The image (0x10000 to 0x10100) does not fit the controller's flash of 32 KBytes"},
    {"OneBytePastTheF349s", 2, 64, 0x7F00, 0x101,
     "The image (0x7F00 to 0x8001) does not fit the controller's flash of 32 KBytes"},
    {"EndingAtTheFlashsEnd", 3, 64, 0xFF00, 0x100, nullptr},
};

struct BridgeFlashFit : ::testing::TestWithParam<FlashFitCase> {};

TEST_P(BridgeFlashFit, AnImagePastTheReportedFlashIsNotWritten) {
    const FlashFitCase& row = GetParam();
    BenchFixture f;
    sim::ControllerConfig controller;
    controller.bootloaderVersion[0] = row.bootloaderMajor;
    controller.flashSizeCode = row.flashSizeCode;
    sim::BenchDeviceInfo& bench = f.bench->AddBridge(0, "sim/bridge", controller);
    ASSERT_EQ(f.Manager().SearchDevices(), 2);
    LoadImage(f.Manager(), row.start, Pattern(row.bytes));
    f.Run(Procedure::BridgeUpgrade, 1);
    const auto outcome = static_cast<ProcedureOutcome>(f.frame->Events().back().wParam);
    EXPECT_EQ(bench.controller->Mode(), 'Z') << "back in its application";
    if (!row.refusal) {
        EXPECT_EQ(outcome, ProcedureOutcome::Succeeded);
        EXPECT_EQ(bench.controller->Flash().size(), row.bytes);
        return;
    }
    EXPECT_EQ(outcome, ProcedureOutcome::Failed);
    EXPECT_EQ(f.Manager().LastResult().failure, row.refusal);
    const auto boxes = f.frame->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, row.refusal);
    EXPECT_EQ(boxes[0].style, MB_OK | MB_ICONERROR);
    EXPECT_TRUE(Contains(f.frame->LogLines(), row.refusal));
    EXPECT_FALSE(Received(*bench.primary, {3, 0xA3, 0x21, 0, 0xC3})) << "no data block";
    EXPECT_TRUE(bench.controller->Flash().empty());
    EXPECT_EQ(f.Manager().m_dwHexEnd, row.start + row.bytes) << "the file's range, not raised";
}

INSTANTIATE_TEST_SUITE_P(, BridgeFlashFit, ::testing::ValuesIn(FLASH_FITS), RowName());

// The letter the controller answers with; anything but 'Z' means its bootloader.
struct BridgeUpgradeInBootloader : ::testing::TestWithParam<char> {};

TEST_P(BridgeUpgradeInBootloader, SkipsTheModeChange) {
    const char letter = GetParam();
    BenchFixture f;
    sim::ControllerConfig controller;
    controller.mode = letter;
    f.bench->AddBridge(0, "sim/bridge", controller);
    f.Manager().SearchDevices();
    // A letter other than 'Z' or 'U' is no device of its own; upgrade the bridge's
    // controller record as the search would have left it.
    f.Manager().m_Devices[1] = f.Manager().m_Devices[0];
    f.Manager().m_Devices[1].dwKind = DEVICE_I2C_BOOTLOADER;
    f.Manager().m_dwHexStart = 0;
    f.Manager().m_dwHexEnd = 64;
    f.Run(Procedure::BridgeUpgrade, 1);
    const auto lines = f.frame->LogLines();
    EXPECT_TRUE(Contains(lines, "Device is in Bootloader mode"));
    EXPECT_FALSE(Contains(lines, "Change device to Bootloader success"));
    EXPECT_FALSE(Received(*f.bench->Devices()[0].primary, {3, 0xA3, 1, 0, 0xC2}));
}

INSTANTIATE_TEST_SUITE_P(, BridgeUpgradeInBootloader, ::testing::Values('U', 'X'),
                         [](const auto& row) { return std::string("Mode") + row.param; });

TEST_F(BridgeUpgradeTest, StopFinishesTheBlockInFlightAndReturnsTheController) {
    UpgradePhase found = UpgradePhase::Idle;
    f.frame->OnLog([&](const std::string& line) {
        if (line == "Upgrade firmware (Complete 10%)") found = m().RequestStop();
    });
    Upgrade();
    EXPECT_EQ(BlocksSent(), 16u);
    EXPECT_EQ(found, UpgradePhase::Writing);
    EXPECT_FALSE(m().LastResult().partialImage) << "the controller is asked back";
    const auto boxes = f.frame->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Cancel firmware upgrade");
    EXPECT_EQ(boxes[0].style, MB_OK | MB_ICONERROR);
    EXPECT_EQ(f.frame->LogLines().back(), "Cancel firmware upgrade");
    EXPECT_EQ(controllerModel->Mode(), 'Z') << "asked back into its application";
    EXPECT_EQ(f.frame->Count(platform::UWM_UPGRADE_DONE), 1);
    EXPECT_EQ(Tail(1), (std::vector<std::vector<uint8_t>>{{3, 0xF2, 0, 0, 0xF2, 0}}));
}

// A stop before the data phase sends no write-enabled block: the ending brings the
// controller back into its application with its flash as it was, whether the stop came
// before or after the controller went into its bootloader.
TEST_F(BridgeUpgradeTest, AStopBeforeTheDataPhaseWritesNothing) {
    for (const char* when : {"Open Bridge device success", "Change device to Bootloader success"}) {
        SCOPED_TRACE(when);
        UpgradePhase found = UpgradePhase::Idle;
        f.frame->OnLog([&](const std::string& line) {
            if (line == when) found = m().RequestStop();
        });
        Upgrade();
        f.frame->OnLog(nullptr);
        EXPECT_EQ(BlocksSent(), 0u);
        EXPECT_EQ(found, UpgradePhase::Preparing);
        EXPECT_EQ(f.frame->LogLines().back(), "Cancel firmware upgrade");
        EXPECT_EQ(f.frame->Events().back().wParam,
                  static_cast<uintptr_t>(ProcedureOutcome::Stopped));
        EXPECT_EQ(controllerModel->Mode(), 'Z') << "asked back into its application";
        EXPECT_EQ(controllerModel->ReturnsAfterDownload(), 0);
    }
}

// The reports of the endings, their first five bytes.
const Bytes TEST_MODE_OFF = {3, 0xA3, 2, 0, 0xF2};
const Bytes WRITE_ENABLE = {3, 0xA3, 1, 0, 0xC4};
const Bytes TO_APPLICATION = {3, 0xA3, 1, 0, 0xC1};
const Bytes CONTROL_OFF = {3, 0xF2, 0, 0, 0xF2};

struct FailureCase {
    const char* name;
    const char* text;
    Bytes failPrefix;  // reports starting so fail to go out
    int skip = 0;
    int ignoreCommand = -1;
    bool modeNeverChanges = false;
    bool imageWritten = false;  // the whole image went out before the failure
    // The last reports sent. Ending B: back to the application, test mode off, test
    // mode control off; ending A (the data phase had begun) sends test mode off once
    // more before that. A mode change whose reports fail to go out sends nothing more.
    std::vector<Bytes> ending = {WRITE_ENABLE, TO_APPLICATION, TEST_MODE_OFF, CONTROL_OFF};

    friend void PrintTo(const FailureCase& row, std::ostream* os) { *os << row.name; }
};

const FailureCase BRIDGE_FAILURES[] = {
    {"EngineerMode", "Enable engineer mode failed", {3, 0xF1, 1}},
    {"TestModeControl", "Enable test mode control failed", {3, 0xF2, 1}},
    {"I2cConfigure", "Write I2C configure failed", {3, 0xA1, 1, 0x82, 9}},
    {"TestMode", "Enable test mode failed", {3, 0xA3, 2, 0, 0xF2, 1}},
    {"FlashSize", "Get flash size failed", {}, 0, CTRL_FLASH_SIZE},
    {"OperationMode", "Get operation mode failed", {}, 0, CTRL_OPERATION_MODE},
    {"BootloaderMode", "Change Bootloader mode failed", {}, 0, -1, true},
    {"BootloaderFirmware", "Get Bootloader firmware failed", {}, 0, CTRL_FIRMWARE_VERSION},
    // The second write-enable is the one before the data; the first began the mode change.
    {.name = "EnableWrite",
     .text = "Enable write failed",
     .failPrefix = WRITE_ENABLE,
     .skip = 1,
     .ending = {TEST_MODE_OFF, CONTROL_OFF}},
    {.name = "DataBlock",
     .text = "Upgrade firmware failed",
     .failPrefix = {3, 0xA3, 0x21, 0, 0xC3},
     .skip = 5,
     .ending = {TEST_MODE_OFF, WRITE_ENABLE, TO_APPLICATION, TEST_MODE_OFF, CONTROL_OFF}},
    {.name = "ApplicationMode",
     .text = "Change Application mode failed",
     .failPrefix = TO_APPLICATION,
     .imageWritten = true,
     .ending = {TEST_MODE_OFF, WRITE_ENABLE, TEST_MODE_OFF, CONTROL_OFF}},
};

struct BridgeUpgradeFailure : ::testing::TestWithParam<FailureCase> {};

TEST_P(BridgeUpgradeFailure, ShowsItsTextAndTakesItsEnding) {
    const FailureCase& c = GetParam();
    BenchFixture f;
    auto* bridge = f.bench->AddBridge(0, "sim/bridge", sim::ControllerConfig{}).primary;
    ASSERT_EQ(f.Manager().SearchDevices(), 2);
    {
        std::lock_guard lock(f.bench->Lock());
        bridge->received.clear();
        bridge->faults.failPrefix = c.failPrefix;
        bridge->faults.failPrefixSkip = c.skip;
        bridge->faults.ignoreCommand = c.ignoreCommand;
        f.bench->Devices()[0].controller->MutableConfig().modeNeverChanges = c.modeNeverChanges;
    }
    f.Manager().m_dwHexStart = 0;
    f.Manager().m_dwHexEnd = 0x400;
    f.Run(Procedure::BridgeUpgrade, 1);

    const auto boxes = f.frame->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].caption, "Upgrade Firmware");
    EXPECT_EQ(boxes[0].style, MB_OK | MB_ICONERROR);
    EXPECT_EQ(f.frame->LogLines().back(), c.text);
    EXPECT_EQ(f.frame->Count(platform::UWM_UPGRADE_DONE), 1);
    EXPECT_EQ(f.Manager().m_bCancel.load(), 1);
    EXPECT_EQ(f.Manager().LastResult().outcome, ProcedureOutcome::Failed);
    EXPECT_EQ(f.Manager().LastResult().imageWritten, c.imageWritten);

    std::vector<Bytes> tail;
    for (const auto& r : bridge->received)
        tail.push_back({r.bytes.begin(), r.bytes.begin() + 5});
    ASSERT_GE(tail.size(), c.ending.size());
    EXPECT_EQ(std::vector<Bytes>(tail.end() - static_cast<long>(c.ending.size()), tail.end()),
              c.ending);
}

INSTANTIATE_TEST_SUITE_P(, BridgeUpgradeFailure, ::testing::ValuesIn(BRIDGE_FAILURES), RowName());

TEST(BridgeUpgrade, ControllerThatCannotBeOpenedOnlyEnds) {
    BenchFixture f;
    auto* bridge = f.bench->AddBridge(0, "sim/bridge", sim::ControllerConfig{}).primary;
    ASSERT_EQ(f.Manager().SearchDevices(), 2);
    {
        std::lock_guard lock(f.bench->Lock());
        bridge->Leave();
        bridge->received.clear();
    }
    f.Run(Procedure::BridgeUpgrade, 1);
    EXPECT_EQ(f.frame->LogLines(), (std::vector<std::string>{"Open Bridge device failed"}));
    EXPECT_EQ(f.frame->Boxes().size(), 1u);
    EXPECT_EQ(f.frame->Events().back().msg, platform::UWM_UPGRADE_DONE);
    EXPECT_TRUE(bridge->received.empty());
}

}  // namespace
}  // namespace zelmor::test
