// The station's feed for the factory's systems over MQTT: its records and its ports'
// status, on topics named by the line and the station. libmosquitto is loaded when a
// broker is first used (mosquitto_on_demand.cpp), never at a program's start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace zelmor {

// A broker: mqtt://HOST[:PORT] (1883 by default), or mqtts://HOST[:PORT] (8883), whose
// certificate the system's CA store must vouch for.
struct MqttUrl {
    std::string host;
    int port = 1883;
    bool tls = false;
};

std::optional<MqttUrl> ParseMqttUrl(const std::string& url, std::string& error);

// A line's or a station's name as a topic level: refused when empty, or when it holds
// '/', '+' or '#' (which would change the topic) or a control character.
bool CheckTopicName(const char* what, const std::string& name, std::string& error);

// zelmor/LINE/STATION/records and zelmor/LINE/STATION/status.
std::string RecordsTopic(const std::string& line, const std::string& station);
std::string StatusTopic(const std::string& line, const std::string& station);

struct MqttSettings {
    MqttUrl url;
    std::string clientId;      // empty: one the broker gives (a clean session only)
    bool cleanSession = true;  // false: the broker keeps the session and its messages
    std::string user;          // empty: no login
    std::string passwordFile;  // the login's password; only its owner may read the file
    // The last will: published by the broker when the client goes away unasked.
    std::string willTopic;
    std::string willPayload;
    bool willRetained = false;
};

// One connection to a broker, kept by a thread of its own, which connects again (after
// 1 s, then twice as long each time, at most 30 s apart) when the broker goes away, is
// not there yet, or refuses the login.
class MqttClient {
public:
    using MessageHandler =
        std::function<void(const std::string& topic, const std::string& payload, bool retained)>;

    explicit MqttClient(MqttSettings settings);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Loads the library, reads the password and starts connecting. False with `error`
    // for what connecting later would not change: no library, a password file that
    // cannot be used, a URL the library refuses. A broker that is not there is no error.
    bool Start(std::string& error);

    // Queues a message; its id, or nullopt with `error`. QoS 1 and 2 messages are sent
    // again after a reconnection until the broker acknowledges them.
    std::optional<int> Publish(const std::string& topic, const std::string& payload, int qos,
                               bool retain, std::string& error);
    // Whether the broker acknowledged the message by the deadline.
    bool WaitAcknowledged(int messageId, std::chrono::steady_clock::time_point deadline);
    // Ids of acknowledged messages, which are forgotten here once taken.
    std::set<int> TakeAcknowledged();

    // Subscribes to `pattern` now and after every reconnection; `handler` runs on the
    // library's thread.
    void Subscribe(const std::string& pattern, int qos, MessageHandler handler);

    // Waits for the connection until the deadline; false when it is not up by then.
    bool WaitConnected(std::chrono::steady_clock::time_point deadline);
    bool Connected() const;
    // Why the connection is not up: "broker not reachable: ...", "login refused: ...".
    std::string Problem() const;

    // Ends the connection cleanly (no last will) and its thread.
    void Stop();

private:
    void Run();

    static void OnConnect(::mosquitto*, void* self, int code);
    static void OnDisconnect(::mosquitto*, void* self, int code);
    static void OnPublish(::mosquitto*, void* self, int messageId);
    static void OnMessage(::mosquitto*, void* self, const ::mosquitto_message*);

    const MqttSettings m_settings;
    ::mosquitto* m_mosq = nullptr;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    bool m_stopping = false;
    std::condition_variable m_changed;
    bool m_connected = false;
    uint64_t m_answers = 0;  // the broker's answers to a connection, refusals included
    std::string m_problem;
    bool m_loginRefused = false;  // m_problem is the broker's refusal of the login
    std::set<int> m_acknowledged;
    std::vector<std::pair<std::string, int>> m_subscriptions;
    MessageHandler m_handler;
};

// Whether libmosquitto (libmosquitto.so.1) can be loaded; a text saying why not.
bool MosquittoAvailable(std::string& why);

}  // namespace zelmor
