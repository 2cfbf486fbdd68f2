/*
 * Parses a broker's URL, builds the station's topics and keeps one MQTT 3.1.1 connection going on
 * a thread of its own. Start sets up the libmosquitto handle completely and then launches Run,
 * which connects, drives the network loop and waits longer after each failed attempt. The
 * connection and publish callbacks record what happened under m_mutex and signal m_changed, on
 * which WaitConnected and WaitAcknowledged sleep. Since callbacks take m_mutex, library calls that
 * can run them are made without it. Start must succeed before Publish is used.
 */
#include "factory/mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <utility>

#include "platform/format.h"
#include "platform/secret_file.h"

namespace zelmor {

using Clock = std::chrono::steady_clock;

// How long a broker has to answer the connection (its CONNACK).
constexpr std::chrono::seconds CONNECT_ANSWER_TIME(5);

std::optional<MqttUrl> ParseMqttUrl(const std::string& url, std::string& error) {
    MqttUrl parsed;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        parsed.tls = true;
        parsed.port = 8883;
    } else {
        error = "--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not \"" + url + "\"";
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find_first_of("/@?# ") != std::string::npos) {
        error =
            "--mqtt takes a broker's host and port only (credentials come from "
            "mqtt_password_file), not \"" +
            url + "\"";
        return std::nullopt;
    }
    std::string port;
    if (!rest.empty() && rest.front() == '[') {  // [::1]:1883
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "--mqtt: no ']' after the IPv6 address in \"" + url + "\"";
            return std::nullopt;
        }
        parsed.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                error = "--mqtt: \"" + url + "\" is no HOST:PORT";
                return std::nullopt;
            }
            port = rest.substr(close + 2);
        }
    } else if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
        parsed.host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        parsed.host = rest;
    }
    if (parsed.host.empty()) {
        error = "--mqtt names no broker in \"" + url + "\"";
        return std::nullopt;
    }
    if (!port.empty() || rest.back() == ':') {
        const std::optional<unsigned long> value = platform::ParseDecimal(port, 65535);
        if (!value || *value < 1) {
            error = "--mqtt takes a port from 1 to 65535, not \"" + port + "\"";
            return std::nullopt;
        }
        parsed.port = static_cast<int>(*value);
    }
    return parsed;
}

bool CheckTopicName(const char* what, const std::string& name, std::string& error) {
    if (name.empty()) {
        error = std::string("the records' topic needs the ") + what + "'s name (--" + what +
                " NAME, or '" + what + "' in the station file)";
        return false;
    }
    const bool bad = std::any_of(name.begin(), name.end(), [](char c) {
        // The cast lets UTF-8 names through: where char is signed, bytes such as 0xC3 0xBC would
        // be negative and count as control characters below 0x20.
        return c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 ||
               c == 0x7F;
    });
    if (bad) {
        error = std::string("the ") + what + " \"" + name +
                "\" cannot name an MQTT topic: it holds '/', '+' or '#', which would change "
                "the topic";
        return false;
    }
    return true;
}

// The names are joined unchecked; a '/' in `line` would push the station one level down, which is
// what CheckTopicName refuses.
std::string RecordsTopic(const std::string& line, const std::string& station) {
    return "zelmor/" + line + "/" + station + "/records";
}

std::string StatusTopic(const std::string& line, const std::string& station) {
    return "zelmor/" + line + "/" + station + "/status";
}

MqttClient::MqttClient(MqttSettings settings) : m_settings(std::move(settings)) {}

// The thread is joined first because Run uses m_mosq until it ends. After a failed Start there is
// no thread, but the handle may exist and is still destroyed.
MqttClient::~MqttClient() {
    Stop();
    if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
}

bool MqttClient::Start(std::string& error) {
    if (!MosquittoAvailable(error)) return false;
    std::string password;
    if (!m_settings.passwordFile.empty() &&
        !ReadSecretFile(m_settings.passwordFile, "MQTT password file", password, error)) {
        return false;
    }
    // A null id asks for a generated one, which the library allows only with a clean session;
    // otherwise it returns null. `this` comes back to the callbacks as `object`, so the client
    // must stay at its address, and copying is deleted.
    m_mosq = mosquitto_new(m_settings.clientId.empty() ? nullptr : m_settings.clientId.c_str(),
                           m_settings.cleanSession, this);
    if (m_mosq == nullptr) {
        error = "cannot make an MQTT client (a kept session needs a client id)";
        return false;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m_mosq, OnConnect);
    mosquitto_disconnect_callback_set(m_mosq, OnDisconnect);
    mosquitto_publish_callback_set(m_mosq, OnPublish);
    mosquitto_message_callback_set(m_mosq, OnMessage);
    mosquitto_reconnect_delay_set(m_mosq, 1, 30, true);
    // Carries the first failure through the steps below, each of which is skipped once one has
    // failed. Login, will and TLS all have to be set before connecting, since they shape the
    // handshake.
    int result = MOSQ_ERR_SUCCESS;
    if (!m_settings.user.empty()) {
        result = mosquitto_username_pw_set(m_mosq, m_settings.user.c_str(),
                                           password.empty() ? nullptr : password.c_str());
    }
    if (result == MOSQ_ERR_SUCCESS && !m_settings.willTopic.empty()) {
        result = mosquitto_will_set(m_mosq, m_settings.willTopic.c_str(),
                                    static_cast<int>(m_settings.willPayload.size()),
                                    m_settings.willPayload.data(), 1, m_settings.willRetained);
    }
    if (result == MOSQ_ERR_SUCCESS && m_settings.url.tls) {
        // The system's CA store: the broker's certificate must be one it vouches for.
        result = mosquitto_int_option(m_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (result == MOSQ_ERR_SUCCESS)
            result =
                mosquitto_tls_set(m_mosq, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
    }
    if (result != MOSQ_ERR_SUCCESS) {
        error = std::string("cannot set up the MQTT client: ") + mosquitto_strerror(result);
        return false;
    }
    // Publishing comes from other threads than the one that runs the connection.
    mosquitto_threaded_set(m_mosq, true);
    // Started last: Run reads m_mosq without a lock, so the handle must be complete by now.
    m_thread = std::thread([this] { Run(); });
    return true;
}

void MqttClient::Run() {
    std::chrono::seconds delay(1);
    bool first = true;
    for (;;) {
        // mosquitto_reconnect reuses the host, port and keepalive given to mosquitto_connect, so
        // the first attempt must be a connect even if it fails. Success means only that the
        // request went out; the broker's answer arrives in OnConnect.
        int result =
            first ? mosquitto_connect(m_mosq, m_settings.url.host.c_str(), m_settings.url.port, 30)
                  : mosquitto_reconnect(m_mosq);
        first = false;
        if (result == MOSQ_ERR_SUCCESS) {
            // Stop's disconnection ends this loop once it has been sent (else in a second).
            std::optional<Clock::time_point> stopped;
            // A broker that takes the connection but never answers its handshake is not
            // connected: it is said so, and tried again later.
            const Clock::time_point answerBy = Clock::now() + CONNECT_ANSWER_TIME;
            // The count before this attempt's answer. OnConnect raises it for refusals too, so a
            // changed count means the broker spoke, which m_connected alone could not tell.
            uint64_t answersBefore;
            {
                std::lock_guard lock(m_mutex);
                answersBefore = m_answers;
            }
            // Runs callbacks on this thread, and they lock m_mutex, so it must not be held here.
            // The 100 ms limit bounds how long a stop or the answer deadline goes unnoticed.
            while ((result = mosquitto_loop(m_mosq, 100, 1)) == MOSQ_ERR_SUCCESS) {
                bool stopping;
                {
                    std::lock_guard lock(m_mutex);
                    stopping = m_stopping;
                    // Only an accepted login resets the wait; a broker that answers but refuses is
                    // still asked less and less often.
                    if (m_connected) delay = std::chrono::seconds(1);
                    if (m_answers == answersBefore && !stopping && Clock::now() > answerBy) {
                        m_loginRefused = false;
                        m_problem = "the broker at " + m_settings.url.host + ":" +
                                    std::to_string(m_settings.url.port) +
                                    " did not answer the connection within 5 s";
                        // `result` is still MOSQ_ERR_SUCCESS here, so the code after the loop
                        // leaves this text in place.
                        break;
                    }
                }
                if (stopping && !stopped) {
                    stopped = Clock::now();
                    mosquitto_disconnect(m_mosq);
                }
                if (stopped && Clock::now() - *stopped > std::chrono::seconds(1)) break;
            }
        }
        std::unique_lock lock(m_mutex);
        m_connected = false;
        if (m_stopping) return;
        // A refused login keeps the broker's word for it; anything else is the network's.
        if (result != MOSQ_ERR_SUCCESS && !m_loginRefused)
            m_problem = std::string("broker not reachable: ") + mosquitto_strerror(result);
        m_changed.notify_all();
        // Releases the lock while waiting. The predicate makes Stop end the wait at once, while
        // other signals on m_changed do not shorten it.
        m_changed.wait_for(lock, delay, [&] { return m_stopping; });
        if (m_stopping) return;
        // Successive failures wait 1, 2, 4, 8, 16 and then 30 s, as 32 is capped.
        delay = std::min(delay * 2, std::chrono::seconds(30));
    }
}

std::optional<int> MqttClient::Publish(const std::string& topic, const std::string& payload,
                                       int qos, bool retain, std::string& error) {
    int id = 0;
    const int result = mosquitto_publish(
        m_mosq, &id, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
    // Not connected: QoS 1 and 2 messages are queued for the connection to come.
    if (result != MOSQ_ERR_SUCCESS && !(result == MOSQ_ERR_NO_CONN && qos > 0)) {
        error = std::string("cannot publish to ") + topic + ": " + mosquitto_strerror(result);
        return std::nullopt;
    }
    return id;
}

// An acknowledgement that came before this call is found too, since OnPublish stores the ids. An
// id already removed by TakeAcknowledged is not, and gives false at the deadline.
bool MqttClient::WaitAcknowledged(int messageId, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_until(lock, deadline,
                                [&] { return m_acknowledged.count(messageId) > 0; });
}

// Hands over the ids of every publisher on this client, so a caller must skip those it does not
// know.
std::set<int> MqttClient::TakeAcknowledged() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_acknowledged, {});
}

void MqttClient::Subscribe(const std::string& pattern, int qos, MessageHandler handler) {
    bool connected;
    {
        // Storing the pattern and reading m_connected under one lock matches OnConnect, which sets
        // the flag and copies the list under the same lock: a new pattern is either in that copy
        // or sent below, never missed. Patterns add up, but the one handler is replaced.
        std::lock_guard lock(m_mutex);
        m_subscriptions.emplace_back(pattern, qos);
        m_handler = std::move(handler);
        connected = m_connected;
    }
    if (connected) mosquitto_subscribe(m_mosq, nullptr, pattern.c_str(), qos);
}

bool MqttClient::WaitConnected(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_until(lock, deadline, [&] { return m_connected; });
}

bool MqttClient::Connected() const {
    std::lock_guard lock(m_mutex);
    return m_connected;
}

std::string MqttClient::Problem() const {
    std::lock_guard lock(m_mutex);
    return m_problem;
}

// Does nothing without a running thread, so the destructor may call it again. It must not be
// called from a message handler, which runs on the thread being joined. m_stopping is never reset,
// so a stopped client stays stopped.
void MqttClient::Stop() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void MqttClient::OnConnect(struct mosquitto* mosq, void* object, int code) {
    auto* self = static_cast<MqttClient*>(object);
    std::vector<std::pair<std::string, int>> subscriptions;
    {
        std::lock_guard lock(self->m_mutex);
        ++self->m_answers;
        self->m_connected = code == 0;
        self->m_loginRefused = code != 0;
        if (code == 0) {
            self->m_problem.clear();
            subscriptions = self->m_subscriptions;
        } else {
            // A refused login is said as the broker says it; the library tries again.
            self->m_problem =
                std::string("the broker refused the connection: ") + mosquitto_connack_string(code);
        }
    }
    self->m_changed.notify_all();
    for (const auto& [pattern, qos] : subscriptions)
        mosquitto_subscribe(mosq, nullptr, pattern.c_str(), qos);
}

void MqttClient::OnDisconnect(struct mosquitto*, void* object, int code) {
    auto* self = static_cast<MqttClient*>(object);
    {
        std::lock_guard lock(self->m_mutex);
        self->m_connected = false;
        // Code 0 is a disconnection asked for here. An earlier text, such as a refused login, is
        // kept.
        if (code != 0 && self->m_problem.empty())
            self->m_problem = std::string("broker not reachable: ") + mosquitto_strerror(code);
    }
    self->m_changed.notify_all();
}

// The library calls this for QoS 1 and 2 once the broker has completed the acknowledgement, but
// for QoS 0 as soon as the message is sent.
void MqttClient::OnPublish(struct mosquitto*, void* object, int messageId) {
    auto* self = static_cast<MqttClient*>(object);
    {
        std::lock_guard lock(self->m_mutex);
        self->m_acknowledged.insert(messageId);
    }
    self->m_changed.notify_all();
}

void MqttClient::OnMessage(struct mosquitto*, void* object, const struct mosquitto_message* m) {
    auto* self = static_cast<MqttClient*>(object);
    MessageHandler handler;
    {
        std::lock_guard lock(self->m_mutex);
        // Copied so that the handler runs without the lock and may itself call Publish or
        // Subscribe, and so that it survives being replaced meanwhile.
        handler = self->m_handler;
    }
    if (!handler || m->topic == nullptr) return;
    handler(m->topic,
            std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
            m->retain);
}

}  // namespace zelmor
