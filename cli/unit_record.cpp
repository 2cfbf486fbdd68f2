/*
 * Stores what became of a unit in the history and builds its object for --json. RecordUnit turns
 * the options into a history target, stores the entry there and hands what could not be kept to
 * the caller's `warn`. A refusal also sets a flag shared by the whole process, so RecordRefused
 * gives the final answer only once the last record has been made. UnitJson works from the result
 * alone.
 */
#include "cli/unit_record.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "cli/record_options.h"
#include "frontend/device_info_text.h"

namespace zelmor::cli {

namespace {

// Atomic because units record from their own threads. It is never cleared, so one refusal stands
// whatever is stored afterwards.
std::atomic<bool> g_recordRefused{false};

}  // namespace

HistoryTarget HistoryTargetOf(const GlobalOptions& options) {
    return {.file = options.historyFile,
            .disabled = options.noHistory,
            .simulated = options.simulate,
            .context = options.record};
}

void RecordUnit(const GlobalOptions& options, const HistoryEntry& entry,
                const std::function<void(const std::string&)>& warn) {
    const std::string& given = options.record.unitSerial;
    // Only two known serial numbers can disagree; the entry is stored unchanged either way.
    if (!given.empty() && !entry.serial.empty() && entry.serial != given) {
        warn("zelmor-tptool-cli: warning: the unit has the serial number " + entry.serial +
             " of its own, which is recorded rather than --unit-serial " + given);
    }
    const std::optional<UnkeptRecord> unkept = RecordInHistory(HistoryTargetOf(options), entry);
    if (!unkept) return;
    // A record that merely could not be stored leaves the flag alone and is announced as a
    // warning.
    if (unkept->refused) g_recordRefused = true;
    warn("zelmor-tptool-cli: " + std::string(unkept->refused ? "" : "warning: ") + unkept->warning);
    warn(unkept->line);
}

bool RecordRefused() {
    return g_recordRefused;
}

namespace {
nlohmann::json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}
}  // namespace

nlohmann::json UnitJson(const UnitResult& r) {
    // A unit not verified keeps why as its error; the system's word is for a failed call.
    const bool done = IsDone(r.verdict);
    const bool ended = done || r.verdict == Verdict::NotVerified;
    nlohmann::json j = {{"device", r.number},
                        {"kind", DeviceKindName(r.record.dwKind)},
                        {"port", TextOrNull(r.record.szPort)},
                        {"path", r.record.szDevicePath},
                        {"serial", TextOrNull(SerialOf(r))},
                        {"outcome", VerdictName(r.verdict)},
                        {"error", done ? nlohmann::json() : TextOrNull(r.failure)},
                        {"reason", ended ? nlohmann::json() : TextOrNull(r.reason)},
                        {"firmwareBefore", TextOrNull(RunningVersionText(r.record))},
                        {"elapsedSeconds", r.seconds}};
    // These two keys exist only for a refused unit, while those above are present even when null.
    if (!r.refusedBy.empty()) {
        j["refused"] = r.failure;
        j["rule"] = r.refusedBy;
    }
    if (r.operation == Operation::Upgrade) {
        // `check` is empty when the upgrade did not succeed, so it is tested before it is read:
        // `verified` is then false and the other three keys are null.
        const bool verified = r.check && r.check->verified;
        j["verified"] = verified;
        j["firmwareVersion"] =
            verified ? nlohmann::json(r.check->firmwareVersion) : nlohmann::json();
        j["verifiedBy"] = verified ? nlohmann::json(VerifiedByName(r.check->by)) : nlohmann::json();
        // Whether the unit found back runs another version than before; null where that
        // is not known (not found back, or chosen in its bootloader).
        j["firmwareChanged"] = r.check && r.check->firmwareChanged
                                   ? nlohmann::json(*r.check->firmwareChanged)
                                   : nlohmann::json();
    }
    return j;
}

}  // namespace zelmor::cli
