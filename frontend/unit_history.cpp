#include "frontend/unit_history.h"

#include <chrono>

#include "frontend/device_info_text.h"
#include "frontend/sha256.h"

namespace zelmor {

bool KeepsHistory(const HistoryTarget& target) {
    return !target.disabled && (!target.simulated || !target.file.empty());
}

HistoryEntry UnitHistoryEntry(const UnitRecord& record, bool simulated) {
    HistoryEntry entry;
    entry.time = HistoryTime(std::chrono::system_clock::now());
    entry.host = HostName();
    entry.port = record.device.szPort;
    entry.serial = UnitSerial(record.device);
    entry.operation = record.operation;
    entry.deviceKind = DeviceKindName(record.device.dwKind);
    entry.vendorId = static_cast<uint16_t>(record.device.dwVendorID);
    entry.productId = static_cast<uint16_t>(record.device.dwProductID);
    entry.firmwareBefore = record.firmwareBefore;
    entry.firmwareAfter = record.firmwareAfter;
    entry.hexPath = record.hexPath;
    entry.imageSha256 = record.imageSha256;
    entry.outcome = record.outcome;
    entry.verifiedBy = record.verifiedBy;
    entry.failure = record.failure;
    entry.seconds = record.seconds;
    entry.simulated = simulated;
    return entry;
}

std::optional<UnkeptRecord> RecordInHistory(const HistoryTarget& target, const UnitRecord& record) {
    if (!KeepsHistory(target)) return std::nullopt;
    const HistoryEntry entry = UnitHistoryEntry(record, target.simulated);
    HistoryStoreOptions options;
    options.file = target.file;
    std::string warning;
    if (OpenHistoryStore(options)->Record(entry, warning)) return std::nullopt;
    return UnkeptRecord{warning, HistoryLine(entry)};
}

std::string ImageSha256(const CTouchDeviceManager& manager) {
    const std::span<const uint8_t> image = manager.FilledImage();
    if (image.empty()) return {};
    return Sha256Hex(image);
}

}  // namespace zelmor
