// What every command of the command-line tool shares: the global options and the exit
// statuses.
#pragma once

#include <string>
#include <vector>

#include "record/station_settings.h"

namespace zelmor::cli {

// Exit statuses. EXIT_NOT_VERIFIED: the image was written, but the controller did not
// come back in its application afterwards. EXIT_REFUSED: an image the release policy
// does not allow for the unit.
enum : int {
    EXIT_OK = 0,
    EXIT_FAILED = 1,
    EXIT_USAGE = 2,
    EXIT_NOT_VERIFIED = 3,
    EXIT_REFUSED = 4,
};

struct GlobalOptions {
    bool simulate = false;
    std::string benchFile;
    bool virtualTime = false;
    bool trace = false;
    std::string profileFile;
    bool json = false;
    bool yes = false;            // answer every confirmation with OK
    bool noProgress = false;     // no progress bar even on a terminal
    std::string historyFile;     // the history database; empty: the default one
    bool noHistory = false;      // record nothing
    bool waitForDevice = false;  // --wait=device: restarts end when the device is back
    // The release policy: the signed manifest (empty: none), the trusted keys named
    // (none: the default folder's), and the technician's overrides.
    std::string policyFile;
    std::vector<std::string> trustedKeys;
    bool allowDowngrade = false;
    std::string reason;
    bool reflash = false;
    // Who records, where and for what: --station, --line, --operator, --work-order and
    // --unit-serial over the station's settings file.
    RecordContext record;
    // The central record the history is delivered to (--central, or the station file's
    // central): a libpq connection string; empty: none.
    std::string central;
    // The MQTT broker the station's status goes to (--mqtt, or the station file's mqtt
    // for a run on real devices), and its login from the station file; empty: none.
    std::string mqtt;
    std::string mqttUser;
    std::string mqttPasswordFile;
    // Whether standard input and standard error are terminals; set by main.
    bool inputIsTerminal = false;
    bool errorIsTerminal = false;
};

}  // namespace zelmor::cli
