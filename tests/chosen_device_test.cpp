// An upgrade lands on the device that was chosen, with an image that was chosen: a
// reused path, the bridge itself and a file without data are refused before anything
// is written.
#include <gtest/gtest.h>

#include "support/bench_fixture.h"
#include "support/hex_files.h"
#include "support/run_cli.h"

namespace zelmor::test {
namespace {

using platform::MB_ICONERROR;
using platform::MB_OK;

// The default bench's layout: the bridge (1), its controller (2), a USB controller (3).
struct ChosenDeviceTest : ::testing::Test {
    void SetUp() override {
        f.bench->AddBridge(0, "sim/bridge", sim::ControllerConfig{});
        f.bench->AddUsbTouch(1, "sim/usb", 2, "sim/boot", {});
        ASSERT_EQ(f.Manager().SearchDevices(), 3);
        f.frame->Clear();
    }
    // Starts an upgrade as a front end does and waits for its end; false when the
    // starter refused.
    bool Upgrade(int index, const std::string& hex) {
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
        usb->attributes.productId = 2;
        usb->received.clear();
    }
    ASSERT_TRUE(Upgrade(2, TempFile("reused.hex", HexText(0, Pattern(0x100)))));
    EXPECT_EQ(f.frame->Boxes().back().text, "Open device failed");
    EXPECT_EQ(f.frame->Events().back().wParam, static_cast<uintptr_t>(ProcedureOutcome::Failed));
    std::lock_guard lock(f.bench->Lock());
    EXPECT_TRUE(usb->received.empty()) << "not even the entry key";
}

TEST_F(ChosenDeviceTest, TheBridgeItselfIsRefusedByTheStarter) {
    EXPECT_FALSE(Upgrade(0, TempFile("bridge.hex", HexText(0, Pattern(0x100)))));
    ASSERT_EQ(f.frame->Boxes().size(), 1u);
    EXPECT_EQ(f.frame->Boxes()[0].text, BRIDGE_NOT_UPGRADABLE);
    EXPECT_EQ(f.frame->Boxes()[0].style, MB_OK | MB_ICONERROR);
    EXPECT_EQ(f.frame->Count(platform::UWM_UPGRADE_DONE), 0) << "no worker started";
}

TEST_F(ChosenDeviceTest, AFileThatFillsNoByteIsRefusedByTheStarter) {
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
    waiting.startInBootloader = true;
    sim::BenchDeviceInfo& other =
        f.bench->AddUsbTouch(0, "sim/usb-a", 1, "sim/boot-a", {}, waiting);
    sim::BenchDeviceInfo& chosen = f.bench->AddUsbTouch(2, "sim/usb-b", 3, "sim/boot-b", {});
    ASSERT_EQ(f.Manager().SearchDevices(), 2);
    ASSERT_EQ(f.Manager().m_Devices[0].dwKind, DEVICE_USB_BOOTLOADER) << "the other one, first";
    ASSERT_EQ(f.Manager().m_Devices[1].dwKind, DEVICE_USB_TOUCH);
    const std::vector<uint8_t> image = Pattern(0x100);
    LoadImage(f.Manager(), 0, image);
    f.Run(Procedure::Upgrade, 1);
    EXPECT_EQ(f.frame->Boxes().back().text, "Upgrade firmware success");
    std::lock_guard lock(f.bench->Lock());
    EXPECT_EQ(chosen.usb->downloads, 1);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), chosen.usb->bootFlash.begin()));
    EXPECT_EQ(other.usb->downloads, 0);
    EXPECT_TRUE(other.usb->bootloader->received.empty()) << "the other bootloader got nothing";
}

}  // namespace
}  // namespace zelmor::test
