// A broker of the test's own (Debian's mosquitto on 127.0.0.1, a free port, its
// persistence in the test's folder) and a consumer of a station's records on it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "frontend/mqtt.h"

namespace zelmor::test {

// A free port for a broker, below the system's range of ephemeral ports (32768 and up):
// there no client's own end of a connection can take it while the broker restarts, and a
// client reconnecting to it cannot be connected to itself.
inline int FreePort() {
    static unsigned next = static_cast<unsigned>(getpid()) * 7919u;
    for (int tries = 0; tries < 1000; ++tries) {
        const int port = 20000 + static_cast<int>(next++ % 12000);
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(s);
        if (free) return port;
    }
    ADD_FAILURE() << "no free port below 32000";
    return 0;
}

inline bool Listening(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return up;
}

// mosquitto on 127.0.0.1:port, its persistence in `folder`; with a password file, only
// its logins are let in.
class Broker {
public:
    Broker(std::string folder, int port, std::string passwords = {})
        : m_folder(std::move(folder)), m_port(port) {
        std::ofstream config(m_folder + "/mosquitto.conf");
        config << "listener " << port << " 127.0.0.1\npersistence true\npersistence_location "
               << m_folder << "/\nuser " << getpwuid(getuid())->pw_name << '\n';
        if (passwords.empty()) {
            config << "allow_anonymous true\n";
        } else {
            config << "allow_anonymous false\npassword_file " << passwords << '\n';
        }
    }
    ~Broker() { Stop(); }

    void Start() {
        m_pid = fork();
        if (m_pid == 0) {
            const std::string log = m_folder + "/broker.log";
            freopen(log.c_str(), "a", stdout);
            freopen(log.c_str(), "a", stderr);
            const std::string config = m_folder + "/mosquitto.conf";
            // The broker is in /usr/sbin, which a user's PATH may not hold.
            execl("/usr/sbin/mosquitto", "mosquitto", "-c", config.c_str(), nullptr);
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Listening(m_port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(Listening(m_port)) << "mosquitto did not start";
    }
    // Ends it as a service manager does: it saves what it holds first.
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    MqttUrl Url() const { return {"127.0.0.1", m_port, false}; }

private:
    const std::string m_folder;
    const int m_port;
    pid_t m_pid = -1;
};

// A consumer such as a factory's MES: a kept session, so that records sent while it
// or the broker was away reach it once both are back; it tells repeats by UUID.
class Consumer {
public:
    explicit Consumer(const MqttUrl& url)
        : m_client([&] {
              MqttSettings settings;
              settings.url = url;
              settings.clientId = "line-mes";
              settings.cleanSession = false;
              return settings;
          }()) {
        m_client.Subscribe("zelmor/L3/station-1/records", 1,
                           [this](const std::string&, const std::string& payload, bool) {
                               const auto record = nlohmann::json::parse(payload);
                               std::lock_guard lock(m_mutex);
                               ++m_received[record.at("uuid").get<std::string>()];
                           });
        std::string error;
        EXPECT_TRUE(m_client.Start(error)) << error;
        EXPECT_TRUE(
            m_client.WaitConnected(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    }
    std::map<std::string, int> Received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    // Before the client: its thread, which fills them, ends before they go.
    std::mutex m_mutex;
    std::map<std::string, int> m_received;
    MqttClient m_client;
};

}  // namespace zelmor::test
