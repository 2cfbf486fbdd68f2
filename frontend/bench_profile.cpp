/*
 * Copies four fields of a device profile into a bench profile; a field not copied here keeps its
 * default.
 */
#include "frontend/bench_profile.h"

namespace zelmor {

sim::BenchProfile ToBenchProfile(const DeviceProfile& profile) {
    sim::BenchProfile bench;
    bench.vendorId = profile.vendorId;
    bench.bootloaderEntryKey = profile.bootloaderEntryKey;
    bench.bootloaderSignature = profile.bootloaderSignature;
    bench.applicationReturnKey = profile.applicationReturnKey;
    return bench;
}

}  // namespace zelmor
