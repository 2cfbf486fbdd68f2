// Who makes a station's records, where and for what: the station's name, its line, the
// operator and the work order, from the command line and from the station's settings
// file, and the central record its journal is delivered to.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelmor {

// What every record of a run carries besides the unit's own fields.
struct RecordContext {
    std::string station;       // empty: the host name
    std::string line;          // may be empty
    std::string operatorName;  // empty: the login name
    std::string workOrder;     // may be empty
    // The unit's serial number for a unit without one of its own (a controller behind
    // a bridge), as given for a run of one unit.
    std::string unitSerial;
};

// What a station's settings file may set; what it leaves out is unset.
struct StationSettings {
    std::optional<std::string> station;
    std::optional<std::string> line;
    std::optional<std::string> operatorName;  // the key "operator"
    std::optional<std::string> workOrder;     // the key "work-order"
    std::optional<std::string> central;       // a libpq connection string or URI
    // The MQTT broker the station's feed goes to (mqtt://HOST:PORT, mqtts://...), and its
    // login: the keys "mqtt", "mqtt_user" and "mqtt_password_file".
    std::optional<std::string> mqtt;
    std::optional<std::string> mqttUser;
    std::optional<std::string> mqttPasswordFile;
};

// The settings files, in the order they are read: the system's
// (/etc/zelmor-tptool/station.conf), then the user's
// ($XDG_CONFIG_HOME/zelmor-tptool/station.conf, ~/.config without XDG_CONFIG_HOME).
// None on Windows, whose build reads no settings file.
std::vector<std::string> StationSettingsFiles();

// Reads the settings files (StationSettingsFiles) into `settings`: a key of a later
// file wins over an earlier one; a file that does not exist sets nothing. Each file is
// an INI file of "key = value" lines, with ';' or '#' comments and an optional
// [station] section. False with `error` naming the file (and its line) when one cannot
// be read, holds a line that is no setting, or a key or section this tool does not
// know.
bool ReadStationSettings(StationSettings& settings, std::string& error);

// The same for one file's text, for the messages named `file`.
bool ParseStationSettings(const std::string& text, const std::string& file,
                          StationSettings& settings, std::string& error);

}  // namespace zelmor
