// A device manager on a simulated bench with the virtual clock, and a recording
// frame: what most core tests start from.
#pragma once

#include <memory>

#include "device/touch_device_manager.h"
#include "frontend/environment.h"
#include "sim/bench.h"
#include "support/recording_frame.h"

namespace zelmor::test {

// The procedures a worker thread runs on a device of the table.
// Upgrade: the one the record's kind takes, as the upgrade worker chooses.
enum class Procedure { BridgeUpgrade, UsbUpgrade, Upgrade, Calibration };

// Runs `procedure` on device `index` on this thread, as its worker would: the frame
// starts empty and an upgrade starts with its stop flag clear. The procedure ends
// with its completion message, so the frame holds everything it reported.
void RunProcedure(CTouchDeviceManager& manager, RecordingFrame& frame, Procedure procedure,
                  int index);

struct BenchFixture {
    BenchFixture();  // an empty bench
    // Builds the manager once the bench is set up.
    CTouchDeviceManager& Manager();
    // RunProcedure with this fixture's manager and frame.
    void Run(Procedure procedure, int index);

    std::shared_ptr<platform::VirtualClock> clock;
    DeviceProfile profile;  // the manager's; the bench answers to it (ToBenchProfile)
    std::shared_ptr<sim::Bench> bench;
    std::shared_ptr<RecordingFrame> frame;
    std::shared_ptr<RecordingDesktop> desktop;
    std::shared_ptr<CTouchDeviceManager> manager;
};

// Puts `data` at `start` of an erased image and sets the range to it, as a parse
// of a file with just those bytes would.
void LoadImage(CTouchDeviceManager& manager, uint32_t start, const std::vector<uint8_t>& data);

// Asks the next upgrade on `frame` to stop as its data phase begins: its first block is
// sent, then it ends by its stop. Lasts for the frame's life.
void StopInTheDataPhase(RecordingFrame& frame, CTouchDeviceManager& manager);

// The bytes of every report the interface received, in order.
std::vector<std::vector<uint8_t>> ReceivedBytes(const sim::SimInterface& iface);

// True when some received report starts with these bytes.
bool Received(const sim::SimInterface& iface, std::initializer_list<uint8_t> prefix);

}  // namespace zelmor::test
