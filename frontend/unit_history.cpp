/*
 * Turns one unit's finished run into a history record and stores it. SetVerdict settles the
 * UnitResult first, HistoryEntryOf then copies it into an entry, and RecordInHistory adds time,
 * host, station and operator before writing. The verdict must be set before the entry is built,
 * because both the recorded outcome and whether a failure text is kept come from it.
 */
#include "frontend/unit_history.h"

#include <chrono>
#include <string_view>

#include "frontend/device_info_text.h"
#include "platform/identity.h"
#include "platform/sha256.h"
#include "record/history.h"

namespace zelmor {

bool KeepsHistory(const HistoryTarget& target) {
    return !target.disabled && (!target.simulated || !target.file.empty());
}

void SetVerdict(UnitResult& result, ProcedureOutcome outcome, bool imageWritten) {
    result.verdict = VerdictOf(outcome, result.check, imageWritten);
    // Past this line only an unverified check remains. A procedure that failed after writing the
    // image, with no failed check, keeps the failure text already in the result.
    if (result.verdict != Verdict::NotVerified || !result.check || result.check->verified) return;
    constexpr std::string_view PREFIX = "Upgrade not verified: ";
    std::string_view why = result.check->line;
    // "Upgrade not verified: another unit is on port 2" is kept as "another unit is on port 2".
    if (why.starts_with(PREFIX)) why.remove_prefix(PREFIX.size());
    result.failure = why;
}

const char* OperationName(Operation operation) {
    return operation == Operation::Upgrade ? "upgrade" : "calibrate";
}

std::string SerialOf(const UnitResult& result) {
    return result.givenSerial.empty() ? UnitSerial(result.record) : result.givenSerial;
}

HistoryEntry HistoryEntryOf(const UnitResult& r, const std::string& hexPath,
                            const std::string& imageSha256) {
    HistoryEntry entry;
    entry.port = r.record.szPort;
    entry.serial = SerialOf(r);
    if (IsBehindBridge(r.record.dwKind)) entry.fixture = r.record.szSerial;
    entry.operation = OperationName(r.operation);
    entry.deviceKind = DeviceKindName(r.record.dwKind);
    entry.vendorId = static_cast<uint16_t>(r.record.dwVendorID);
    entry.productId = static_cast<uint16_t>(r.record.dwProductID);
    entry.firmwareBefore = RunningVersionText(r.record);
    const bool verified = r.check && r.check->verified;
    if (r.operation == Operation::Upgrade) {
        // A check can know the version and still fail, as when it is not the approved one. The
        // entry then gets no firmwareAfter.
        if (verified) {
            entry.firmwareAfter = r.check->firmwareVersion;
            entry.verifiedBy = VerifiedByName(r.check->by);
        }
        entry.hexPath = hexPath;
        entry.imageSha256 = imageSha256;
    } else if (verified) {
        // Calibrated after its upgrade: the firmware it had then is the new one.
        entry.firmwareBefore = r.check->firmwareVersion;
    }
    if (r.policy) {
        // The release policy in force: the manifest, the key that signed it, the image it
        // approved, and an override with who gave it and why.
        entry.manifestSha256 = r.policy->manifestSha256;
        entry.manifestKey = r.policy->keyNumber;
        entry.approvedImage = r.policy->imageName;
        entry.approvedVersion = r.policy->imageVersion;
        entry.overrideLogin = r.policy->overrideUser;
        entry.overrideReason = r.policy->overrideReason;
    }
    entry.outcome = VerdictName(r.verdict);
    // A skipped unit carries the policy's text in `failure`, but it counts as done, so the record
    // drops it.
    entry.failure = IsDone(r.verdict) ? "" : r.failure;
    entry.seconds = r.seconds;
    return entry;
}

std::optional<UnkeptRecord> RecordInHistory(const HistoryTarget& target, HistoryEntry entry,
                                            std::optional<int64_t> now) {
    // nullopt means both "stored" and "not to be kept"; a caller that must tell them apart asks
    // KeepsHistory.
    if (!KeepsHistory(target)) return std::nullopt;
    std::string refusal;
    // A refused time is acted on only after the other fields are filled, so that the line handed
    // back describes the whole run.
    const std::optional<std::string> time = RecordTime(now, entry.time, refusal);
    entry.host = HostName();
    entry.simulated = target.simulated;
    if (entry.uuid.empty()) entry.uuid = NewUuid();
    entry.toolVersion = ZELMOR_VERSION_TEXT;
    const RecordContext& context = target.context;
    // Needs entry.host, set above, as its fallback.
    entry.station = context.station.empty() ? entry.host : context.station;
    entry.line = context.line;
    entry.operatorName = context.operatorName.empty() ? LoginName() : context.operatorName;
    entry.workOrder = context.workOrder;
    // The context's serial only fills a gap: one already in the entry, the unit's own or a given
    // one, wins.
    if (entry.serial.empty()) entry.serial = context.unitSerial;
    if (!time) return UnkeptRecord{refusal, HistoryLine(entry), true};
    HistoryStoreOptions options;
    options.file = target.file;
    std::string warning;
    if (OpenHistoryStore(options)->Record(entry, warning)) return std::nullopt;
    // `refused` stays false here: the store failed, not the time.
    return UnkeptRecord{warning, HistoryLine(entry)};
}

std::string ImageSha256(const CTouchDeviceManager& manager) {
    const std::span<const uint8_t> image = manager.FilledImage();
    // No image gives an empty string, not the digest of zero bytes.
    if (image.empty()) return {};
    return Sha256Hex(image);
}

}  // namespace zelmor
