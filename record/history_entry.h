// One record of the history: a unit's upgrade or calibration, with the device, the
// firmware before and after, the image that was sent, the outcome, and who made it
// where. What names an entry includes this; the store that keeps them is history.h.
#pragma once

#include <cstdint>
#include <string>

namespace zelmor {

struct HistoryEntry {
    std::string time;        // UTC, "2024-05-01T12:34:56Z" (HistoryTime)
    std::string host;        // the station's host name
    std::string port;        // the device's USB port path, "1-4.2"; may be empty
    std::string serial;      // the unit's USB serial number; empty when it has none
    std::string operation;   // "upgrade" or "calibrate"
    std::string deviceKind;  // "I2C Touch Device", ...
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string firmwareBefore;  // "1.0.0.4"; empty when not known
    std::string firmwareAfter;
    std::string hexPath;      // the HEX file's path as given; empty for a calibration
    std::string imageSha256;  // SHA-256 of the image range that was sent, hex digits
    std::string outcome;      // "success", "failed", "stopped" or "not-verified"
    std::string failure;      // why it failed; empty on success
    // What the check after an upgrade told the unit by: "serial", "port" or "alone";
    // empty when nothing was verified.
    std::string verifiedBy;
    double seconds = 0;
    // Made on the simulated bench rather than on a unit: a demonstration or a test,
    // never a part of a line's quality record.
    bool simulated = false;

    // The record's identity wherever it goes, the central record's key among them: a
    // random UUID in its text form, lower case.
    std::string uuid;
    std::string toolVersion;  // the version of the tool that made the record, "1.0.0.4"
    // Who made it, where and for what.
    std::string station;       // the station's name; the host name unless given
    std::string line;          // the production line; may be empty
    std::string operatorName;  // who ran it; the login name unless given
    std::string workOrder;     // may be empty
    // The serial number of the bridge a controller behind one was reached through: it
    // names the station's fixture, never the unit. Empty for other devices.
    std::string fixture;
    // The release policy that let the image through, where one was in force: the
    // manifest's SHA-256, the key that signed it, the approved image's name and version;
    // and an override of the policy, who gave it and why. Empty otherwise.
    std::string manifestSha256;
    std::string manifestKey;
    std::string approvedImage;
    std::string approvedVersion;
    std::string overrideLogin;
    std::string overrideReason;

    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

}  // namespace zelmor
