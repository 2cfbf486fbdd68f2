// How much time the host adds to the pacing the procedure prescribes: on the real
// clock, the wall time of a bridge upgrade's data phase divided by the sum of its
// sleeps (20 ms per 32-byte block, 50 ms more before every 16th). Prints
// "upgrade_pacing_bridge: RATIO".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "device/touch_device_manager.h"
#include "sim/bench.h"

namespace zelmor {
namespace {

using Clock = std::chrono::steady_clock;

class TimingFrame final : public platform::MessageTarget {
public:
    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t) override {
        if (msg != platform::UWM_LOG_TEXT) return 1;
        const char* text = reinterpret_cast<const char*>(wParam);
        std::lock_guard lock(m_lock);
        if (std::strcmp(text, "Start to upgrade firmware...") == 0) start = Clock::now();
        if (std::strcmp(text, "Upgrade firmware (Complete 100%)") == 0) end = Clock::now();
        return 1;
    }
    bool Post(uint32_t, uintptr_t, intptr_t) override { return true; }
    int MessageBox(std::string_view, std::string_view, uint32_t) override { return platform::IDOK; }

    std::mutex m_lock;
    Clock::time_point start, end;
};

}  // namespace
}  // namespace zelmor

int main() {
    using namespace zelmor;
    constexpr uint32_t IMAGE_BYTES = 4096;
    auto clock = std::make_shared<platform::RealClock>();
    auto bench = sim::Bench::MakeDefault(clock, {});
    auto frame = std::make_shared<TimingFrame>();
    auto manager = CTouchDeviceManager::Create({bench->Backend(), clock, nullptr, {}});
    manager->SetMainFrame(frame);
    if (manager->SearchDevices() != 3) return 1;

    std::memset(manager->m_pFirmwareImage, 0x5A, IMAGE_BYTES);
    manager->m_dwHexStart = 0;
    manager->m_dwHexEnd = IMAGE_BYTES;
    manager->m_nUpgradeIndex = 1;
    manager->m_bCancel = 0;
    manager->UpgradeThroughBridge();

    const uint32_t blocks = IMAGE_BYTES / 32;
    const double prescribedMs = blocks * 20.0 + (blocks / 16) * 50.0;
    const double wallMs =
        std::chrono::duration<double, std::milli>(frame->end - frame->start).count();
    std::printf("upgrade_pacing_bridge: %.4f\n", wallMs / prescribedMs);
    return 0;
}
