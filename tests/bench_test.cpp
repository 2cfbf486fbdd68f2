// The simulated bench itself: what a flashed controller reports afterwards, where each
// device is plugged in, and devices that arrive and leave on a schedule, with word of
// every change through the backend's hotplug capability.
#include <gtest/gtest.h>

#include <thread>

#include "support/bench_fixture.h"
#include "support/hex_files.h"

namespace zelmor::test {
namespace {

using Version = std::array<uint8_t, 4>;

// Checks the simulated bench from three sides: what the device manager reads from it, what its
// backend enumerates and what the controller models hold. BenchFixture supplies the virtual clock,
// the manager and the frame whose log tells how an upgrade ended. Tests plug in or schedule
// devices first, then move the clock by advancing it or by waiting for a change, and enumerate
// again after each step. The last test alone uses the real clock, with a second thread that pulls
// the plug.
std::vector<std::string> Paths(platform::HidBackend& backend) {
    std::vector<std::string> paths;
    const auto present = backend.Enumerate();
    for (const auto& iface : *present)
        paths.push_back(iface.path);
    return paths;
}

// What the bench holds of its devices' traffic: the reports sent to them and queued
// for reading, and the bytes of their controllers' flash.
struct Held {
    size_t received = 0;
    size_t queued = 0;
    size_t flash = 0;
};

Held HeldBy(sim::Bench& bench) {
    std::lock_guard lock(bench.Lock());
    Held held;
    for (const sim::BenchDeviceInfo& device : bench.Devices()) {
        std::vector<const sim::SimInterface*> interfaces{device.primary};
        if (device.usb) interfaces.push_back(device.usb->bootloader);
        for (const sim::SimInterface* iface : interfaces) {
            held.received += iface->received.size();
            held.queued += iface->input.size();
        }
        if (device.controller) held.flash += device.controller->Flash().size();
    }
    return held;
}

// One route to a controller: the record to upgrade, the manager's method for it and the version
// the controller reports while its flash holds none.
struct FlashCase {
    const char* name;
    int record;  // of the default bench's search
    void (CTouchDeviceManager::*upgrade)();
    Version configured;
};

struct FlashedVersion : ::testing::TestWithParam<FlashCase> {
    void SetUp() override {
        f.bench = sim::Bench::MakeDefault(f.clock, ToBenchProfile(f.profile));
        // A fatal failure in SetUp keeps the test body from running, so the body can index the
        // three records without checking again.
        ASSERT_EQ(m().SearchDevices(), 3);
        // Records and bench devices count differently: the bridge fills records 0 and 1 and the
        // USB unit record 2, so record 1 belongs to device 0 and record 2 to device 1.
        model = f.bench->Devices()[GetParam().record == 1 ? 0 : 1].controller;
    }
    // Clears the log first, so that the last line read afterwards comes from this run and not from
    // the download before it.
    void Upgrade() {
        f.frame->Clear();
        m().m_nUpgradeIndex = GetParam().record;
        (m().*GetParam().upgrade)();
    }
    // Searches anew, because a record holds the version read at the last search, not what the
    // controller would answer now.
    Version Reported() {
        EXPECT_EQ(m().SearchDevices(), 3);
        return m().m_Devices[GetParam().record].FirmwareVersion;
    }
    CTouchDeviceManager& m() { return f.Manager(); }

    BenchFixture f;
    // Not owned: it points into the bench held by f, so it has to be taken after SetUp has
    // replaced that bench.
    sim::ControllerModel* model = nullptr;
};

TEST_P(FlashedVersion, SampleShowsItsVersionAndAStoppedDownloadShowsNone) {
    EXPECT_EQ(Reported(), GetParam().configured);

    ASSERT_TRUE(m().ParseHexFile(ZELMOR_SAMPLE_HEX));
    ASSERT_EQ(m().m_dwHexEnd, 0x1000u);
    // A vector, so that it can be compared with the model's flash as a whole, length included.
    const std::vector<uint8_t> sample(m().m_pFirmwareImage, m().m_pFirmwareImage + 0x1000);
    m().m_bCancel = 0;
    Upgrade();
    ASSERT_EQ(f.frame->LogLines().back(), "Upgrade firmware success");
    EXPECT_EQ(model->Flash(), sample);
    EXPECT_EQ(Reported(), (Version{1, 0, 0, 5}));

    // Stopped after its first block, the next download leaves nothing of the sample:
    // the flash was erased when it began.
    LoadImage(m(), 0, Pattern(0x2000));
    m().m_bCancel = 0;
    // Has to be arranged before Upgrade, which returns only once the download has ended.
    StopInTheDataPhase(*f.frame, m());
    Upgrade();
    ASSERT_EQ(f.frame->LogLines().back(), "Cancel firmware upgrade");
    // One block is at most 64 bytes. Without the erase, the sample's 0x1000 bytes would still be
    // counted here.
    EXPECT_LE(model->Flash().size(), 64u);
    EXPECT_EQ(model->ApplicationVersion(), GetParam().configured);
}

INSTANTIATE_TEST_SUITE_P(
    Bench, FlashedVersion,
    ::testing::Values(
        FlashCase{"BehindTheBridge", 1, &CTouchDeviceManager::UpgradeThroughBridge, {1, 0, 0, 4}},
        FlashCase{
            "ThroughTheUsbBootloader", 2, &CTouchDeviceManager::UpgradeThroughUsb, {2, 0, 1, 7}}),
    [](const auto& row) { return std::string(row.param.name); });

// Four version bytes of 0xFF count as erased flash, not as version 255.255.255.255.
TEST(BenchFlash, ErasedVersionBytesLeaveTheConfiguredVersion) {
    sim::ControllerModel model(sim::ControllerConfig{});
    // Just long enough to take in the four version bytes at the offset.
    std::vector<uint8_t> image(sim::FLASH_VERSION_OFFSET + 4, 0xFF);
    model.Store(image);
    EXPECT_EQ(model.ApplicationVersion(), (Version{1, 0, 0, 4}));
    image[sim::FLASH_VERSION_OFFSET + 3] = 0x00;  // any byte written counts
    model.BeginDownload();
    model.Store(image);
    EXPECT_EQ(model.ApplicationVersion(), (Version{0xFF, 0xFF, 0xFF, 0x00}));
}

TEST(BenchPorts, EveryDeviceHasAPortOfItsOwnThatItsBootloaderKeeps) {
    BenchFixture f;
    f.bench->AddBridge(0, "sim/bridge", sim::ControllerConfig{});
    auto& usb = f.bench->AddUsbTouch(1, "sim/usb", 2, "sim/boot", {});
    sim::UsbUnitConfig inBootloader;
    // This unit is enumerated as sim/boot-b from the start, under the port its application would
    // have.
    inBootloader.startInBootloader = true;
    f.bench->AddUsbTouch(3, "sim/usb-b", 4, "sim/boot-b", {}, inBootloader);
    auto& hid = f.bench->AddHid(5, "sim/hid", {0x046D, 1}, {1, 6, 9, 2});
    f.bench->SetPort(hid, "");
    auto backend = f.bench->Backend();
    auto ports = [&] {
        std::vector<std::pair<std::string, std::string>> out;
        const auto present = backend->Enumerate();
        for (const auto& iface : *present)
            out.emplace_back(iface.path, iface.port);
        return out;
    };
    using Ports = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(
        ports(),
        (Ports{{"sim/bridge", "1-1"}, {"sim/usb", "1-2"}, {"sim/boot-b", "1-3"}, {"sim/hid", ""}}));

    // Restarted into its bootloader, the controller is still where it was plugged in.
    f.bench->SetPort(usb, "3-1.4");
    auto device = backend->Open("sim/usb", platform::HidShare::ShareRead);
    ASSERT_NE(device, nullptr);
    // Report ID 3 and the two key bytes, with zeros after them, send the application into its
    // bootloader.
    std::vector<uint8_t> entry(64, 0);
    entry[0] = 3;
    entry[1] = BOOTLOADER_ENTRY_KEY[0];
    entry[2] = BOOTLOADER_ENTRY_KEY[1];
    device->SetOutputReport(entry);
    // Exactly the restart time, so the bootloader has to be there at that moment.
    f.clock->Advance(usb.usb->config.restartMs);
    EXPECT_EQ(
        ports(),
        (Ports{
            {"sim/bridge", "1-1"}, {"sim/boot", "3-1.4"}, {"sim/boot-b", "1-3"}, {"sim/hid", ""}}));
}

TEST(BenchSchedule, DevicesArriveAndLeaveWithWordOfEachChange) {
    BenchFixture f;
    f.bench->AddHid(0, "sim/first", {0x046D, 1}, {1, 6, 9, 2});
    auto& later = f.bench->AddHid(1, "sim/later", {0x046D, 2}, {1, 6, 9, 2});
    // The device was added above as present; this takes it off the bus until 2000 ms.
    f.bench->ScheduleArrival(later, 2000);
    // 1-1 is the default port of the first device added.
    f.bench->ScheduleDeparture("1-1", 5000);
    auto backend = f.bench->Backend();
    platform::HidHotplug* hotplug = backend->Hotplug();
    ASSERT_NE(hotplug, nullptr);
    EXPECT_EQ(Paths(*backend), (std::vector<std::string>{"sim/first"}));

    // On the virtual clock a wait ends the moment the change is due.
    EXPECT_TRUE(hotplug->WaitForChange(10000));
    EXPECT_EQ(f.clock->NowMs(), 2000u);
    EXPECT_EQ(Paths(*backend), (std::vector<std::string>{"sim/first", "sim/later"}));
    EXPECT_TRUE(hotplug->WaitForChange(10000));
    EXPECT_EQ(f.clock->NowMs(), 5000u);
    EXPECT_EQ(Paths(*backend), (std::vector<std::string>{"sim/later"}));
    // Nothing more is due, so the wait uses up its 1000 ms and the clock goes from 5000 to 6000.
    EXPECT_FALSE(hotplug->WaitForChange(1000));
    EXPECT_EQ(f.clock->NowMs(), 6000u);

    // A device that leaves while it is open fails every transfer from then on.
    auto open = backend->Open("sim/later", platform::HidShare::ShareRead);
    ASSERT_NE(open, nullptr);
    f.bench->Unplug(f.bench->Devices()[1]);
    // With a time of 0 the wait only tells whether a change is already pending.
    EXPECT_TRUE(hotplug->WaitForChange(0));
    platform::HidAttributes attributes;
    EXPECT_FALSE(open->GetAttributes(attributes));
    EXPECT_TRUE(Paths(*backend).empty());
}

TEST(BenchSchedule, UnpluggedDuringARestartTheBootloaderNeverComes) {
    BenchFixture f;
    auto& usb = f.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", {});
    f.bench->ScheduleDeparture("1-1", 1000);
    auto backend = f.bench->Backend();
    std::vector<uint8_t> entry(64, 0);
    entry[0] = 3;
    entry[1] = BOOTLOADER_ENTRY_KEY[0];
    entry[2] = BOOTLOADER_ENTRY_KEY[1];
    // The handle is a temporary that closes at the end of this statement; the restart goes on
    // without it.
    backend->Open("sim/usb", platform::HidShare::ShareRead)->SetOutputReport(entry);
    EXPECT_TRUE(backend->Hotplug()->WaitForChange(0));  // the application left
    // Goes past both the departure at 1000 ms and the moment when the bootloader would have
    // appeared.
    f.clock->Advance(usb.usb->config.restartMs * 2);
    EXPECT_TRUE(Paths(*backend).empty());
    EXPECT_TRUE(usb.departed);
}

// A finished unit is taken off the bus the given time after it is back in application
// mode; a stopped USB download leaves the controller in its bootloader, on the bus.
TEST(BenchSchedule, UnitsLeaveAfterTheirUpgrade) {
    for (const bool usb : {false, true}) {
        for (const bool stop : {false, true}) {
            SCOPED_TRACE(std::string(usb ? "usb" : "bridge") + (stop ? " stopped" : ""));
            BenchFixture f;
            sim::BenchDeviceInfo& unit =
                usb ? f.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", {})
                    : f.bench->AddBridge(0, "sim/bridge", sim::ControllerConfig{});
            unit.unplugAfterUpgradeMs = 60000;
            CTouchDeviceManager& m = f.Manager();
            ASSERT_EQ(m.SearchDevices(), usb ? 1 : 2);
            LoadImage(m, 0, Pattern(0x400));
            m.m_nUpgradeIndex = usb ? 0 : 1;
            m.m_bCancel = 0;
            if (stop) StopInTheDataPhase(*f.frame, m);
            usb ? m.UpgradeThroughUsb() : m.UpgradeThroughBridge();
            ASSERT_EQ(f.frame->LogLines().back(),
                      stop ? "Cancel firmware upgrade" : "Upgrade firmware success");
            EXPECT_EQ(m.SearchDevices(), usb ? 1 : 2);  // still there right after
            EXPECT_GT(HeldBy(*f.bench).received, 0u);
            EXPECT_GT(HeldBy(*f.bench).flash, 0u);
            f.clock->Advance(60000);
            EXPECT_EQ(m.SearchDevices(), usb && stop ? 1 : 0);
            EXPECT_EQ(unit.departed, !(usb && stop));
            // A unit that has left holds nothing of its traffic, its flash included;
            // one still on the bus keeps all of it.
            const Held after = HeldBy(*f.bench);
            EXPECT_EQ(after.received == 0, unit.departed);
            EXPECT_EQ(after.flash == 0, unit.departed);
        }
    }
}

// Unit after unit on one port, each sent reports it leaves partly unread: the bench
// holds the traffic of the one on the bus only, however many have come and gone.
TEST(BenchSchedule, DepartedUnitsAreFreed) {
    BenchFixture f;
    constexpr int UNITS = 200;
    constexpr size_t REPORTS = 20;
    for (int i = 0; i < UNITS; ++i) {
        auto& unit = f.bench->AddBridge(0, "sim/bridge-" + std::to_string(i), std::nullopt);
        f.bench->SetPort(unit, "1-1");
        f.bench->ScheduleArrival(unit, 1000u * i + 1);
    }
    for (int i = 0; i < UNITS; ++i)
        f.bench->ScheduleDeparture("1-1", 1000u * i + 500);
    auto backend = f.bench->Backend();
    size_t most = 0;
    for (int i = 0; i < UNITS; ++i) {
        f.clock->Advance(1000u * i + 1 - f.clock->NowMs());
        auto device =
            backend->Open("sim/bridge-" + std::to_string(i), platform::HidShare::ShareRead);
        ASSERT_NE(device, nullptr) << i;
        std::vector<uint8_t> question(64, 0);
        question[0] = 3;
        question[1] = 0xA2;  // a configuration query, answered
        question[2] = 0x01;
        for (size_t r = 0; r < REPORTS; ++r)
            ASSERT_TRUE(device->SetOutputReport(question));
        const Held held = HeldBy(*f.bench);
        EXPECT_EQ(held.received, REPORTS) << i;
        most = std::max(most, held.received + held.queued);
        f.clock->Advance(500);
        ASSERT_TRUE(backend->Enumerate().has_value());  // the bench catches up with the clock
        EXPECT_EQ(HeldBy(*f.bench).received, 0u) << i;
    }
    EXPECT_LE(most, 2 * REPORTS);
    const Held end = HeldBy(*f.bench);
    EXPECT_EQ(end.received + end.queued + end.flash, 0u);
    EXPECT_TRUE(std::all_of(f.bench->Devices().begin(), f.bench->Devices().end(),
                            [](const sim::BenchDeviceInfo& d) { return d.departed; }));
}

TEST(BenchSchedule, OnTheRealClockAnUnplugWakesTheWait) {
    auto bench =
        std::make_shared<sim::Bench>(std::make_shared<platform::RealClock>(), sim::BenchProfile{});
    auto& hid = bench->AddHid(0, "sim/hid", {0x046D, 1}, {1, 6, 9, 2});
    auto backend = bench->Backend();
    std::thread unplug([&] {
        // Gives the wait time to begin, so that a sleeping wait is what gets woken.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bench->Unplug(hid);
    });
    // Long enough that only the unplug can end the wait within the test's time-out.
    EXPECT_TRUE(backend->Hotplug()->WaitForChange(600000));
    // The thread uses bench and hid by reference, so it must end before they go; destroying a
    // thread still joinable would also terminate the program.
    unplug.join();
    EXPECT_TRUE(Paths(*backend).empty());
}

}  // namespace
}  // namespace zelmor::test
