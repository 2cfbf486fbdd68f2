// A mosquitto broker of a test's own (Debian's, in /usr/sbin) on 127.0.0.1, on a port
// below the ephemeral range, its persistence in the test's folder.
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
#include <fstream>
#include <string>
#include <thread>

#include "factory/mqtt.h"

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
    std::string UrlText() const { return "mqtt://127.0.0.1:" + std::to_string(m_port); }

private:
    const std::string m_folder;
    const int m_port;
    pid_t m_pid = -1;
};

}  // namespace zelmor::test
