// A history entry of an upgrade as the tests record it: an I2C controller on `port`,
// flashed from 1.0.0.4 (to 1.0.0.5 when it succeeded), with an identity of its own.
#pragma once

#include <string>

#include "platform/identity.h"
#include "record/history_entry.h"

namespace zelmor::test {

inline HistoryEntry UpgradeEntry(const std::string& time, const std::string& port,
                                 const std::string& outcome, const std::string& hexPath) {
    HistoryEntry e;
    e.time = time;
    e.host = "station-1";
    e.port = port;
    e.operation = "upgrade";
    e.deviceKind = "I2C Touch Device";
    e.vendorId = 0x2D1F;
    e.productId = 0x0003;
    e.firmwareBefore = "1.0.0.4";
    e.firmwareAfter = outcome == "success" ? "1.0.0.5" : "";
    e.hexPath = hexPath;
    e.imageSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    e.outcome = outcome;
    e.failure = outcome == "success" ? "" : "Upgrade firmware failed";
    e.seconds = 35.25;
    e.serial = "ZT-4711";
    e.verifiedBy = outcome == "success" ? "serial" : "";
    e.uuid = NewUuid();
    e.station = "station-1";
    return e;
}

}  // namespace zelmor::test
