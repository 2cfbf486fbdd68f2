// What a station tells the factory's systems over MQTT: every record, published at
// QoS 1 to zelmor/LINE/STATION/records as the JSON that `history --json` lists, counted
// as delivered only once the broker acknowledged it (a consumer tells a record sent
// again by its UUID); and its ports' status, kept retained at zelmor/LINE/STATION/status,
// published at most once a second, with "offline" as the connection's last will.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "factory/mqtt.h"
#include "record/history_entry.h"

namespace zelmor {

// The journal's sink of the broker's feed (Journal::Waiting, MarkDelivered).
inline constexpr const char* MQTT_SINK = "mqtt";

// The "offline" status: what a station's status says once it has gone.
inline constexpr const char* OFFLINE_STATUS = R"({"state":"offline"})";

// The connection's settings of a station's feed: its last will the "offline" status.
MqttSettings StationFeedSettings(const MqttUrl& url, const std::string& line,
                                 const std::string& station, std::string user,
                                 std::string passwordFile);

class MqttRecordSink {
public:
    MqttRecordSink(MqttClient& client, std::string topic);

    // Publishes each record that is not on its way already (a record is named by the
    // caller's id for it, a journal row's), then waits until the deadline for the broker
    // to acknowledge what is on its way; returns the ids of the records it acknowledged
    // since the last call, which are delivered.
    std::vector<int64_t> Deliver(const std::vector<std::pair<int64_t, HistoryEntry>>& records,
                                 std::chrono::steady_clock::time_point deadline);

    // Records published and not acknowledged yet.
    size_t OnTheirWay() const { return m_onTheirWay.size(); }

private:
    MqttClient& m_client;
    const std::string m_topic;
    std::map<int, int64_t> m_onTheirWay;  // by message id
    std::set<int64_t> m_published;
};

// A port's state as the status says it.
struct PortStatus {
    std::string port;
    std::string state;   // "idle", "flashing", "done", "failed"
    int percent = -1;    // flashing: how far; -1 otherwise
    std::string serial;  // the unit's, where it has one
    friend bool operator==(const PortStatus&, const PortStatus&) = default;
};

// The retained status: what the ports are doing, at most once a second.
class MqttStatusFeed {
public:
    MqttStatusFeed(MqttClient& client, std::string topic);

    // The ports as they are now: published at `now` when the last status went out a
    // second ago or more, else kept for Flush.
    void Update(const std::vector<PortStatus>& ports, std::chrono::steady_clock::time_point now);
    // Publishes what Update kept, once its second has passed; when it publishes next
    // (nullopt: nothing waits).
    std::optional<std::chrono::steady_clock::time_point> Flush(
        std::chrono::steady_clock::time_point now);

    // The station ends: its status says so at once, as its last will would (waiting for
    // the broker's acknowledgement until the deadline).
    void Offline(std::chrono::steady_clock::time_point deadline);

    // The status's JSON.
    static std::string Payload(const std::vector<PortStatus>& ports);

    size_t Published() const { return m_published; }

private:
    void Publish(std::chrono::steady_clock::time_point now);

    MqttClient& m_client;
    const std::string m_topic;
    std::vector<PortStatus> m_ports;
    std::optional<std::vector<PortStatus>> m_sent;
    std::optional<std::chrono::steady_clock::time_point> m_last;
    bool m_waiting = false;
    size_t m_published = 0;
};

}  // namespace zelmor
