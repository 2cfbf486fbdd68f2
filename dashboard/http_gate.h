// The line view's connections. cpp-httplib gives each connection a thread from the
// moment it is accepted, and bounds each read but not a request: a client that sends a
// header line every few seconds holds a thread for as long as it likes. Here one thread
// accepts every connection and reads each request whole (TLS, headers and body) while
// waiting on all of them at once; only a request that arrived whole, in time, goes to a
// server thread, which answers it from what was read and closes the connection.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelmor::dashboard {

struct GateLimits {
    // A request arrives whole (the TLS handshake, headers and body) within this time.
    std::chrono::milliseconds requestTimeout{10000};
    size_t perAddress = 4;   // incomplete requests kept from one client address
    size_t pending = 256;    // incomplete requests kept in all
    size_t maxHead = 16384;  // the request line and headers
    size_t maxBody = 1024;   // the body
    std::chrono::seconds writeTimeout{5};
};

// How far the bytes of a request have come: not whole yet, whole (its `length`), or
// refused with a status and its text.
struct RequestScan {
    enum class Kind { Incomplete, Complete, Refused };
    Kind kind = Kind::Incomplete;
    size_t length = 0;
    int status = 0;
    std::string text;
};

RequestScan ScanRequest(std::string_view bytes, const GateLimits& limits);

// Whether a request's Host names this server: the address its connection came to
// (`local`, with the listening `port`; the port may be left out where it is the
// scheme's own), or one of `names` (with or without the port).
bool HostAllowed(std::string_view host, const std::string& local, int port, bool tls,
                 const std::vector<std::string>& names);

// What every request must pass before its route: its Host, GET alone, a bounded target,
// and the access token where there is one (a cookie, a bearer token, or /?token=, which
// is turned into the cookie).
struct AccessRules {
    std::string token;  // empty: none needed
    bool tls = false;
    int port = 0;
    std::vector<std::string> allowedHosts;
};
void InstallAccessRules(httplib::Server& server, AccessRules rules);

// Answers with `status` and `text` as plain text.
void Refuse(httplib::Response& response, int status, const std::string& text);

class GatedServer final : public httplib::Server {
public:
    GatedServer(GateLimits limits, size_t threads);
    ~GatedServer() override;
    GatedServer(const GatedServer&) = delete;
    GatedServer& operator=(const GatedServer&) = delete;

    // Serves HTTPS with this certificate chain and key (PEM); false with `error`.
    bool UseTls(const std::string& certFile, const std::string& keyFile, std::string& error);
    bool Tls() const { return m_tls != nullptr; }

    // Listens on host:port (0: any free port); the port, or -1.
    int Bind(const std::string& host, int port);
    // Accepts and serves until Stop; false when the listening socket failed.
    bool Run();
    void Stop();

    // Answers one request given whole as if from 127.0.0.1 to local:port: the
    // response's bytes. The path of a request without a connection, for tests.
    std::string Answer(const std::string& request, const std::string& local, int port);

    // Called with each accepted socket before its request is read, for tests.
    void OnAccepted(std::function<void(int)> accepted) { m_accepted = std::move(accepted); }

    struct Connection;

private:
    bool Park(std::thread& parked);
    bool Gate();
    void Serve(std::unique_ptr<Connection> connection);

    const GateLimits m_limits;
    const size_t m_threads;
    SSL_CTX* m_tls = nullptr;
    int m_listen = -1;
    int m_wake = -1;  // an eventfd that ends the wait
    std::atomic<bool> m_stopping{false};
    std::function<void(int)> m_accepted;
};

}  // namespace zelmor::dashboard
