// Every report of a whole upgrade or calibration, in turn, meets a device that
// vanishes, answers garbage or does not answer. Each run must end with exactly one
// completion message and a known outcome, and once the device is back, a new search
// must find the controller and a new upgrade must leave the image in its flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "support/bench_fixture.h"
#include "support/hex_files.h"

namespace zelmor::test {
namespace {

// The soak test casts a random number from 0 to 2 to this type, so the values must stay contiguous
// from zero, and a new fault needs that range widened.
enum class Fault { Vanish, Garbage, Silence };
const char* Name(Fault fault) {
    return fault == Fault::Vanish ? "vanish" : fault == Fault::Garbage ? "garbage" : "silence";
}

// Clears the received list so that k counts from the start of the procedure and not from the
// search before it. The two knobs not chosen are set to -1, which means off; with k = -1 nothing
// fires at all. The caller holds the bench lock.
void Arm(sim::SimInterface& iface, Fault fault, int k) {
    iface.received.clear();
    iface.faults.unplugAfterReports = fault == Fault::Vanish ? k : -1;
    iface.faults.garbleReport = fault == Fault::Garbage ? k : -1;
    iface.faults.dropReport = fault == Fault::Silence ? k : -1;
}

// Takes the bench lock itself, and lets it go before the replug. The faults are cleared first so
// that the device does not come back with its unplug count still armed.
void Disarm(sim::Bench& bench, sim::SimInterface& iface) {
    {
        std::lock_guard lock(bench.Lock());
        iface.faults = {};
    }
    if (iface.unplugged) bench.Replug(&iface);
}

// The full list of box texts a bridge upgrade may end with, compared exactly. A new or reworded
// message in the procedure has to be entered here, or the matrix fails.
const std::set<std::string> BRIDGE_OUTCOMES = {
    "Upgrade firmware success",
    "Open Bridge device failed",
    "Enable engineer mode failed",
    "Enable test mode control failed",
    "Write I2C configure failed",
    "Enable test mode failed",
    "Get flash size failed",
    "Get operation mode failed",
    "Change Bootloader mode failed",
    "Get Bootloader firmware failed",
    "Enable write failed",
    "Upgrade firmware failed",
    "Change Application mode failed",
};

const std::set<std::string> USB_OUTCOMES = {
    "Upgrade firmware success",      "Open device failed",     "No Bootloader device",
    "Open Bootloader device failed", "Write signature failed", "Upgrade firmware failed",
};

const std::set<std::string> CALIBRATION_OUTCOMES = {
    "Calibrate touch device success", "Open device failed",
    "Setting Test Mode failed",       "Read data failed",
    "Calibrate touch device failed",
};

// 512 bytes are sixteen blocks of 32 for the bridge and eight of 64 for USB, which the report
// counts below rely on.
constexpr uint32_t IMAGE_BYTES = 0x200;

void LoadImage(CTouchDeviceManager& m) {
    // The qualified name is needed: inside the unnamed namespace this one-argument overload hides
    // the three-argument helper.
    test::LoadImage(m, 0, Pattern(IMAGE_BYTES));
}

// The outcome of one procedure run: its last box, and that it ended exactly once.
std::string Outcome(const RecordingFrame& frame, uint32_t doneMsg) {
    EXPECT_EQ(frame.Count(doneMsg), 1);
    // The completion message must also be the last event, so nothing is posted once the procedure
    // has declared itself done.
    EXPECT_EQ(frame.Events().back().msg, doneMsg);
    const auto boxes = frame.Boxes();
    EXPECT_EQ(boxes.size(), 1u);
    // The EXPECT above does not stop the function, hence the guard. An empty text is in none of
    // the outcome sets, so the caller's check fails as well.
    return boxes.empty() ? std::string() : boxes.back().text;
}

void ExpectFlashHoldsTheImage(const std::vector<uint8_t>& flash, uint32_t block) {
    auto expected = Pattern(IMAGE_BYTES);
    // Rounds up to whole blocks and fills the rest with 0xFF: 513 bytes in blocks of 64 would give
    // 576. The 512 used here are already a multiple of both block sizes. The comparison covers the
    // length too, so extra flash contents fail.
    expected.resize((IMAGE_BYTES + block - 1) / block * block, 0xFF);
    EXPECT_EQ(flash, expected);
}

struct Tally {
    int runs = 0;
    // Counts runs whose later recovery upgrade succeeded; the run that met the fault may itself
    // have failed.
    int survived = 0;
};

void Print(const char* what, const Tally& tally) {
    std::printf("%s: unplug_points_survived: %d of %d\n", what, tally.survived, tally.runs);
}

// One bridge upgrade with `fault` at report k; then a recovery upgrade.
bool BridgeRun(Fault fault, int k, size_t* reports = nullptr) {
    BenchFixture f;
    auto& info = f.bench->AddBridge(0, "sim/bridge", sim::ControllerConfig{});
    // The bridge is entry 0 and the controller behind it entry 1, which is why the upgrades run on
    // index 1.
    EXPECT_EQ(f.Manager().SearchDevices(), 2);
    LoadImage(f.Manager());
    {
        std::lock_guard lock(f.bench->Lock());
        Arm(*info.primary, fault, k);
    }
    f.Run(Procedure::BridgeUpgrade, 1);
    // Read before the next search, whose own reports would be added to the count.
    if (reports) *reports = info.primary->received.size();
    const std::string outcome = Outcome(*f.frame, platform::UWM_UPGRADE_DONE);
    EXPECT_TRUE(BRIDGE_OUTCOMES.count(outcome)) << outcome;
    // A success is never accepted with the wrong flash.
    if (outcome == "Upgrade firmware success")
        ExpectFlashHoldsTheImage(info.controller->Flash(), 32);

    Disarm(*f.bench, *info.primary);
    if (f.Manager().SearchDevices() != 2) return false;
    const uint32_t kind = f.Manager().m_Devices[1].dwKind;
    // An interrupted upgrade may leave the controller in its bootloader. Either kind is a valid
    // start for the recovery.
    EXPECT_TRUE(kind == DEVICE_I2C_TOUCH || kind == DEVICE_I2C_BOOTLOADER);
    LoadImage(f.Manager());
    f.Run(Procedure::BridgeUpgrade, 1);
    const bool recovered = f.frame->LogLines().back() == "Upgrade firmware success";
    ExpectFlashHoldsTheImage(info.controller->Flash(), 32);
    // Recovery has to bring the controller back out of its bootloader, where it would report 'U'.
    EXPECT_EQ(info.controller->Mode(), 'Z');
    return recovered;
}

TEST(FaultMatrix, BridgeUpgradeSurvivesAFaultAtEveryReport) {
    size_t reports = 0;
    ASSERT_TRUE(BridgeRun(Fault::Silence, -1, &reports));  // no fault: learn the length
    // The data alone takes 512 / 32 = 16 reports, so a whole upgrade with its commands must take
    // more. This catches a clean run that ended early and would leave the loop with too few fault
    // points.
    ASSERT_GT(reports, 16u);
    for (Fault fault : {Fault::Vanish, Fault::Garbage, Fault::Silence}) {
        Tally tally;
        for (int k = 0; k < static_cast<int>(reports); ++k) {
            SCOPED_TRACE(std::string(Name(fault)) + " at report " + std::to_string(k));
            ++tally.runs;
            if (BridgeRun(fault, k)) ++tally.survived;
        }
        Print((std::string("bridge upgrade, ") + Name(fault)).c_str(), tally);
        EXPECT_EQ(tally.survived, tally.runs);
    }
}

// One USB upgrade with `fault` at report k of the application or the bootloader.
bool UsbRun(Fault fault, bool onBootloader, int k, size_t* reports = nullptr) {
    BenchFixture f;
    auto& info = f.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", {});
    EXPECT_EQ(f.Manager().SearchDevices(), 1);
    LoadImage(f.Manager());
    // The application and the bootloader are separate interfaces with their own report counts, so
    // a fault is armed on one of them and k counts that one's reports only.
    sim::SimInterface& target = onBootloader ? *info.usb->bootloader : *info.usb->application;
    {
        std::lock_guard lock(f.bench->Lock());
        Arm(target, fault, k);
    }
    f.Run(Procedure::UsbUpgrade, 0);
    if (reports) *reports = target.received.size();
    const std::string outcome = Outcome(*f.frame, platform::UWM_UPGRADE_DONE);
    EXPECT_TRUE(USB_OUTCOMES.count(outcome)) << outcome;
    if (outcome == "Upgrade firmware success") ExpectFlashHoldsTheImage(info.usb->bootFlash, 64);

    // Whatever the controller is now, application or bootloader, it is found again.
    Disarm(*f.bench, target);
    // Gives a controller that is still restarting time to come back before the search. It is bench
    // time, so the test does not wait.
    f.clock->Advance(60000);
    if (f.Manager().SearchDevices() != 1) return false;
    const uint32_t kind = f.Manager().m_Devices[0].dwKind;
    EXPECT_TRUE(kind == DEVICE_USB_TOUCH || kind == DEVICE_USB_BOOTLOADER) << kind;
    LoadImage(f.Manager());
    f.Run(Procedure::UsbUpgrade, 0);
    const bool recovered = f.frame->LogLines().back() == "Upgrade firmware success";
    ExpectFlashHoldsTheImage(info.usb->bootFlash, 64);
    return recovered;
}

TEST(FaultMatrix, UsbUpgradeSurvivesAFaultAtEveryReport) {
    size_t appReports = 0, bootReports = 0;
    ASSERT_TRUE(UsbRun(Fault::Silence, false, -1, &appReports));
    ASSERT_TRUE(UsbRun(Fault::Silence, true, -1, &bootReports));
    ASSERT_EQ(appReports, 1u);  // the entry key
    // 1 + 512 / 64 + 1 = 10 bootloader reports. With the single application report, each fault is
    // tried at 11 points.
    ASSERT_EQ(bootReports, 1u + IMAGE_BYTES / 64 + 1u);
    for (Fault fault : {Fault::Vanish, Fault::Garbage, Fault::Silence}) {
        Tally tally;
        for (bool onBootloader : {false, true}) {
            const int reports = static_cast<int>(onBootloader ? bootReports : appReports);
            for (int k = 0; k < reports; ++k) {
                SCOPED_TRACE(std::string(Name(fault)) + (onBootloader ? " bootloader" : " app") +
                             " report " + std::to_string(k));
                ++tally.runs;
                if (UsbRun(fault, onBootloader, k)) ++tally.survived;
            }
        }
        Print((std::string("USB upgrade, ") + Name(fault)).c_str(), tally);
        EXPECT_EQ(tally.survived, tally.runs);
    }
}

// One calibration with `fault` at report k; test mode control ends off whenever the
// device is still there to hear it.
bool CalibrationRun(Fault fault, int k, size_t* reports = nullptr) {
    BenchFixture f;
    auto& info = f.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", {});
    EXPECT_EQ(f.Manager().SearchDevices(), 1);
    {
        std::lock_guard lock(f.bench->Lock());
        Arm(*info.primary, fault, k);
    }
    f.Run(Procedure::Calibration, 0);
    if (reports) *reports = info.primary->received.size();
    const std::string outcome = Outcome(*f.frame, platform::UWM_CALIBRATE_DONE);
    EXPECT_TRUE(CALIBRATION_OUTCOMES.count(outcome)) << outcome;
    // A device that has vanished cannot be told to leave test mode control, so its flag is checked
    // only while it is present.
    if (info.primary->present) {
        EXPECT_FALSE(info.primary->testModeControl);
    }

    Disarm(*f.bench, *info.primary);
    if (f.Manager().SearchDevices() != 1) return false;
    f.Run(Procedure::Calibration, 0);
    return f.frame->LogLines().back() == "Calibrate touch device success";
}

TEST(FaultMatrix, CalibrationSurvivesAFaultAtEveryReport) {
    size_t reports = 0;
    ASSERT_TRUE(CalibrationRun(Fault::Silence, -1, &reports));
    for (Fault fault : {Fault::Vanish, Fault::Garbage, Fault::Silence}) {
        Tally tally;
        for (int k = 0; k < static_cast<int>(reports); ++k) {
            SCOPED_TRACE(std::string(Name(fault)) + " at report " + std::to_string(k));
            ++tally.runs;
            if (CalibrationRun(fault, k)) ++tally.survived;
        }
        Print((std::string("calibration, ") + Name(fault)).c_str(), tally);
        EXPECT_EQ(tally.survived, tally.runs);
    }
}

TEST(FaultMatrix, SearchSkipsADeviceThatVanishesAtAnyReport) {
    BenchFixture probe;
    probe.bench = sim::Bench::MakeDefault(probe.clock, ToBenchProfile(probe.profile));
    // This first search runs without faults, to learn how many reports the bridge gets when all
    // three devices are found.
    ASSERT_EQ(probe.Manager().SearchDevices(), 3);
    const int bridgeReports = static_cast<int>(probe.bench->Devices()[0].primary->received.size());
    for (int k = 0; k < bridgeReports; ++k) {
        BenchFixture f;
        f.bench = sim::Bench::MakeDefault(f.clock, ToBenchProfile(f.profile));
        // Set directly instead of through Arm: the bench is new and has received nothing, so k
        // already counts from the first report of the search.
        f.bench->Devices()[0].primary->faults.unplugAfterReports = k;
        const int count = f.Manager().SearchDevices();
        ASSERT_GE(count, 1) << k;
        // The bridge and its controller may be missing, depending on k, but the USB touch device
        // must still be found and come last in the table.
        EXPECT_EQ(f.Manager().m_Devices[count - 1].dwKind, DEVICE_USB_TOUCH) << k;
    }
}

// An image that fills the flash's first 4 KiB, with its version where the controller
// reads it.
constexpr std::array<uint8_t, 4> SOAK_VERSION = {9, 8, 7, 6};
std::vector<uint8_t> SoakImage() {
    std::vector<uint8_t> image = Pattern(0x1000);
    std::copy(SOAK_VERSION.begin(), SOAK_VERSION.end(), image.begin() + sim::FLASH_VERSION_OFFSET);
    return image;
}

// Random faults from the bench's knobs, a thousand procedures in a row.
TEST(FaultSoak, ThousandProceduresWithRandomFaults) {
    const std::vector<uint8_t> soakImage = SoakImage();
    int checkedSuccesses = 0;
    // The fixed seed repeats the same draws with the same standard library, so a failing run can
    // be reproduced.
    std::mt19937 random(20261218);
    BenchFixture f;
    f.bench = sim::Bench::MakeDefault(f.clock, ToBenchProfile(f.profile));
    auto& devices = f.bench->Devices();
    for (int run = 0; run < 1000; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        for (auto& d : devices)
            Disarm(*f.bench, *d.primary);
        // The bootloader is an interface of its own and not a primary one, so the loop above does
        // not reach it.
        Disarm(*f.bench, *devices[1].usb->bootloader);
        f.clock->Advance(60000);  // a controller that was restarting is back
        const int count = f.Manager().SearchDevices();
        ASSERT_GE(count, 1);
        const int index = std::uniform_int_distribution<int>(0, count - 1)(random);
        const uint32_t kind = f.Manager().m_Devices[index].dwKind;
        // One calibration in three where the kind allows it. For other kinds the second draw is
        // skipped, so the random sequence depends on what the search found.
        const bool calibrate =
            CanCalibrate(kind) && std::uniform_int_distribution<int>(0, 2)(random) == 0;
        // The bridge in half of the runs, the USB application and the bootloader in a quarter
        // each. The victim is drawn independently of the device under test, so many runs meet no
        // fault and can succeed.
        sim::SimInterface* victim =
            std::uniform_int_distribution<int>(0, 1)(random)   ? devices[0].primary
            : std::uniform_int_distribution<int>(0, 1)(random) ? devices[1].primary
                                                               : devices[1].usb->bootloader;
        {
            std::lock_guard lock(f.bench->Lock());
            Arm(*victim, static_cast<Fault>(std::uniform_int_distribution<int>(0, 2)(random)),
                std::uniform_int_distribution<int>(0, 40)(random));
        }
        const uint64_t started = f.clock->NowMs();
        if (calibrate) {
            f.Run(Procedure::Calibration, index);
            EXPECT_EQ(f.frame->Count(platform::UWM_CALIBRATE_DONE), 1);
        } else {
            test::LoadImage(f.Manager(), 0, soakImage);
            f.Run(Procedure::Upgrade, index);
            EXPECT_EQ(f.frame->Count(platform::UWM_UPGRADE_DONE), 1);
            if (f.frame->LogLines().back() == "Upgrade firmware success") {
                // The success is true: the controller holds the image and, found again,
                // reports the version the image carries.
                ++checkedSuccesses;
                // Uses the kind from before the upgrade, which tells the same controller apart
                // whether it started in its application or its bootloader.
                const bool bridged = IsBehindBridge(kind);
                {
                    // The flash is read through a reference, so the lock is held for the whole
                    // comparison. The block ends before Disarm, which takes the same lock.
                    std::lock_guard lock(f.bench->Lock());
                    const std::vector<uint8_t>& flash =
                        bridged ? devices[0].controller->Flash() : devices[1].usb->bootFlash;
                    EXPECT_TRUE(flash.size() >= soakImage.size() &&
                                std::equal(soakImage.begin(), soakImage.end(), flash.begin()));
                }
                for (auto& d : devices)
                    Disarm(*f.bench, *d.primary);
                Disarm(*f.bench, *devices[1].usb->bootloader);
                f.clock->Advance(60000);
                const int found = f.Manager().SearchDevices();
                bool reported = false;
                for (int i = 0; i < found; ++i) {
                    const TOUCH_DEVICE_INFO& r = f.Manager().m_Devices[i];
                    // The new search may order the table differently, so the controller is looked
                    // up by its application kind. One still in its bootloader does not match and
                    // leaves reported false.
                    if (r.dwKind == (bridged ? DEVICE_I2C_TOUCH : DEVICE_USB_TOUCH)) {
                        reported = r.FirmwareVersion == SOAK_VERSION;
                    }
                }
                EXPECT_TRUE(reported) << "the new version after the upgrade";
            }
        }
        // The longest path: two restarts, two searches with silent probes, the data.
        EXPECT_LT(f.clock->NowMs() - started, 200000u);
    }
    std::printf("soak: %d successful upgrades checked\n", checkedSuccesses);
    // Keeps the test from passing when hardly any upgrade succeeds and the flash and version
    // checks are barely run.
    EXPECT_GT(checkedSuccesses, 100);
}

}  // namespace
}  // namespace zelmor::test
