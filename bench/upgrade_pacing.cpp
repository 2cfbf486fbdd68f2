// What the host adds to a bridge upgrade of a 4 KiB image on the real clock, over
// several upgrades of the default simulated bench:
//   upgrade_pacing_bridge  the wall time of the data phase over the sleeps the procedure
//                          asks for in it (summed as it asks for them, so the figure
//                          follows the procedure's own pauses, whatever they are)
//   upgrade_cpu_share      the processor time of the whole upgrade over its wall time
// Each is printed as "name: MEDIAN [MIN..MAX] (N runs)".
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/touch_device_manager.h"
#include "sim/bench.h"

namespace zelmor {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The real clock, adding up the sleeps asked for while `counting` is set.
class SleepCountingClock final : public platform::Clock {
public:
    uint32_t TickMs() override { return m_real.TickMs(); }
    void SleepMs(uint32_t ms, platform::SleepInterrupt* wake) override {
        if (counting.load()) sleptMs += ms;
        m_real.SleepMs(ms, wake);
    }
    bool IsVirtual() const override { return false; }

    std::atomic<bool> counting{false};
    uint64_t sleptMs = 0;

private:
    platform::RealClock m_real;
};

// Marks the data phase by its first and last log lines.
class DataPhaseFrame final : public platform::MessageTarget {
public:
    explicit DataPhaseFrame(SleepCountingClock& clock) : m_clock(clock) {}

    intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t) override {
        if (msg != platform::UWM_LOG_TEXT) return 1;
        const char* text = reinterpret_cast<const char*>(wParam);
        if (std::strcmp(text, "Start to upgrade firmware...") == 0) {
            start = SteadyClock::now();
            m_clock.counting = true;
        } else if (std::strcmp(text, "Upgrade firmware (Complete 100%)") == 0) {
            end = SteadyClock::now();
            m_clock.counting = false;
        }
        return 1;
    }
    bool Post(uint32_t, uintptr_t, intptr_t) override { return true; }
    int MessageBox(std::string_view, std::string_view, uint32_t) override { return platform::IDOK; }

    SteadyClock::time_point start, end;

private:
    SleepCountingClock& m_clock;
};

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
    double pacing = 0;
    double cpuShare = 0;
};

bool UpgradeOnce(Run& run) {
    constexpr uint32_t IMAGE_BYTES = 4096;
    auto clock = std::make_shared<SleepCountingClock>();
    auto bench = sim::Bench::MakeDefault(std::make_shared<platform::RealClock>(), {});
    auto frame = std::make_shared<DataPhaseFrame>(*clock);
    auto manager = CTouchDeviceManager::Create({bench->Backend(), clock, nullptr, {}});
    manager->SetMainFrame(frame);
    if (manager->SearchDevices() != 3) return false;

    std::memset(manager->m_pFirmwareImage, 0x5A, IMAGE_BYTES);
    manager->m_dwHexStart = 0;
    manager->m_dwHexEnd = IMAGE_BYTES;
    manager->m_nUpgradeIndex = 1;
    manager->m_bCancel = 0;
    const double cpuBefore = CpuSeconds();
    const auto wallBefore = SteadyClock::now();
    manager->UpgradeThroughBridge();
    const double wall = std::chrono::duration<double>(SteadyClock::now() - wallBefore).count();
    const double cpu = CpuSeconds() - cpuBefore;
    if (clock->sleptMs == 0 || frame->end <= frame->start) return false;

    const double dataPhaseMs =
        std::chrono::duration<double, std::milli>(frame->end - frame->start).count();
    run.pacing = dataPhaseMs / static_cast<double>(clock->sleptMs);
    run.cpuShare = cpu / wall;
    return true;
}

void Print(const char* name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    std::printf("%s: %.4f [%.4f..%.4f] (%zu runs)\n", name, median, values.front(), values.back(),
                n);
}

}  // namespace
}  // namespace zelmor

int main(int argc, char** argv) {
    using namespace zelmor;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<double> pacing, cpuShare;
    for (int i = 0; i < runs; ++i) {
        Run run;
        if (!UpgradeOnce(run)) {
            std::fprintf(stderr, "zelmor_bench_upgrade_pacing: the upgrade did not run\n");
            return 1;
        }
        pacing.push_back(run.pacing);
        cpuShare.push_back(run.cpuShare);
    }
    Print("upgrade_pacing_bridge", pacing);
    Print("upgrade_cpu_share", cpuShare);
    return 0;
}
