// The stations' retained statuses as the line view keeps them: each read as far as it
// holds the page's shape, bounded (whoever may publish on the broker can retain a status
// of any size there), and laid over the ports of the summary.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace zelmor::dashboard {

// The most ports kept of one station's status, and the largest status read at all.
constexpr size_t MAX_STATUS_PORTS = 256;
constexpr size_t MAX_STATUS_BYTES = 64 * 1024;

// A station's retained status, `payload` on `topic` (zelmor/LINE/STATION/status), in the
// shape the page reads: "line" and "station" from the topic, "state" where it is a text,
// and "ports", each with its "port" (a text) and "state", and "percent" (a number) and
// "serial" (a text) where they are so; a port without a name is left out. Past
// MAX_STATUS_PORTS the ports are dropped and "dropped" says so; a payload larger than
// MAX_STATUS_BYTES, or no JSON object, keeps no port and says why in "dropped".
nlohmann::json ReadStationStatus(const std::string& topic, const std::string& payload);

// The statuses by topic; a new status of a station replaces its last, except that one
// without ports (the station went away) keeps the ports it had.
void KeepStationStatus(std::map<std::string, nlohmann::json>& statuses, const std::string& topic,
                       nlohmann::json status);

// Lays the statuses over the summary's ports (each the last record of a station's port):
// a port a status names takes its state, percent and serial, and the columns of the last
// record stay only where they are of the unit the status names; a port no record has is
// added; an offline station's ports are offline. Adds "stations" (each station's line,
// name and whether it is online) and "dropped" (what was not read of a status). The work
// grows with the ports, not their square.
void LayStatuses(nlohmann::json& summary, const std::map<std::string, nlohmann::json>& statuses);

}  // namespace zelmor::dashboard
