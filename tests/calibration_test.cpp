// Calibrating a controller: the quiet check, the countdown, the calibrate report, and
// test mode control switched off on every path.
#include <gtest/gtest.h>

#include "support/bench_fixture.h"
#include "support/rows.h"

namespace zelmor::test {
namespace {

using platform::MB_ICONERROR;
using platform::MB_ICONINFORMATION;
using platform::MB_OK;

// A USB touch controller (30 X and 18 Y channels) or the one behind a bridge.
struct Calibration {
    // Behind the bridge the bridge's own record takes table position 0 and its controller position
    // 1, hence index 1. A USB controller is alone in the table and keeps index 0.
    explicit Calibration(sim::ControllerConfig controller = {}, bool behindBridge = false) {
        if (behindBridge) {
            auto& info = f.bench->AddBridge(0, "sim/bridge", controller);
            iface = info.primary;
            model = info.controller;
            index = 1;
        } else {
            auto& info = f.bench->AddUsbTouch(0, "sim/usb", 1, "sim/boot", controller);
            iface = info.primary;
            model = info.controller;
        }
        // Run passes a position in the table this search fills, so the search has to come first.
        // What it logged and sent is then dropped, which lets the tests compare whole logs and
        // take the first report received as the procedure's own.
        f.Manager().SearchDevices();
        f.frame->Clear();
        std::lock_guard lock(f.bench->Lock());
        iface->received.clear();
    }
    void Run() { f.Run(Procedure::Calibration, index); }
    // Needs at least one report of three bytes or more: back() on an empty list is undefined, so a
    // case that sends nothing must check received instead.
    std::vector<uint8_t> LastSent() const {
        const auto& b = iface->received.back().bytes;
        return {b.begin(), b.begin() + 3};
    }

    BenchFixture f;
    sim::SimInterface* iface = nullptr;
    sim::ControllerModel* model = nullptr;
    int index = 0;
};

// Where the controller sits: true behind the bridge, false a USB touch controller.
struct CalibrationQuietPanel : ::testing::TestWithParam<bool> {};

TEST_P(CalibrationQuietPanel, IsCountedDownAndCalibrated) {
    Calibration c({}, GetParam());
    const uint64_t before = c.f.clock->NowMs();
    c.Run();
    EXPECT_EQ(
        c.f.frame->LogLines(),
        (std::vector<std::string>{"Please, do not touch screen", "Remain 5 second(s)",
                                  "Remain 4 second(s)", "Remain 3 second(s)", "Remain 2 second(s)",
                                  "Remain 1 second(s)", "Calibrate touch device success"}));
    // Each "Remain n" line goes with a progress of (5 - n) * 20: 0 at five seconds left, 80 at
    // one. The 100 comes with the success.
    EXPECT_EQ(c.f.frame->Progress(), (std::vector<uintptr_t>{0, 20, 40, 60, 80, 100}));
    const auto boxes = c.f.frame->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Calibrate Device");
    EXPECT_EQ(boxes[0].style, MB_OK | MB_ICONINFORMATION);
    EXPECT_EQ(c.f.frame->Events().back().msg, platform::UWM_CALIBRATE_DONE);
    EXPECT_EQ(c.model->Calibrations(), 1);
    EXPECT_EQ(c.LastSent(), (std::vector<uint8_t>{3, 0xF2, 0}));
    // The comparison is exact and on the fixture's clock, so a wait added to or dropped from the
    // procedure fails here.
    EXPECT_EQ(c.f.clock->NowMs() - before, 6000u);
    // The calibrate report comes two seconds before test mode control goes off.
    const auto& sent = c.iface->received;
    EXPECT_EQ(sent.front().bytes[1], CMD_TEST_MODE_CONTROL);
    // The last report switches test mode control off, so the one before it must be the calibrate
    // report, with nothing sent in between.
    EXPECT_EQ(sent[sent.size() - 2].bytes[1], CMD_CALIBRATE);
}

// The empty first argument leaves out the instantiation prefix, so a test ends in
// "/BehindTheBridge" or "/UsbController" with nothing before the suite name.
INSTANTIATE_TEST_SUITE_P(, CalibrationQuietPanel, ::testing::Bool(), [](const auto& row) {
    return row.param ? "BehindTheBridge" : "UsbController";
});

// Three saturated channels on either axis mean a touch.
struct QuietCase {
    const char* name;
    uint8_t xChannels;
    uint32_t saturated;  // channel bytes reading 0xFF, X first
    bool passes;

    // GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
    // instead of its raw bytes.
    friend void PrintTo(const QuietCase& row, std::ostream* os) { *os << row.name; }
};

// Saturated bytes fill X first and spill into Y. With 1 X channel and 2 bytes, one lands on each
// axis and the total of 2 passes. With 2 X channels and 3 bytes, two land on X and one on Y:
// neither axis has three, yet the total of 3 fails.
const QuietCase SATURATED[] = {
    {"None", 30, 0, true},         {"TwoOnX", 30, 2, true},       {"ThreeOnX", 30, 3, false},
    {"OneOnEachAxis", 1, 2, true}, {"TwoOnXOneOnY", 2, 3, false},  // counted over both axes
};

struct CalibrationQuietCheck : ::testing::TestWithParam<QuietCase> {};

TEST_P(CalibrationQuietCheck, ThreeSaturatedChannelsOnEitherAxisMeanATouch) {
    const QuietCase& q = GetParam();
    sim::ControllerConfig controller;
    controller.xChannels = q.xChannels;
    controller.channelFFBytes = q.saturated;
    Calibration c(controller);
    c.Run();
    const auto lines = c.f.frame->LogLines();
    if (q.passes) {
        EXPECT_EQ(lines.back(), "Calibrate touch device success");
    } else {
        // A touch ends the procedure before the countdown, so there is no "Remain" line, no
        // progress and no calibration. Test mode control still has to be switched off.
        EXPECT_EQ(lines, (std::vector<std::string>{"Please, do not touch screen",
                                                   "Calibrate touch device failed"}));
        EXPECT_TRUE(c.f.frame->Progress().empty());
        EXPECT_EQ(c.model->Calibrations(), 0);
        EXPECT_EQ(c.LastSent(), (std::vector<uint8_t>{3, 0xF2, 0}));
    }
}

INSTANTIATE_TEST_SUITE_P(, CalibrationQuietCheck, ::testing::ValuesIn(SATURATED), RowName());

TEST(CalibrationTest, RejectedCalibrateReportFailsAtForty) {
    sim::ControllerConfig controller;
    controller.rejectCalibrate = true;
    Calibration c(controller);
    c.Run();
    EXPECT_EQ(c.f.frame->LogLines(),
              (std::vector<std::string>{"Please, do not touch screen", "Remain 5 second(s)",
                                        "Remain 4 second(s)", "Remain 3 second(s)",
                                        "Calibrate touch device failed"}));
    // The calibrate report goes out during the countdown, not after it: its refusal stops the
    // progress at 40, with the lines for two seconds and one second never logged.
    EXPECT_EQ(c.f.frame->Progress(), (std::vector<uintptr_t>{0, 20, 40}));
    EXPECT_EQ(c.f.frame->Boxes().at(0).style, MB_OK | MB_ICONERROR);
    EXPECT_EQ(c.LastSent(), (std::vector<uint8_t>{3, 0xF2, 0}));
    EXPECT_EQ(c.f.frame->Events().back().msg, platform::UWM_CALIBRATE_DONE);
}

struct FailureCase {
    const char* name;
    const char* text;
    sim::FaultConfig faults;
    // True when the device can't even be opened, so there is no last report to look at.
    bool sendsNothing;

    friend void PrintTo(const FailureCase& row, std::ostream* os) { *os << row.name; }
};

// The prefix {3, 0xF2, 1} matches only the report that switches test mode control on. The one that
// switches it off ends in 0, so it still gets through and can be checked.
const FailureCase CALIBRATION_FAILURES[] = {
    {"AccessDenied", "Open device failed", {.accessDenied = true}, true},
    {"TestModeRefused", "Setting Test Mode failed", {.failPrefix = {3, 0xF2, 1}}, false},
    {"NoAnswer", "Read data failed", {.noAnswer = true}, false},
};

struct CalibrationFailure : ::testing::TestWithParam<FailureCase> {};

TEST_P(CalibrationFailure, SwitchesTestModeControlOffAndStillEnds) {
    const FailureCase& fc = GetParam();
    Calibration c;
    {
        // The faults are set after the constructor's search, so the device is already in the table
        // and the failure falls in the calibration itself.
        std::lock_guard lock(c.f.bench->Lock());
        c.iface->faults = fc.faults;
    }
    c.Run();
    EXPECT_EQ(c.f.frame->LogLines().back(), fc.text);
    ASSERT_EQ(c.f.frame->Boxes().size(), 1u);
    EXPECT_EQ(c.f.frame->Boxes()[0].text, fc.text);
    EXPECT_EQ(c.f.frame->Boxes()[0].caption, "Calibrate Device");
    EXPECT_TRUE(c.f.frame->Progress().empty());
    // Exactly one end message is expected on a failure too: none would leave a front end waiting,
    // and two would end one run twice.
    EXPECT_EQ(c.f.frame->Count(platform::UWM_CALIBRATE_DONE), 1);
    if (fc.sendsNothing) {
        EXPECT_TRUE(c.iface->received.empty());
    } else {
        EXPECT_EQ(c.LastSent(), (std::vector<uint8_t>{3, 0xF2, 0}));
    }
    // Nothing stays open.
    if (!fc.faults.accessDenied) {
        // An exclusive open shows that the procedure gave up its own handle. The access denied row
        // is left out because its fault is still set and would refuse this open as well.
        EXPECT_NE(c.f.Manager().OpenDevicePath("sim/usb", platform::HidShare::Exclusive),
                  INVALID_HANDLE_VALUE);
    }
}

INSTANTIATE_TEST_SUITE_P(, CalibrationFailure, ::testing::ValuesIn(CALIBRATION_FAILURES),
                         RowName());

TEST(CalibrationTest, IndexOutsideTheTableIsAnOpenFailure) {
    Calibration c;
    c.index = -1;
    c.Run();
    // The open failure is the only line: the request not to touch the screen is not logged before
    // the device is open.
    EXPECT_EQ(c.f.frame->LogLines(), (std::vector<std::string>{"Open device failed"}));
    EXPECT_EQ(c.f.frame->Events().back().msg, platform::UWM_CALIBRATE_DONE);
}

}  // namespace
}  // namespace zelmor::test
