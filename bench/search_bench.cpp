// CPU cost of a device search on the virtual clock: with 64 interfaces of which none
// is the vendor's, and on the default bench.
#include <benchmark/benchmark.h>

#include "device/touch_device_manager.h"
#include "sim/bench.h"

namespace zelmor {
namespace {

// Drops every frame message: only the search's own work is measured.
class NullFrame final : public platform::MessageTarget {
public:
    intptr_t Send(uint32_t, uintptr_t, intptr_t) override { return 1; }
    bool Post(uint32_t, uintptr_t, intptr_t) override { return true; }
    int MessageBox(std::string_view, std::string_view, uint32_t) override { return platform::IDOK; }
};

void RunSearches(benchmark::State& state, const std::shared_ptr<sim::Bench>& bench,
                 const std::shared_ptr<platform::VirtualClock>& clock, int expected) {
    auto manager = CTouchDeviceManager::Create({bench->Backend(), clock, nullptr, {}});
    manager->SetMainFrame(std::make_shared<NullFrame>());
    for (auto _ : state) {
        if (manager->SearchDevices() != expected) state.SkipWithError("unexpected device count");
    }
}

void BM_SearchOf64ForeignInterfaces(benchmark::State& state) {
    auto clock = std::make_shared<platform::VirtualClock>();
    auto bench = std::make_shared<sim::Bench>(clock, sim::BenchProfile{});
    for (int i = 0; i < 64; ++i) {
        bench->AddHid(i, "sim/hid-" + std::to_string(i), {0x046D, static_cast<uint16_t>(i)},
                      {0x0001, 6, 9, 2});
    }
    RunSearches(state, bench, clock, 0);
}
BENCHMARK(BM_SearchOf64ForeignInterfaces)->Unit(benchmark::kMicrosecond);

void BM_SearchOfTheDefaultBench(benchmark::State& state) {
    auto clock = std::make_shared<platform::VirtualClock>();
    RunSearches(state, sim::Bench::MakeDefault(clock, {}), clock, 3);
}
BENCHMARK(BM_SearchOfTheDefaultBench)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelmor
