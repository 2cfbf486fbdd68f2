// The trace of HID traffic: every report sent and read, and every failed transfer or
// open with the call and the system's reason.
#include "platform/hid_trace.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "support/bench_fixture.h"

namespace zelmor::test {
namespace {

using platform::HidOpenError;
using platform::HidReadResult;
using platform::HidShare;

// Each step adds its lines to one stream in order, and the whole text is compared at the end.
// Opens that succeed add no line, so the two good opens leave nothing in the expected text.
TEST(HidTrace, FailedTransfersAndOpensShowTheCallAndTheReason) {
    BenchFixture f;
    sim::SimInterface* bridge =
        f.bench->AddBridge(0, "sim/bridge", sim::ControllerConfig{}).primary;
    sim::FaultConfig denied;
    denied.accessDenied = true;
    f.bench->AddBridge(1, "sim/denied", sim::ControllerConfig{}, denied);
    // The 65 counts 64 data bytes plus the report ID byte, which is 0 for a device without report
    // IDs. That is why the Write below starts with 0.
    sim::SimInterface* boot =
        f.bench->AddHid(2, "sim/boot", {0x2D1F, 1}, {0xFFA0, 1, 65, 65}).primary;
    auto stream = std::make_shared<std::ostringstream>();
    std::ostringstream& out = *stream;
    platform::TracingHidBackend trace(f.bench->Backend(), stream);

    std::unique_ptr<platform::HidDevice> device = trace.Open("sim/bridge", HidShare::Exclusive);
    ASSERT_NE(device, nullptr);
    const std::vector<uint8_t> command = {3, CMD_ENGINEER_MODE, 1};
    EXPECT_TRUE(device->SetOutputReport(command));
    EXPECT_EQ(device->LastError(), "");
    std::vector<uint8_t> buffer(64);
    size_t transferred = 0;
    EXPECT_EQ(device->Read(buffer, 300, transferred), HidReadResult::Timeout);
    // A failed send gives two lines: the bytes as for a good one, then the call with its reason.
    // The same command therefore appears twice with ">" and once with "!".
    bridge->faults.failOutput = true;
    EXPECT_FALSE(device->SetOutputReport(command));
    EXPECT_EQ(device->LastError(), "Broken pipe");
    // Off the bus, the same Read that timed out above now fails at once as an error.
    bridge->Leave();
    EXPECT_EQ(device->Read(buffer, 300, transferred), HidReadResult::Error);

    std::unique_ptr<platform::HidDevice> bootDevice = trace.Open("sim/boot", HidShare::Exclusive);
    ASSERT_NE(bootDevice, nullptr);
    boot->faults.failOutput = true;
    EXPECT_FALSE(bootDevice->Write(std::vector<uint8_t>{0, 0xAA}, 300));

    HidOpenError error = HidOpenError::None;
    std::string reason;
    EXPECT_EQ(trace.Open("sim/denied", HidShare::Exclusive, &error, &reason), nullptr);
    EXPECT_EQ(error, HidOpenError::AccessDenied);
    EXPECT_EQ(reason, "Permission denied");
    // No error or reason pointer is passed here, yet the trace still has to show the reason.
    EXPECT_EQ(trace.Open("sim/none", HidShare::Exclusive), nullptr);

    EXPECT_EQ(out.str(),
              "> sim/bridge 03 F1 01\n"
              "< sim/bridge timeout\n"
              "> sim/bridge 03 F1 01\n"
              "! sim/bridge SetOutputReport: Broken pipe\n"
              "! sim/bridge Read: No such device\n"
              "> sim/boot 00 AA\n"
              "! sim/boot Write: Broken pipe\n"
              "! sim/denied Open: Permission denied\n"
              "! sim/none Open: No such file or directory\n");
}

}  // namespace
}  // namespace zelmor::test
