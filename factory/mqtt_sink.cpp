/*
 * Turns history records and port states into JSON messages on an MqttClient, all at QoS 1. Deliver
 * remembers which message id carries which record until the acknowledgement comes, so repeated
 * calls do not publish a waiting record twice. The status feed holds back changes that come too
 * fast: Update stores them, and the caller has to call Flush to get them out.
 */
#include "factory/mqtt_sink.h"

#include <nlohmann/json.hpp>

#include "record/record_json.h"

namespace zelmor {

MqttSettings StationFeedSettings(const MqttUrl& url, const std::string& line,
                                 const std::string& station, std::string user,
                                 std::string passwordFile) {
    MqttSettings settings;
    settings.url = url;
    settings.user = std::move(user);
    settings.passwordFile = std::move(passwordFile);
    settings.willTopic = StatusTopic(line, station);
    settings.willPayload = OFFLINE_STATUS;
    // Retained, so that a consumer who subscribes after the station has gone still sees it
    // offline.
    settings.willRetained = true;
    return settings;
}

MqttRecordSink::MqttRecordSink(MqttClient& client, std::string topic)
    : m_client(client), m_topic(std::move(topic)) {}

std::vector<int64_t> MqttRecordSink::Deliver(
    const std::vector<std::pair<int64_t, HistoryEntry>>& records,
    std::chrono::steady_clock::time_point deadline) {
    for (const auto& [id, entry] : records) {
        if (m_published.count(id)) continue;
        std::string payload;
        AppendRecordJson(entry, payload);
        std::string error;
        const std::optional<int> message = m_client.Publish(m_topic, payload, 1, false, error);
        if (!message) break;  // tried again at the next delivery
        m_onTheirWay[*message] = id;
        m_published.insert(id);
    }
    for (const auto& [message, id] : m_onTheirWay) {
        // Once the deadline has passed, waiting for the rest is pointless; those already
        // acknowledged are still collected below.
        if (!m_client.WaitAcknowledged(message, deadline)) break;
    }
    std::vector<int64_t> delivered;
    for (const int message : m_client.TakeAcknowledged()) {
        const auto it = m_onTheirWay.find(message);
        // The client may also carry other messages, such as the status, whose ids are not in this
        // map.
        if (it == m_onTheirWay.end()) continue;
        delivered.push_back(it->second);
        m_published.erase(it->second);
        m_onTheirWay.erase(it);
    }
    return delivered;
}

MqttStatusFeed::MqttStatusFeed(MqttClient& client, std::string topic)
    : m_client(client), m_topic(std::move(topic)) {}

std::string MqttStatusFeed::Payload(const std::vector<PortStatus>& ports) {
    nlohmann::json status = {{"state", "online"}, {"ports", nlohmann::json::array()}};
    for (const PortStatus& port : ports) {
        nlohmann::json p = {{"port", port.port}, {"state", port.state}};
        if (port.percent >= 0) p["percent"] = port.percent;
        if (!port.serial.empty()) p["serial"] = port.serial;
        status["ports"].push_back(std::move(p));
    }
    // The replace handler puts U+FFFD for invalid UTF-8, for instance in a serial, where the
    // default would throw.
    return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void MqttStatusFeed::Update(const std::vector<PortStatus>& ports,
                            std::chrono::steady_clock::time_point now) {
    m_ports = ports;
    // Compared with what was last sent: idle sent, flashing held back, then idle again within the
    // second leaves nothing to publish.
    m_waiting = !m_sent || *m_sent != ports;
    if (m_waiting && (!m_last || now - *m_last >= std::chrono::seconds(1))) Publish(now);
}

std::optional<std::chrono::steady_clock::time_point> MqttStatusFeed::Flush(
    std::chrono::steady_clock::time_point now) {
    if (!m_waiting) return std::nullopt;
    if (!m_last || now - *m_last >= std::chrono::seconds(1)) {
        Publish(now);
        return std::nullopt;
    }
    return *m_last + std::chrono::seconds(1);
}

void MqttStatusFeed::Offline(std::chrono::steady_clock::time_point deadline) {
    std::string error;
    if (const std::optional<int> message =
            m_client.Publish(m_topic, OFFLINE_STATUS, 1, true, error))
        m_client.WaitAcknowledged(*message, deadline);
    // Drops a held-back change, so that a later Flush does not put "online" over the offline
    // status.
    m_waiting = false;
}

void MqttStatusFeed::Publish(std::chrono::steady_clock::time_point now) {
    std::string error;
    // A failure leaves m_sent, m_last and m_waiting as they were, so the next Update with unsent
    // changes or the next Flush tries again.
    if (!m_client.Publish(m_topic, Payload(m_ports), 1, true, error)) return;
    m_sent = m_ports;
    m_last = now;
    m_waiting = false;
    ++m_published;
}

}  // namespace zelmor
