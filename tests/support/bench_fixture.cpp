/*
 * Sets up a simulated bench with a recording frame and desktop, and gives tests one way to start
 * the manager's procedures on it. The manager is created on first use, so bench and profile can be
 * changed until then. After a run, tests read what the frame recorded and which reports the
 * simulated interfaces received.
 */
#include "support/bench_fixture.h"

#include <algorithm>
#include <cstring>

namespace zelmor::test {

// Members are initialised in the order the class declares them, so clock and profile have to be
// declared before bench, which uses both.
BenchFixture::BenchFixture()
    : clock(std::make_shared<platform::VirtualClock>()),
      bench(std::make_shared<sim::Bench>(clock, ToBenchProfile(profile))),
      frame(std::make_shared<RecordingFrame>()),
      desktop(std::make_shared<RecordingDesktop>()) {}

CTouchDeviceManager& BenchFixture::Manager() {
    if (!manager) {
        manager = CTouchDeviceManager::Create({bench->Backend(), clock, desktop, profile});
        manager->SetMainFrame(frame);
    }
    return *manager;
}

void BenchFixture::Run(Procedure procedure, int index) {
    RunProcedure(Manager(), *frame, procedure, index);
}

void RunProcedure(CTouchDeviceManager& manager, RecordingFrame& frame, Procedure procedure,
                  int index) {
    frame.Clear();
    switch (procedure) {
        case Procedure::BridgeUpgrade:
        case Procedure::UsbUpgrade:
        case Procedure::Upgrade:
            manager.m_nUpgradeIndex = index;
            manager.m_bCancel = 0;
            if (procedure == Procedure::BridgeUpgrade) {
                manager.UpgradeThroughBridge();
            } else if (procedure == Procedure::UsbUpgrade) {
                manager.UpgradeThroughUsb();
            } else {
                manager.UpgradeDevice();
            }
            break;
        case Procedure::Calibration:
            manager.m_nCalibrateIndex = index;
            manager.CalibrateDevice();
            break;
    }
}

void LoadImage(CTouchDeviceManager& manager, uint32_t start, const std::vector<uint8_t>& data) {
    // Bytes around the data read as 0xFF. start plus the data size must stay within
    // FIRMWARE_IMAGE_SIZE.
    std::memset(manager.m_pFirmwareImage, 0xFF, FIRMWARE_IMAGE_SIZE);
    std::copy(data.begin(), data.end(), manager.m_pFirmwareImage + start);
    manager.m_dwHexStart = start;
    // The end is exclusive: 16 bytes at 0x100 give 0x110.
    manager.m_dwHexEnd = start + static_cast<uint32_t>(data.size());
}

std::vector<std::vector<uint8_t>> ReceivedBytes(const sim::SimInterface& iface) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : iface.received)
        out.push_back(r.bytes);
    return out;
}

bool Received(const sim::SimInterface& iface, std::initializer_list<uint8_t> prefix) {
    return std::any_of(iface.received.begin(), iface.received.end(), [&](const auto& r) {
        // The size check comes first, because std::equal would read past a report shorter than the
        // prefix.
        return r.bytes.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), r.bytes.begin());
    });
}

void StopInTheDataPhase(RecordingFrame& frame, CTouchDeviceManager& manager) {
    // The callback holds a reference, so the manager must outlive its use.
    frame.OnLog([&manager](const std::string& line) {
        if (line == "Start to upgrade firmware...") manager.RequestStop();
    });
}

}  // namespace zelmor::test
