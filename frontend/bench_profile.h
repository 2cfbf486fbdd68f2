// The bench's profile from the core's: what a front end or a test that loaded a profile
// hands the simulated bench, so that the bench's devices answer to the keys the core
// sends. The bench itself knows nothing of the core's type.
#pragma once

#include "device/device_profile.h"
#include "sim/bench_profile.h"

namespace zelmor {

sim::BenchProfile ToBenchProfile(const DeviceProfile& profile);

}  // namespace zelmor
