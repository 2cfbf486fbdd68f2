/*
 * Turns status payloads into a checked JSON shape and merges them into the summary.
 * ReadStationStatus copies only fields of the expected type into a new object, and LayStatuses
 * relies on that when it reads them without testing their types again. KeepStationStatus stands
 * between the two: it stores a status by topic, and one without a "ports" key takes over the ports
 * stored before, while an empty array replaces them. None of these functions takes a lock; the map
 * and the summary belong to the caller.
 */
#include "dashboard/station_status.h"

#include <optional>
#include <unordered_map>

namespace zelmor::dashboard {

namespace {

// The text under `key`, when it is one.
std::optional<std::string> TextOf(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string Dropped(const std::string& station, size_t count, const char* what, size_t most) {
    return "status of " + station + " dropped: " + std::to_string(count) + " " + what +
           " (at most " + std::to_string(most) + ")";
}

// The key of a station's port in the index of the summary's ports.
std::string PortKey(const std::string& station, const std::string& port) {
    // The NUL keeps the parts apart: station "A1" with port "2" and station "A" with port "12"
    // would otherwise share the key "A12".
    std::string key = station;
    key += '\0';
    key += port;
    return key;
}

}  // namespace

nlohmann::json ReadStationStatus(const std::string& topic, const std::string& payload) {
    // The topic names the station, whatever the payload says.
    const size_t first = topic.find('/') + 1, second = topic.find('/', first);
    // For "zelmor/L1/S4/status" the three positions are 7, 9 and 12, which cut out "L1" and "S4".
    const size_t third = topic.find('/', second + 1);
    nlohmann::json status = nlohmann::json::object();
    status["line"] = topic.substr(first, second - first);
    const std::string station = topic.substr(second + 1, third - second - 1);
    status["station"] = station;
    // Tested before parsing, so an oversized payload costs no parse. The empty array set here
    // makes KeepStationStatus drop the earlier ports instead of carrying them over.
    if (payload.size() > MAX_STATUS_BYTES) {
        status["ports"] = nlohmann::json::array();
        status["dropped"] = Dropped(station, payload.size(), "bytes", MAX_STATUS_BYTES);
        return status;
    }
    const nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
    if (!parsed.is_object()) return nullptr;
    if (const std::optional<std::string> state = TextOf(parsed, "state")) status["state"] = *state;
    const auto ports = parsed.find("ports");
    // No "ports" key is set on this way out, which lets KeepStationStatus carry the earlier ports
    // over.
    if (ports == parsed.end() || !ports->is_array()) return status;
    nlohmann::json kept = nlohmann::json::array();
    size_t dropped = 0;
    for (const nlohmann::json& port : *ports) {
        if (!port.is_object()) continue;
        const std::optional<std::string> name = TextOf(port, "port");
        if (!name) continue;
        // Only named ports count toward the limit. The loop runs on to count the rest, so 260 of
        // them keep 256 and report 4.
        if (kept.size() == MAX_STATUS_PORTS) {
            ++dropped;
            continue;
        }
        nlohmann::json shown = {{"port", *name}, {"state", TextOf(port, "state").value_or("idle")}};
        if (const auto percent = port.find("percent");
            percent != port.end() && percent->is_number()) {
            shown["percent"] = *percent;
        }
        if (const std::optional<std::string> serial = TextOf(port, "serial")) {
            shown["serial"] = *serial;
        }
        kept.push_back(std::move(shown));
    }
    status["ports"] = std::move(kept);
    if (dropped > 0) status["dropped"] = Dropped(station, dropped, "ports", MAX_STATUS_PORTS);
    return status;
}

void KeepStationStatus(std::map<std::string, nlohmann::json>& statuses, const std::string& topic,
                       nlohmann::json status) {
    // A station that went away keeps the ports it had, each shown offline.
    const auto it = statuses.find(topic);
    if (!status.contains("ports") && it != statuses.end() && it->second.contains("ports")) {
        status["ports"] = std::move(it->second["ports"]);
    }
    statuses[topic] = std::move(status);
}

void LayStatuses(nlohmann::json& summary, const std::map<std::string, nlohmann::json>& statuses) {
    nlohmann::json& ports = summary["ports"];
    std::unordered_map<std::string, size_t> index;  // the summary's ports by station and port
    // If two rows are of one port, emplace keeps the first, and a status is laid over that one.
    for (size_t i = 0; i < ports.size(); ++i)
        index.emplace(PortKey(ports[i].value("station", ""), ports[i].value("port", "")), i);
    std::unordered_map<std::string, bool> offline;  // by station
    nlohmann::json stations = nlohmann::json::array();
    nlohmann::json dropped = nlohmann::json::array();
    for (const auto& [topic, status] : statuses) {
        const std::string station = status.value("station", "");
        const bool away = status.value("state", "") == "offline";
        offline[station] = offline[station] || away;
        stations.push_back({{"line", status.value("line", "")},
                            {"station", station},
                            {"state", away ? "offline" : "online"}});
        if (const auto note = status.find("dropped"); note != status.end())
            dropped.push_back(*note);
        const auto now = status.find("ports");
        if (now == status.end()) continue;
        for (const nlohmann::json& port : *now) {
            const std::string name = port.value("port", "");
            // ports.size() is the position a new row will get, so the push has to follow before
            // anything else is added. `shown` is taken after it because push_back can move the
            // rows.
            const auto [at, added] = index.emplace(PortKey(station, name), ports.size());
            if (added) ports.push_back({{"station", station}, {"port", name}});
            nlohmann::json& shown = ports[at->second];
            const std::string state = port.value("state", "idle");
            // The last record's columns are of the unit the status names, or, on a port
            // with no unit now, of the last unit there; a unit in progress without a
            // serial number is not known to be the record's.
            const auto serial = port.find("serial");
            // A row with serial "A7" loses its record's columns to a status that names "A8". A
            // status without a serial keeps them when the port is idle or offline and clears them
            // in any other state.
            const bool sameUnit = serial != port.end()
                                      ? shown.value("serial", "") == serial->get<std::string>()
                                      : state == "idle" || state == "offline";
            if (!sameUnit) {
                for (const char* column :
                     {"outcome", "time", "serial", "deviceKind", "firmwareAfter", "operation"})
                    shown.erase(column);
            }
            shown["state"] = away ? "offline" : state;
            // The ports of a station that is away may be carried over from an earlier status, so
            // their percent is not laid over the row.
            if (port.contains("percent") && !away) shown["percent"] = port["percent"];
            if (serial != port.end()) shown["serial"] = *serial;
        }
    }
    // Runs after all statuses are read, so that ports known only from records go offline too. Rows
    // of a station without a status stay as they are.
    for (nlohmann::json& port : ports) {
        const auto it = offline.find(port.value("station", ""));
        if (it != offline.end() && it->second) port["state"] = "offline";
    }
    summary["stations"] = std::move(stations);
    summary["dropped"] = std::move(dropped);
}

}  // namespace zelmor::dashboard
