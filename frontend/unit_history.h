// The history as both front ends keep it: one record per unit and operation, made from
// what the front end knows of the unit and of the procedure it ran.
#pragma once

#include <optional>
#include <string>

#include "device/touch_device_manager.h"
#include "frontend/history.h"
#include "frontend/upgrade_check.h"

namespace zelmor {

// Where a run's records go, from its command line.
struct HistoryTarget {
    std::string file;        // --history FILE; empty: the default database
    bool disabled = false;   // --no-history
    bool simulated = false;  // the run is on the simulated bench (--simulate)
};

// Whether a run records anything: never with --no-history, and on the simulated bench
// only into a database named for it, so that a demonstration, a script or a test never
// reaches the station's own history.
bool KeepsHistory(const HistoryTarget& target);

struct UnitRecord {
    std::string operation;  // "upgrade" or "calibrate"
    TOUCH_DEVICE_INFO device{};
    std::string firmwareBefore;
    std::string firmwareAfter;  // empty when not known
    std::string hexPath;
    std::string imageSha256;
    std::string outcome;     // "success", "failed", "stopped" or "not-verified"
    std::string verifiedBy;  // VerifiedByName of a verified upgrade; empty otherwise
    std::string failure;
    double seconds = 0;
};

// The entry of a record made now on this station.
HistoryEntry UnitHistoryEntry(const UnitRecord& record, bool simulated);

// A record the database could not take: why, and the record as one line (HistoryLine)
// for the front end to show instead.
struct UnkeptRecord {
    std::string warning;
    std::string line;
};

// Stores the record where the target says, or nowhere (KeepsHistory). Safe to call
// from several threads.
std::optional<UnkeptRecord> RecordInHistory(const HistoryTarget& target, const UnitRecord& record);

// The SHA-256 of the image range that the last successful CheckHexFile read, as
// hex-check prints it. It must be taken before an upgrade: the data phase raises the
// range's end to whole blocks.
std::string ImageSha256(const CTouchDeviceManager& manager);

}  // namespace zelmor
