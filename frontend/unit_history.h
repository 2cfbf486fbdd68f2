// The history as both front ends keep it: one record per unit and operation, made from
// what the front end knows of the unit and of the procedure it ran.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "device/touch_device_manager.h"
#include "frontend/history.h"
#include "platform/clock.h"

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
    // When the operation ended (RecordClock::Now); the system's time when left unset.
    std::optional<std::chrono::system_clock::time_point> time;
};

// The time of a run's records. On the real clock it is the system's time; on the
// virtual clock the system's time when the run began, moved on by the virtual time
// since, so that a simulated run's records lie as far apart, and in the order, of the
// procedures they record.
class RecordClock {
public:
    explicit RecordClock(platform::Clock& clock);
    std::chrono::system_clock::time_point Now() const;

private:
    platform::VirtualClock* const m_virtual;  // null on the real clock
    const std::chrono::system_clock::time_point m_begun;
    const uint64_t m_begunMs;  // the virtual clock's time then
};

// The entry of a record made on this station.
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
