#include "record/record_json.h"

namespace zelmor {

namespace {

// Whole milliseconds of a duration, rounded half up. Durations are never negative;
// integer rounding keeps libm out of the programs (it would be loaded for this alone).
long long Milliseconds(double seconds) {
    return static_cast<long long>(seconds * 1000 + 0.5);
}

}  // namespace

nlohmann::json RecordJson(const HistoryEntry& e) {
    return {{"time", e.time},
            {"host", e.host},
            {"port", e.port},
            {"serial", e.serial},
            {"operation", e.operation},
            {"deviceKind", e.deviceKind},
            {"vendorId", e.vendorId},
            {"productId", e.productId},
            {"firmwareBefore", e.firmwareBefore},
            {"firmwareAfter", e.firmwareAfter},
            {"hexFile", e.hexPath},
            {"imageSha256", e.imageSha256},
            {"outcome", e.outcome},
            {"verifiedBy", e.verifiedBy},
            {"failure", e.failure},
            {"seconds", static_cast<double>(Milliseconds(e.seconds)) / 1000.0},
            {"simulated", e.simulated},
            {"uuid", e.uuid},
            {"station", e.station},
            {"line", e.line},
            {"operator", e.operatorName},
            {"workOrder", e.workOrder},
            {"fixture", e.fixture},
            {"toolVersion", e.toolVersion},
            {"manifestSha256", e.manifestSha256},
            {"manifestKey", e.manifestKey},
            {"approvedImage", e.approvedImage},
            {"approvedVersion", e.approvedVersion},
            {"overrideLogin", e.overrideLogin},
            {"overrideReason", e.overrideReason}};
}

}  // namespace zelmor
