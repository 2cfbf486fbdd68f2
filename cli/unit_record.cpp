#include "cli/unit_record.h"

#include <chrono>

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

const char* OutcomeName(ProcedureOutcome outcome) {
    switch (outcome) {
        case ProcedureOutcome::Succeeded:
            return "success";
        case ProcedureOutcome::Stopped:
            return "stopped";
        case ProcedureOutcome::Failed:
        default:
            return "failed";
    }
}

const char* RecordedOutcome(ProcedureOutcome outcome, const std::optional<UpgradeCheck>& check) {
    if (outcome == ProcedureOutcome::Succeeded && check && !check->verified) return "not-verified";
    return OutcomeName(outcome);
}

std::string ImageSha256(const CTouchDeviceManager& manager) {
    const uint32_t start = manager.m_dwHexStart;
    const uint32_t end = manager.m_dwHexEnd;
    if (!manager.m_pFirmwareImage || start >= end || end > FIRMWARE_IMAGE_SIZE) return {};
    return Sha256Hex({manager.m_pFirmwareImage + start, end - start});
}

}  // namespace zelmor::cli
