// libFuzzer target: any retained status a station's topic may hold. It is read to at
// most 256 ports of the page's shape, and laid over the ports of the summary so that no
// row shows a record's columns beside another unit's serial number.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "dashboard/station_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelmor::dashboard;
    const std::string payload(reinterpret_cast<const char*>(data), size);
    const std::string topic = "zelmor/L3/station-1/status";
    nlohmann::json status = ReadStationStatus(topic, payload);
    if (status.is_null()) return 0;
    if (status["station"] != "station-1" || status["line"] != "L3") __builtin_trap();
    if (status.contains("ports")) {
        const nlohmann::json& ports = status["ports"];
        if (!ports.is_array() || ports.size() > MAX_STATUS_PORTS) __builtin_trap();
        for (const nlohmann::json& port : ports) {
            if (!port["port"].is_string() || !port["state"].is_string()) __builtin_trap();
        }
    }
    // Two records: units A1 and B2 on ports 1-1 and 1-2 of station-1.
    nlohmann::json summary = {{"ports", nlohmann::json::array()}};
    const std::map<std::string, std::string> recorded = {{"1-1", "A1"}, {"1-2", "B2"}};
    for (const auto& [port, serial] : recorded) {
        summary["ports"].push_back({{"station", "station-1"},
                                    {"port", port},
                                    {"serial", serial},
                                    {"firmwareAfter", "1.0.0.9"}});
    }
    std::map<std::string, nlohmann::json> statuses;
    KeepStationStatus(statuses, topic, std::move(status));
    LayStatuses(summary, statuses);
    if (summary["ports"].size() > recorded.size() + MAX_STATUS_PORTS) __builtin_trap();
    for (const nlohmann::json& row : summary["ports"]) {
        if (!row.contains("firmwareAfter")) continue;
        const auto it = recorded.find(row.value("port", ""));
        if (it == recorded.end() || row.value("serial", "") != it->second) __builtin_trap();
    }
    return 0;
}
