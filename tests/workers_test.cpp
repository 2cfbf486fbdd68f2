// The starters and their worker threads: one completion message per started worker,
// starters that fail start nothing, and teardown while a worker runs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/bench_fixture.h"
#include "support/hex_files.h"
#include "support/run_cli.h"

namespace zelmor::test {
namespace {

using platform::UWM_CALIBRATE_DONE;
using platform::UWM_SEARCH_DONE;
using platform::UWM_UPGRADE_DONE;

struct WorkersTest : ::testing::Test {
    void SetUp() override {
        f.bench = sim::Bench::MakeDefault(f.clock, ToBenchProfile(f.profile));
        hexPath = TempFile("workers.hex", HexText(0, Pattern(0x200)));
    }
    CTouchDeviceManager& m() { return f.Manager(); }
    // Runs a search to its end and returns its count.
    int Search() {
        // The count is taken before the start because the worker may post before StartSearch
        // returns, and messages of earlier runs stay recorded. With one search already done, the
        // wait below is for the second message.
        const int before = f.frame->Count(UWM_SEARCH_DONE);
        EXPECT_TRUE(m().StartSearch(f.frame));
        EXPECT_TRUE(f.frame->WaitFor(UWM_SEARCH_DONE, before + 1));
        // Reads the device count from the newest event, which works only while the completion
        // message is the last thing a worker sends.
        return static_cast<int>(f.frame->Events().back().wParam);
    }
    // Returns false when the starter refuses. True means only that a worker ran to its completion
    // message, not that the firmware was written: with the bridge gone the result is still true,
    // so callers check the log or the device error as well.
    bool Upgrade(int index) {
        const int before = f.frame->Count(UWM_UPGRADE_DONE);
        if (!m().StartUpgrade(f.frame, index, hexPath)) return false;
        EXPECT_TRUE(f.frame->WaitFor(UWM_UPGRADE_DONE, before + 1));
        return true;
    }

    BenchFixture f;
    std::string hexPath;
};

TEST_F(WorkersTest, EveryStartedWorkerPostsOneCompletionAsItsLastMessage) {
    EXPECT_EQ(Search(), 3);
    EXPECT_EQ(f.frame->Count(UWM_SEARCH_DONE), 1);
    // The running state must already be down when the completion message can be seen, or a start
    // made in answer to that message could be refused.
    EXPECT_FALSE(m().IsWorkerRunning());

    ASSERT_TRUE(Upgrade(1));
    EXPECT_EQ(f.frame->LogLines().back(), "Upgrade firmware success");
    EXPECT_EQ(f.frame->Events().back().msg, UWM_UPGRADE_DONE);

    const int before = f.frame->Count(UWM_CALIBRATE_DONE);
    ASSERT_TRUE(m().StartCalibrate(f.frame, 2));
    ASSERT_TRUE(f.frame->WaitFor(UWM_CALIBRATE_DONE, before + 1));
    EXPECT_EQ(f.frame->LogLines().back(), "Calibrate touch device success");

    // A worker whose device is gone still ends with its message.
    {
        std::lock_guard lock(f.bench->Lock());
        f.bench->Devices()[0].primary->Leave();
    }
    ASSERT_TRUE(Upgrade(1));
    EXPECT_EQ(f.frame->LogLines().back(), "Open Bridge device failed");
    EXPECT_EQ(f.frame->Count(UWM_UPGRADE_DONE), 2);
    // Entry 0 and entry 1 both depend on the first device's primary interface, so its departure
    // leaves 3 - 2 = 1 entry.
    EXPECT_EQ(Search(), 1);
    EXPECT_EQ(f.frame->Count(UWM_SEARCH_DONE), 2);
}

TEST_F(WorkersTest, AFailedHidCallsReasonLastsUntilTheNextWorkerStarts) {
    ASSERT_EQ(Search(), 3);
    EXPECT_EQ(m().LastDeviceError(), "");
    sim::SimInterface* bridge = f.bench->Devices()[0].primary;
    {
        std::lock_guard lock(f.bench->Lock());
        bridge->faults.failOutput = true;
    }
    ASSERT_TRUE(Upgrade(1));
    // The reason is read after the worker has ended, so it has to outlive the thread that met the
    // failure.
    EXPECT_EQ(m().LastDeviceError(), "SetOutputReport: Broken pipe");
    {
        std::lock_guard lock(f.bench->Lock());
        // The fault is lifted before the search, so an empty error afterwards shows that the new
        // start cleared the old reason.
        bridge->faults.failOutput = false;
    }
    EXPECT_EQ(Search(), 3);
    EXPECT_EQ(m().LastDeviceError(), "");
}

TEST_F(WorkersTest, UpgradeStarterChecksTheFileBeforeAnyThread) {
    ASSERT_EQ(Search(), 3);
    // One record with 2 data bytes, 60 and 61, at address 0x0100. Its bytes add up to 02 + 01 + 00
    // + 00 + 60 + 61 = 0xC4, so the checksum has to be 0x100 - 0xC4 = 0x3C, while the record ends
    // in 3D.
    const std::string bad = TempFile("bad.hex", ":0201000060613D\r\n");
    f.frame->Clear();
    // Set by hand so that a starter which resets the flag before it has accepted the file is
    // caught: the value would then be 0 after the refusal.
    m().m_bCancel = 1;
    EXPECT_FALSE(m().StartUpgrade(f.frame, 1, bad));
    EXPECT_FALSE(m().IsWorkerRunning());
    EXPECT_EQ(m().m_bCancel.load(), 1) << "the stop flag keeps its value";
    EXPECT_EQ(f.frame->Boxes().size(), 1u);
    EXPECT_EQ(f.frame->Count(UWM_UPGRADE_DONE), 0);
    EXPECT_EQ(f.frame->LogLines().back(),
              "Checksum failed\nAt address 0x100, the checksum should be 0x3C (0x3D)");
    EXPECT_TRUE(Upgrade(1)) << "a refused start leaves nothing behind";
}

TEST_F(WorkersTest, StartersWithoutAFrameShowAnOwnerlessBoxOnly) {
    EXPECT_FALSE(m().StartSearch(nullptr));
    // No search has run, so there is no entry 0 yet. The expected text shows that the frame is
    // checked ahead of the index and the file.
    EXPECT_FALSE(m().StartUpgrade(nullptr, 0, hexPath));
    EXPECT_FALSE(m().StartCalibrate(nullptr, 0));
    ASSERT_EQ(f.desktop->boxes.size(), 3u);
    const char* captions[] = {"Search Device", "Upgrade Firmware", "Calibrate Device"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.desktop->boxes[i].text, "Invalid MainFrame handle");
        EXPECT_EQ(f.desktop->boxes[i].caption, captions[i]);
        EXPECT_EQ(f.desktop->boxes[i].style, platform::MB_OK | platform::MB_ICONERROR);
    }
    EXPECT_TRUE(f.frame->Events().empty());
}

TEST_F(WorkersTest, StopAfterAnUpgradeEndedDoesNotTouchTheNextOne) {
    ASSERT_EQ(Search(), 3);
    ASSERT_TRUE(Upgrade(1));
    // No worker runs at this point, so the request has nothing to stop. A start must drop such a
    // leftover request, or the search or the upgrade below would end early.
    m().RequestStop();
    ASSERT_EQ(Search(), 3);
    ASSERT_TRUE(Upgrade(1));
    EXPECT_EQ(f.frame->LogLines().back(), "Upgrade firmware success");
}

TEST_F(WorkersTest, SecondWorkerIsRefusedWhileOneRuns) {
    ASSERT_EQ(Search(), 3);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> inBox;
    // Holds the calibration inside its message box: the handler reports that the box is open, then
    // blocks the worker until the test sets release.
    f.frame->OnBox([&](const FrameEvent&) {
        inBox.set_value();
        released.wait();
    });
    ASSERT_TRUE(m().StartCalibrate(f.frame, 2));
    inBox.get_future().wait();  // the worker waits for its box to be closed
    // The handler has to go before the refused starters open their own boxes. Run again, it would
    // set inBox a second time, which throws, or block this thread on a release that comes only
    // further down.
    f.frame->OnBox(nullptr);
    EXPECT_FALSE(m().StartSearch(f.frame));
    EXPECT_FALSE(m().StartUpgrade(f.frame, 1, hexPath));
    const auto boxes = f.frame->Boxes();
    // Both refused starters add a box, so the last one belongs to the upgrade, as its caption
    // shows.
    EXPECT_EQ(boxes.back().text, "Another device operation is still running");
    EXPECT_EQ(boxes.back().caption, "Upgrade Firmware");
    release.set_value();
    ASSERT_TRUE(f.frame->WaitFor(UWM_CALIBRATE_DONE));
    EXPECT_EQ(Search(), 3);
}

// Reports the bench's device `device` has received so far.
size_t ReceivedBy(sim::Bench& bench, size_t device) {
    std::lock_guard lock(bench.Lock());
    return bench.Devices()[device].primary->received.size();
}

// The default bench on the real clock, searched, with a frame that tells when a log
// line has come; teardown is then tested while the procedure runs.
struct RealClockBench {
    RealClockBench() {
        manager->SetMainFrame(frame);
        // Searches on the calling thread without a worker, so the entries exist before a test
        // calls a starter and no completion message is involved.
        EXPECT_EQ(manager->SearchDevices(), 3);
    }
    // The future of `line`'s arrival.
    std::future<void> WhenLogged(const std::string& line) {
        // Install this before the worker starts, or the line may pass unseen. It serves one line
        // per bench: a promise gives out its future once, and a second arrival of the same line
        // would set it twice and throw.
        frame->OnLog([this, line](const std::string& logged) {
            if (logged == line) logged_.set_value();
        });
        return logged_.get_future();
    }
    // After teardown: waits for the worker's end; how many reports the bridge had when
    // teardown returned.
    size_t WaitForWorker() {
        // Counted before the polling starts, so that a report sent between teardown's return and
        // the worker's end shows up as a difference in the caller's comparison.
        const size_t sent = ReceivedBy(*bench, 0);
        // Polls up to 2000 times with a 1 ms sleep, so for at least two seconds, and then returns
        // even if the worker still runs. Callers must check IsWorkerRunning themselves.
        for (int i = 0; i < 2000 && manager->IsWorkerRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return sent;
    }

    std::shared_ptr<platform::RealClock> clock = std::make_shared<platform::RealClock>();
    std::shared_ptr<sim::Bench> bench = sim::Bench::MakeDefault(clock, {});
    std::shared_ptr<RecordingFrame> frame = std::make_shared<RecordingFrame>();
    // Declared after clock and bench because members are initialized in declaration order and this
    // initializer uses both.
    std::shared_ptr<CTouchDeviceManager> manager =
        CTouchDeviceManager::Create({bench->Backend(), clock, nullptr, {}});
    std::promise<void> logged_;
};

TEST(WorkersTeardown, StopsARunningUpgradeAndWaitsForIt) {
    // On the real clock the data phase takes seconds; teardown must end it at once.
    RealClockBench b;
    auto& clock = b.clock;
    auto& bench = b.bench;
    auto& frame = b.frame;
    auto& manager = b.manager;
    std::future<void> dataPhase = b.WhenLogged("Start to upgrade firmware...");
    // At 0x4000 bytes the image is 32 times the fixture's 0x200, which leaves plenty of the data
    // phase to interrupt.
    const std::string path = TempFile("teardown.hex", HexText(0, Pattern(0x4000)));
    ASSERT_TRUE(manager->StartUpgrade(frame, 1, path));
    dataPhase.wait();
    const auto start = std::chrono::steady_clock::now();
    manager->Teardown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    const size_t sentByTeardown = b.WaitForWorker();
    EXPECT_FALSE(manager->IsWorkerRunning()) << "woken, the worker ends at once";
    EXPECT_EQ(ReceivedBy(*bench, 0), sentByTeardown) << "nothing is sent after teardown's wait";
    EXPECT_EQ(frame->LogLines().back(), "Cancel firmware upgrade");
    EXPECT_FALSE(manager->StartSearch(frame)) << "nothing starts after teardown";

    // Stopped mid-download, the controller may still be in its bootloader; the next
    // session finds it either way and a new upgrade brings it back.
    EXPECT_FALSE(bench->Devices()[0].controller->TestMode());
    // The old handler would set its promise again if the next upgrade logged the same starting
    // line, and that throws.
    frame->OnLog(nullptr);
    // A manager that was torn down starts nothing more, so the next session needs a new one on the
    // same bench.
    auto next = CTouchDeviceManager::Create({bench->Backend(), clock, nullptr, {}});
    next->SetMainFrame(frame);
    ASSERT_EQ(next->SearchDevices(), 3);
    const uint32_t kind = next->m_Devices[1].dwKind;
    EXPECT_TRUE(kind == DEVICE_I2C_TOUCH || kind == DEVICE_I2C_BOOTLOADER) << kind;
    // The procedure is run directly below, without StartUpgrade and its file check, so the file
    // has to be checked here first.
    ASSERT_TRUE(next->CheckHexFile(TempFile("small.hex", HexText(0, Pattern(0x40)))));
    RunProcedure(*next, *frame, Procedure::BridgeUpgrade, 1);
    EXPECT_EQ(frame->LogLines().back(), "Upgrade firmware success");
    EXPECT_EQ(bench->Devices()[0].controller->Mode(), 'Z');
}

TEST(WorkersTeardown, ACalibrationSendsNothingAfterTheQuit) {
    // On the real clock the countdown takes seconds; the quit comes at its first line.
    RealClockBench b;
    // The whole line is compared, so lines with another number of seconds do not set the promise
    // again.
    std::future<void> countdown = b.WhenLogged("Remain 5 second(s)");
    ASSERT_TRUE(b.manager->StartCalibrate(b.frame, 1));
    countdown.wait();
    b.manager->Teardown();
    const size_t sentByTeardown = b.WaitForWorker();
    sim::Bench* bench = b.bench.get();
    EXPECT_FALSE(b.manager->IsWorkerRunning());
    EXPECT_EQ(ReceivedBy(*bench, 0), sentByTeardown);
    std::lock_guard lock(bench->Lock());
    // Looks through everything the bridge received, including the reports of the first search, not
    // just those after the teardown.
    for (const sim::ReceivedReport& report : bench->Devices()[0].primary->received)
        EXPECT_NE(report.bytes[1], 0xCC) << "no calibrate command after the user quit";
}

TEST(WorkersTeardown, WorkerStuckInTheFrameKeepsTheManagerAliveUntilItEnds) {
    auto clock = std::make_shared<platform::VirtualClock>();
    auto bench = sim::Bench::MakeDefault(clock, {});
    auto frame = std::make_shared<RecordingFrame>();
    auto manager = CTouchDeviceManager::Create({bench->Backend(), clock, nullptr, {}});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> stuck;
    // The worker holds a future of its own: it may still be returning from the wait when
    // the test's objects are gone.
    frame->OnLog([&stuck, released](const std::string& line) {
        // This line is logged ahead of the completion message, so the message is still to come
        // when teardown gives up waiting. That makes the zero count at the end meaningful.
        if (line == "Search touch device completed") {
            stuck.set_value();
            released.wait();
        }
    });
    ASSERT_TRUE(manager->StartSearch(frame));
    stuck.get_future().wait();
    manager->Teardown();  // gives up after its wait; the worker goes on alone
    std::weak_ptr<CTouchDeviceManager> watch = manager;
    manager.reset();
    EXPECT_FALSE(watch.expired()) << "the worker still holds the manager";
    release.set_value();
    // The manager goes away when the worker drops the last reference, at a moment the test cannot
    // know, so it polls within a limit.
    for (int i = 0; i < 2000 && !watch.expired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(frame->Count(UWM_SEARCH_DONE), 0) << "nothing reaches a frame after teardown";
}

}  // namespace
}  // namespace zelmor::test

namespace zelmor::test {
namespace {

TEST(WorkersWithoutBuffers, NothingStartsWithoutTheBuffers) {
    BenchFixture f;
    f.bench = sim::Bench::MakeDefault(f.clock, ToBenchProfile(f.profile));
    // The last argument stands in for the allocator and fails only for the firmware image's size.
    // One missing buffer must be enough to make HasBuffers false and block the starters, even
    // those for searching and calibrating.
    auto manager = CTouchDeviceManager::Create({f.bench->Backend(), f.clock, f.desktop, f.profile,
                                                [](size_t bytes) -> std::unique_ptr<uint8_t[]> {
                                                    return bytes == FIRMWARE_IMAGE_SIZE
                                                               ? nullptr
                                                               : std::make_unique<uint8_t[]>(bytes);
                                                }});
    EXPECT_FALSE(manager->HasBuffers());
    EXPECT_EQ(manager->m_pFirmwareImage, nullptr);
    EXPECT_FALSE(manager->StartSearch(f.frame));
    EXPECT_FALSE(manager->StartCalibrate(f.frame, 0));
    const auto boxes = f.frame->Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Not enough memory");
    EXPECT_EQ(boxes[0].caption, "Search Device");
    EXPECT_EQ(f.frame->Count(platform::UWM_SEARCH_DONE), 0);
}

}  // namespace
}  // namespace zelmor::test
