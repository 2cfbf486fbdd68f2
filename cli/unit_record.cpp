#include "cli/unit_record.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "frontend/device_info_text.h"
#include "frontend/history.h"
#include "frontend/sha256.h"

namespace zelmor::cli {

void RecordUnit(const GlobalOptions& options, const UnitRecord& record,
                const std::function<void(const std::string&)>& warn) {
    if (options.noHistory) return;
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

    HistoryStoreOptions storeOptions;
    storeOptions.file = options.historyFile;
    std::string warning;
    if (OpenHistoryStore(storeOptions)->Record(entry, warning)) return;
    warn("zelmor-tptool-cli: warning: " + warning);
    warn(HistoryLine(entry));
}

namespace {
nlohmann::json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}
}  // namespace

nlohmann::json UnitJson(const UnitResult& r) {
    const bool ended = IsDone(r.verdict) || r.verdict == Verdict::NotVerified;
    nlohmann::json j = {{"device", r.number},
                        {"kind", DeviceKindName(r.record.dwKind)},
                        {"port", TextOrNull(r.record.szPort)},
                        {"path", r.record.szDevicePath},
                        {"serial", TextOrNull(UnitSerial(r.record))},
                        {"outcome", VerdictName(r.verdict)},
                        {"error", ended ? nlohmann::json() : TextOrNull(r.failure)},
                        {"reason", ended ? nlohmann::json() : TextOrNull(r.reason)},
                        {"firmwareBefore", VersionText(r.record.FirmwareVersion)},
                        {"elapsedSeconds", r.seconds}};
    if (r.operation == "upgrade") {
        const bool verified = r.check && r.check->verified;
        j["verified"] = verified;
        j["firmwareVersion"] =
            verified ? nlohmann::json(r.check->firmwareVersion) : nlohmann::json();
        j["verifiedBy"] = verified ? nlohmann::json(VerifiedByName(r.check->by)) : nlohmann::json();
    }
    return j;
}

UnitRecord MakeUnitRecord(const UnitResult& r, const std::string& hexPath,
                          const std::string& imageSha256) {
    UnitRecord record;
    record.operation = r.operation;
    record.device = r.record;
    record.firmwareBefore = VersionText(r.record.FirmwareVersion);
    const bool verified = r.check && r.check->verified;
    record.firmwareAfter = verified ? r.check->firmwareVersion : "";
    if (verified) record.verifiedBy = VerifiedByName(r.check->by);
    if (r.operation == "upgrade") {
        record.hexPath = hexPath;
        record.imageSha256 = imageSha256;
    }
    record.outcome = VerdictName(r.verdict);
    record.failure = IsDone(r.verdict) ? "" : r.failure;
    record.seconds = r.seconds;
    return record;
}

std::string ImageSha256(const CTouchDeviceManager& manager) {
    const std::span<const uint8_t> image = manager.FilledImage();
    if (image.empty()) return {};
    return Sha256Hex(image);
}

}  // namespace zelmor::cli
