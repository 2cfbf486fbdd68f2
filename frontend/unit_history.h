// The history as both front ends keep it: one record per unit and operation, made from
// what the front end knows of the unit and of the procedure it ran.
#pragma once

#include <optional>
#include <string>

#include "device/touch_device_manager.h"
#include "frontend/upgrade_check.h"
#include "frontend/verdict.h"
#include "policy/release_policy.h"
#include "record/history_entry.h"
#include "record/station_settings.h"

namespace zelmor {

// Where a run's records go, from its command line.
struct HistoryTarget {
    std::string file;         // --history FILE; empty: the default database
    bool disabled = false;    // --no-history
    bool simulated = false;   // the run is on the simulated bench (--simulate)
    RecordContext context{};  // who records, where and for what
};

// Whether a run records anything: never with --no-history, and on the simulated bench
// only into a database named for it, so that a demonstration, a script or a test never
// reaches the station's own history.
bool KeepsHistory(const HistoryTarget& target);

enum class Operation { Upgrade, Calibrate };

// "upgrade" or "calibrate", as records name the operation.
const char* OperationName(Operation operation);

// What became of one unit's run, whichever front end ran it and however.
struct UnitResult {
    Operation operation = Operation::Upgrade;
    int number = 0;  // the device's number in the search before the run
    TOUCH_DEVICE_INFO record{};
    // The serial number the operator gave a unit that has none of its own (a scanned
    // label); empty otherwise.
    std::string givenSerial;
    Verdict verdict = Verdict::Failed;
    std::string failure;                // the text the procedure reported, unless it succeeded
    std::string reason;                 // the system's word on the device call that failed
    std::optional<UpgradeCheck> check;  // after an upgrade that wrote the image
    double seconds = 0;
    // What the release policy, where one was in force, said of the image for the unit,
    // and the rule that refused it (PolicyRuleName); empty without a refusal.
    std::optional<PolicyRecord> policy;
    std::string refusedBy;
};

// Sets the run's verdict from its procedure's outcome, whether the image was written in
// full (ProcedureResult::imageWritten) and the check after an upgrade (`result.check`).
// A unit that is not verified keeps why where a failure keeps its text (`failure`): the
// check's line without its "Upgrade not verified: ", or the procedure's own failure
// after the image was written.
void SetVerdict(UnitResult& result, ProcedureOutcome outcome, bool imageWritten);

// The unit's serial number: its own, or the one it was given; empty when neither.
std::string SerialOf(const UnitResult& result);

// The history's entry for the run, with the HEX file and its digest for an upgrade; the
// time, the host and whether it was simulated are set as it is stored.
HistoryEntry HistoryEntryOf(const UnitResult& result, const std::string& hexPath,
                            const std::string& imageSha256);

// A record the database could not take: why, and the record as one line (HistoryLine)
// for the front end to show instead.
struct UnkeptRecord {
    std::string warning;
    std::string line;
    // Not kept because its time cannot be (a clock past what the history holds), not for
    // a fault of the database: no record of the run is kept anywhere, and it fails.
    bool refused = false;
};

// Stores the entry where the target says, or nowhere (KeepsHistory), made now on this
// station: with a new UUID (unless it has one), this tool's version and the target's
// context (the station's name, the host name unless given; the operator, the login name
// unless given; the context's unit serial number for a unit without one of its own).
// Safe to call from several threads. The record's time is `now` (seconds since 1970),
// else the system clock's.
std::optional<UnkeptRecord> RecordInHistory(const HistoryTarget& target, HistoryEntry entry,
                                            std::optional<int64_t> now = std::nullopt);

// The SHA-256 of the image range that the last successful CheckHexFile read, as
// hex-check prints it. It must be taken before an upgrade: the data phase raises the
// range's end to whole blocks.
std::string ImageSha256(const CTouchDeviceManager& manager);

}  // namespace zelmor
