/*
 * Puts a poll loop in front of cpp-httplib, so that a slow client holds no worker thread while its
 * request arrives. Gate accepts and reads connections without blocking and asks ScanRequest after
 * each read whether the request is incomplete, refused or complete. A complete one goes to the
 * pool, where Serve hands its bytes to the library through a stream, and the handler from
 * InstallAccessRules judges it before routing. Bind, and UseTls where wanted, come before Run;
 * Stop makes Run return.
 */
#include "dashboard/http_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "dashboard/settings.h"

namespace zelmor::dashboard {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t MAX_TARGET = 2048;  // the longest request line's target taken
constexpr const char* TOKEN_COOKIE = "zelmor_token";

// Changes ASCII letters only and does not depend on the locale; other bytes pass as they are.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because this form of std::equal would read past the end of a
// shorter b.
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// Spaces and tabs are the blanks HTTP allows around a header's value. The result is a view into
// the caller's text, which must outlive it.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

RequestScan Refusal(int status, std::string text) {
    return {RequestScan::Kind::Refused, 0, status, std::move(text)};
}

// Covers the statuses the gate itself sends; an answer refused by the access rules is worded by
// the library.
const char* Reason(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Error";
    }
}

// An address as a text, an IPv4 address mapped into IPv6 as the IPv4 address.
std::string AddressText(const sockaddr_storage& address, int& port) {
    // Stays empty, with port 0, for an address of another family.
    char text[INET6_ADDRSTRLEN] = "";
    port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = ntohs(v6.sin6_port);
        // The IPv4 address is the last four of the sixteen bytes, from index 12. Written this way,
        // a client has one name in the counts per address, whichever form its socket reports.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        }
    }
    return text;
}

// The token a request carries: its cookie, or an Authorization header's bearer token.
std::string TokenOf(const httplib::Request& request) {
    // The Authorization header comes before the cookie. "Bearer " is matched as written, and 7 is
    // its length.
    const std::string authorization = request.get_header_value("Authorization");
    if (authorization.rfind("Bearer ", 0) == 0) return authorization.substr(7);
    const std::string cookies = request.get_header_value("Cookie");
    const std::string name = std::string(TOKEN_COOKIE) + "=";
    // Goes from pair to pair and compares only at the start of each, with the "=" included, so a
    // cookie whose name merely contains or begins with this one does not match.
    for (size_t at = 0; at < cookies.size();) {
        while (at < cookies.size() && cookies[at] == ' ')
            ++at;
        // The last pair has no semicolon: find then gives npos, and min turns it into the end of
        // the text.
        const size_t end = std::min(cookies.find(';', at), cookies.size());
        if (cookies.compare(at, name.size(), name) == 0)
            return cookies.substr(at + name.size(), end - at - name.size());
        at = end + 1;
    }
    return {};
}

}  // namespace

// Judges the bytes from their beginning and keeps nothing between calls, so it can be asked again
// whenever more has arrived. An empty result means that the request is still incomplete.
RequestScan ScanRequest(std::string_view bytes, const GateLimits& limits) {
    const size_t end = bytes.find("\r\n\r\n");
    // A head that could still fit is waited for. With a limit of 8192, 8192 bytes without the
    // blank line are incomplete and 8193 are refused.
    if (end == std::string_view::npos || end + 4 > limits.maxHead) {
        if (bytes.size() <= limits.maxHead) return {};
        return Refusal(431, "The request's headers are longer than " +
                                std::to_string(limits.maxHead) + " bytes.");
    }
    const size_t head = end + 4;
    // Optional, so that a request without a Content-Length differs from one that says 0 when a
    // second one is compared.
    std::optional<uint64_t> length;
    // The header lines after the request line.
    for (size_t at = bytes.find("\r\n") + 2; at < end;) {
        // Always found: `end` is itself the line break after the last header, so a search that
        // starts before it stops there at the latest.
        const size_t next = bytes.find("\r\n", at);
        const std::string_view line = bytes.substr(at, next - at);
        at = next + 2;
        const size_t colon = line.find(':');
        // Passed over here; the library parses the head again from the same bytes.
        if (colon == std::string_view::npos) continue;
        const std::string_view name = Trimmed(line.substr(0, colon));
        const std::string_view value = Trimmed(line.substr(colon + 1));
        // A chunked body does not tell its length beforehand, and the gate has to know when a
        // request is whole.
        if (SameText(name, "Transfer-Encoding"))
            return Refusal(411, "A request's body needs its Content-Length.");
        if (!SameText(name, "Content-Length")) continue;
        uint64_t number = 0;
        // Eighteen digits stay below 10^18, so the sum below cannot overflow 64 bits. A sign, a
        // comma or a blank inside the number is refused too.
        if (value.empty() || value.size() > 18 ||
            value.find_first_not_of("0123456789") != std::string_view::npos) {
            return Refusal(400, "The request's Content-Length is no number.");
        }
        for (char c : value)
            number = number * 10 + static_cast<uint64_t>(c - '0');
        // Equal lengths are taken as one; different ones would leave open where the request ends.
        if (length && *length != number)
            return Refusal(400, "The request has two Content-Lengths.");
        length = number;
    }
    // Decided from the head alone, before any of the body has to arrive.
    if (length.value_or(0) > limits.maxBody) {
        return Refusal(
            413, "The request's body is longer than " + std::to_string(limits.maxBody) + " bytes.");
    }
    // A head of 200 bytes with a Content-Length of 50 is whole at 250. Bytes beyond that are not
    // part of this request, and the length returned lets the caller cut them off.
    const size_t total = head + static_cast<size_t>(length.value_or(0));
    if (bytes.size() < total) return {};
    return {RequestScan::Kind::Complete, total, 0, {}};
}

// The header must name the port served and either the address the connection came in on or an
// allowed name. With "line" allowed on port 8080, "line:8080" passes, while "line" and "line:80"
// do not.
bool HostAllowed(std::string_view host, const std::string& local, int port, bool tls,
                 const std::vector<std::string>& names) {
    host = Trimmed(host);
    std::string_view name = host, portText;
    // An IPv6 address stands in brackets because of its own colons. The name keeps them, and only
    // a port may follow.
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        portText = host.substr(close + 1);
        if (!portText.empty() && portText.front() != ':') return false;
    } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
        // With two colons and no brackets, it is open where the address ends and the port begins.
        if (host.find(':', colon + 1) != std::string_view::npos) return false;
        name = host.substr(0, colon);
        portText = host.substr(colon);
    }
    if (name.empty()) return false;
    // Clients leave out the port where it is the scheme's default, so its absence means 443 with
    // TLS and 80 without.
    if (portText.empty()) {
        if (port != (tls ? 443 : 80)) return false;
    } else if (portText.substr(1) != std::to_string(port)) {
        return false;
    }
    // The local address comes without brackets, so an IPv6 one gets them before the comparison.
    const std::string address = local.find(':') != std::string::npos ? "[" + local + "]" : local;
    if (SameText(name, address)) return true;
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& allowed) { return SameText(name, allowed); });
}

void Refuse(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text + "\n", "text/plain; charset=utf-8");
}

// The rules move into the handler, which the server keeps and runs before its routes. Handled
// sends the answer as set here; Unhandled lets the routing go on. The token is looked at last, so
// a request for another host is turned away before it matters.
void InstallAccessRules(httplib::Server& server, AccessRules rules) {
    server.set_pre_routing_handler(
        [rules = std::move(rules)](const httplib::Request& request, httplib::Response& response) {
            using Result = httplib::Server::HandlerResponse;
            // Another site's page whose name resolves to this address is no visitor of
            // the line view: its requests name that site.
            if (!HostAllowed(request.get_header_value("Host"), request.local_addr, rules.port,
                             rules.tls, rules.allowedHosts)) {
                Refuse(response, 421,
                       "The line view answers requests to its own address only (its "
                       "--allow-host names besides).");
                return Result::Handled;
            }
            // This turns HEAD away as well. A 405 answer has to name the methods that are allowed.
            if (request.method != "GET") {
                response.set_header("Allow", "GET");
                Refuse(response, 405, "The line view answers GET only.");
                return Result::Handled;
            }
            if (request.target.size() > MAX_TARGET) {
                Refuse(response, 414, "The request's address is too long.");
                return Result::Handled;
            }
            // An empty token means that none is asked for, and the checks above are all there are.
            if (rules.token.empty()) return Result::Unhandled;
            // Opened as /?token=...: the token goes into a cookie for the page's own
            // requests, and out of the address bar.
            if (request.path == "/" && request.has_param("token")) {
                if (!SameSecret(request.get_param_value("token"), rules.token)) {
                    Refuse(response, 401, "Wrong access token.");
                    return Result::Handled;
                }
                // HttpOnly keeps the cookie from scripts, and SameSite=Strict from requests that
                // other sites start. Secure is added only under TLS, as a browser would not send
                // such a cookie over plain HTTP.
                response.set_header("Set-Cookie", std::string(TOKEN_COOKIE) + "=" + rules.token +
                                                      "; Path=/; HttpOnly; SameSite=Strict" +
                                                      (rules.tls ? "; Secure" : ""));
                // A 303 makes the browser fetch "/" anew, without the query and with the cookie.
                response.set_redirect("/", 303);
                return Result::Handled;
            }
            if (!SameSecret(TokenOf(request), rules.token)) {
                Refuse(response, 401,
                       "The line view needs its access token: open it as /?token=TOKEN, with the "
                       "token of its token file.");
                return Result::Handled;
            }
            return Result::Unhandled;
        });
}

// Owns a socket and its TLS session, so dropping the pointer to it is how a connection gets
// closed. It belongs to Gate while the request arrives and then to the pool's task. A copy would
// close the same descriptor twice.
struct GatedServer::Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string remote;
    int remotePort = 0;
    std::string local;
    int localPort = 0;
    std::string bytes;  // what arrived of the request
    Clock::time_point deadline;
    bool wantWrite = false;  // TLS waits to write before it reads on

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        // SSL_set_fd leaves the descriptor to its caller, so freeing the session does not close
        // it. The session goes first, while its socket is still open.
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) close(fd);
    }

    // Writes as much as the socket takes now; for refusals, which wait for nobody.
    void WriteNow(const std::string& text) {
        // The gate's sockets are non-blocking, so neither call waits. What does not fit is lost,
        // which a connection about to be closed can bear.
        if (ssl != nullptr) {
            SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        } else {
            (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    // Written by hand, since a request refused here does not reach the library. The Content-Length
    // counts the added line break too.
    void Refuse(int status, const std::string& text) {
        const std::string body = text + "\n";
        WriteNow("HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                 "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
};

namespace {

// A request read whole: its bytes are read from what arrived, the answer written to
// the connection.
class ArrivedStream final : public httplib::Stream {
public:
    ArrivedStream(GatedServer::Connection& connection, std::chrono::seconds writeTimeout)
        : m_c(connection), m_writeTimeout(writeTimeout) {}

    // Nothing is waited for: the request has arrived whole, and when its bytes are used up there
    // is no more to read.
    bool is_readable() const override { return m_at < m_c.bytes.size(); }
    bool is_writable() const override {
        // poll counts in milliseconds, so a timeout of 5 seconds is passed as 5000.
        pollfd fd = {m_c.fd, POLLOUT, 0};
        return poll(&fd, 1, static_cast<int>(m_writeTimeout.count() * 1000)) > 0 &&
               (fd.revents & (POLLERR | POLLHUP)) == 0;
    }
    // Gives 0 once everything is read, which the library takes as the end of the connection.
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, m_c.bytes.size() - m_at);
        std::memcpy(ptr, m_c.bytes.data() + m_at, n);
        m_at += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (size == 0) return 0;
        // SSL_write takes an int, so a longer piece is cut and the count returned tells how much
        // of it went.
        if (m_c.ssl != nullptr) {
            const int n =
                SSL_write(m_c.ssl, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
            return n > 0 ? n : -1;
        }
        for (;;) {
            // The socket blocks by now, and SO_SNDTIMEO bounds the wait; a timeout comes back as
            // -1. MSG_NOSIGNAL turns a client that has gone into an error instead of a SIGPIPE,
            // which would end the process.
            const ssize_t n = send(m_c.fd, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = m_c.remote;
        port = m_c.remotePort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = m_c.local;
        port = m_c.localPort;
    }
    socket_t socket() const override { return m_c.fd; }

private:
    GatedServer::Connection& m_c;
    const std::chrono::seconds m_writeTimeout;
    size_t m_at = 0;
};

// A request given as bytes, its answer kept as bytes.
class TextStream final : public httplib::Stream {
public:
    // The request is kept by reference and must outlive the stream, as it does in Answer.
    TextStream(const std::string& request, std::string local, int port)
        : m_request(request), m_local(std::move(local)), m_port(port) {}
    bool is_readable() const override { return m_at < m_request.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, m_request.size() - m_at);
        std::memcpy(ptr, m_request.data() + m_at, n);
        m_at += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        answer.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        // Chosen by the caller because the access rules compare the Host header with the local
        // address.
        ip = m_local;
        port = m_port;
    }
    socket_t socket() const override { return 0; }

    std::string answer;

private:
    const std::string& m_request;
    const std::string m_local;
    const int m_port;
    size_t m_at = 0;
};

}  // namespace

GatedServer::GatedServer(GateLimits limits, size_t threads)
    : m_limits(limits), m_threads(threads), m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Each connection carries one request: every request passes the gate.
    set_keep_alive_max_count(1);
    // The library gets the same limit for a body as the gate's own scan.
    set_payload_max_length(m_limits.maxBody);
}

GatedServer::~GatedServer() {
    if (m_tls != nullptr) SSL_CTX_free(m_tls);
    if (m_listen >= 0) close(m_listen);
    if (m_wake >= 0) close(m_wake);
}

// Keeps the context only if every step worked; otherwise m_tls stays as it was. Gate looks at
// m_tls for each new connection, so this has to be called before Run. The certificate and the key
// are loaded before they are checked against each other.
bool GatedServer::UseTls(const std::string& certFile, const std::string& keyFile,
                         std::string& error) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    const bool usable =
        context != nullptr && SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
        SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_check_private_key(context) == 1;
    // OpenSSL queues errors per thread, and one left behind could be taken for the failure of a
    // later call.
    ERR_clear_error();
    if (!usable) {
        if (context != nullptr) SSL_CTX_free(context);
        error = "cannot use the certificate " + certFile + " with the key " + keyFile +
                ": both are PEM files, and the key is the certificate's";
        return false;
    }
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    m_tls = context;
    return true;
}

// Returns the port in use, which differs from the one asked for if that was 0 and the system
// chose, or -1 on failure.
int GatedServer::Bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Only a numeric address is taken, so no name lookup can hold up the start.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    // Non-blocking, because Gate accepts until nobody is waiting and must then get an error, not a
    // wait.
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int yes = 1;
    // SO_REUSEADDR lets a restarted server bind while old connections on the port are still dying
    // out.
    const bool bound = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
                       ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 &&
                       ::listen(fd, SOMAXCONN) == 0;
    freeaddrinfo(found);
    if (!bound) {
        if (fd >= 0) close(fd);
        return -1;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int boundPort = 0;
    AddressText(address, boundPort);
    m_listen = fd;
    return boundPort;
}

// The flag is set before the wake-up, so the loop finds it when poll returns. The event is not
// read anywhere, so a later poll would return at once as well.
void GatedServer::Stop() {
    m_stopping = true;
    const uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof one);
}

// Runs on a thread of the pool and owns the connection, which closes when this returns.
void GatedServer::Serve(std::unique_ptr<Connection> connection) {
    // The answer is written in full or not at all within the write time-out.
    const int flags = fcntl(connection->fd, F_GETFL);
    // Gate needed the socket non-blocking, but the library's writes should wait for a slow client,
    // up to the send timeout set next.
    fcntl(connection->fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval timeout{static_cast<time_t>(m_limits.writeTimeout.count()), 0};
    setsockopt(connection->fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ArrivedStream stream(*connection, m_limits.writeTimeout);
    bool closed = true;
    // The first true tells the library that the connection closes after this request.
    process_request(stream, true, closed, nullptr);
    if (connection->ssl != nullptr) SSL_shutdown(connection->ssl);
    // Ends the sending side behind the last of the answer; the destructor then closes the socket.
    shutdown(connection->fd, SHUT_WR);
}

// Sends a request given as text through the same rules and routes without a network. The gate's
// scan is not applied, so the text must be a whole request.
std::string GatedServer::Answer(const std::string& request, const std::string& local, int port) {
    TextStream stream(request, local, port);
    bool closed = true;
    process_request(stream, true, closed, nullptr);
    return stream.answer;
}

// cpp-httplib streams a response from its provider only while it is running, which it
// is while its own accept loop runs: that loop waits here on a socket that nobody can
// reach (a Unix socket whose name is gone), so that every connection comes through the
// gate.
bool GatedServer::Park(std::thread& parked) {
    std::error_code ec;
    std::string folder = std::filesystem::temp_directory_path(ec).string();
    sockaddr_un address{};
    // A Unix socket's path has little room. The two names added below take 24 and 7 characters and
    // the closing zero one more, 32 in all, which fits in the 40 kept free.
    if (ec || folder.size() + 40 > sizeof address.sun_path) folder = "/tmp";
    folder += "/zelmor-line-view-XXXXXX";
    // mkdtemp fills in the X's in place and makes a folder for this user alone, so no other user
    // can reach the socket before its name is removed.
    if (mkdtemp(folder.data()) == nullptr) return false;
    const std::string path = folder + "/parked";
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(fd, 1) == 0;
    // The open descriptor works on without a name. The removal comes before the test, so a failed
    // bind leaves no folder behind either.
    unlink(path.c_str());
    rmdir(folder.c_str());
    if (!bound) {
        if (fd >= 0) close(fd);
        return false;
    }
    // Stands in for the library's own bind, which would have set this member; from here the
    // library has the descriptor.
    svr_sock_ = fd;
    // No connection comes to this loop, so its pool needs no threads.
    new_task_queue = [] { return new httplib::ThreadPool(0); };
    parked = std::thread([this] { listen_after_bind(); });
    // Requests must not be served before the library counts as running, and stop() has an effect
    // only from then on.
    while (!is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// The order matters: Gate returns only after its pool has finished, so answers still being
// streamed keep a running library until stop(). The join must follow, as the thread uses this
// object. The result is true after Stop and false if the gate could not start or its poll failed.
bool GatedServer::Run() {
    std::thread parked;
    if (!Park(parked)) return false;
    const bool served = Gate();
    stop();
    parked.join();
    return served;
}

// One thread runs this loop and alone touches the pending connections and their counts, which
// therefore need no lock.
bool GatedServer::Gate() {
    httplib::ThreadPool pool(m_threads);
    std::vector<std::unique_ptr<Connection>> pending;  // requests that are not whole yet
    // Counts the pending connections of each address. An entry goes when it reaches zero, so the
    // map does not grow with every client ever seen.
    std::unordered_map<std::string, size_t> fromAddress;
    const auto forget = [&](const Connection& c) {
        if (--fromAddress[c.remote] == 0) fromAddress.erase(c.remote);
    };
    // Reads what arrived; false once the connection is done with: its request handed
    // on whole, refused, closed by the client or past its time.
    const auto advance = [&](std::unique_ptr<Connection>& c, bool readable) {
        // A complete request leaves `c` empty, so a caller must take what it needs from the
        // connection before the call. Without `readable` only the deadline is checked.
        RequestScan scan;
        bool gone = false;
        char buffer[4096];
        // Reads until nothing is left, not just once: TLS may hold decrypted bytes that poll on
        // the socket does not show. The TLS handshake also runs inside SSL_read.
        while (readable) {
            ssize_t got;
            if (c->ssl != nullptr) {
                const int n = SSL_read(c->ssl, buffer, sizeof buffer);
                if (n <= 0) {
                    const int why = SSL_get_error(c->ssl, n);
                    ERR_clear_error();
                    // During a handshake, reading may first need to write; poll then has to wait
                    // for room in the socket, not for data.
                    c->wantWrite = why == SSL_ERROR_WANT_WRITE;
                    gone = why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE;
                    break;
                }
                got = n;
            } else {
                got = recv(c->fd, buffer, sizeof buffer, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    // Zero means that the client closed its side; EAGAIN only means that nothing
                    // more is there yet.
                    gone = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    break;
                }
            }
            c->bytes.append(buffer, static_cast<size_t>(got));
            scan = ScanRequest(c->bytes, m_limits);
            if (scan.kind != RequestScan::Kind::Incomplete) break;
        }
        if (scan.kind == RequestScan::Kind::Complete) {
            // Bytes after the request, such as a second one sent at once, are dropped, so the
            // library reads just what was scanned.
            c->bytes.resize(scan.length);
            // The pool stores its tasks as std::function, which must be copyable, and a unique_ptr
            // is not. So the bare pointer travels, and the task makes it owned again.
            pool.enqueue(
                [this, taken = c.release()] { Serve(std::unique_ptr<Connection>(taken)); });
        } else if (scan.kind == RequestScan::Kind::Refused) {
            c->Refuse(scan.status, scan.text);
        } else if (!gone && Clock::now() >= c->deadline) {
            c->Refuse(408, "The request did not arrive whole within " +
                               std::to_string(m_limits.requestTimeout.count()) + " ms.");
        } else if (!gone) {
            return true;
        }
        return false;
    };
    bool listening = true;
    while (!m_stopping) {
        // The first two places are fixed, so pending connection i is at i + 2.
        std::vector<pollfd> fds = {{m_wake, POLLIN, 0}, {m_listen, POLLIN, 0}};
        // Sleeps until the earliest deadline, but no longer than a second.
        Clock::time_point next = Clock::now() + std::chrono::seconds(1);
        for (const auto& c : pending) {
            fds.push_back({c->fd, static_cast<short>(c->wantWrite ? POLLOUT : POLLIN), 0});
            next = std::min(next, c->deadline);
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        // The conversion to milliseconds rounds down, so one is added: 12.7 becomes 13, and poll
        // does not wake just before a deadline. After an interrupted poll all revents are still
        // zero, and the round only checks deadlines.
        if (poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait) + 1)) < 0 &&
            errno != EINTR) {
            listening = false;
            break;
        }
        if (m_stopping) break;
        // Each connection that has something: read on. The new ones come after, so
        // that the indexes of `fds` hold.
        std::vector<std::unique_ptr<Connection>> kept;
        for (size_t i = 0; i < pending.size(); ++i) {
            // Copied first, since advance may give the connection away.
            const std::string remote = pending[i]->remote;
            // Called without an event too, as that is how a silent connection meets its deadline.
            // Errors and hang-ups count as readable, and the read then reports them.
            if (advance(pending[i], fds[i + 2].revents != 0)) {
                kept.push_back(std::move(pending[i]));
            } else {
                if (--fromAddress[remote] == 0) fromAddress.erase(remote);
            }
        }
        pending = std::move(kept);
        if ((fds[1].revents & POLLIN) == 0) continue;
        for (;;) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            const int fd = accept4(m_listen, reinterpret_cast<sockaddr*>(&address), &length,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            // The answer goes out as it is written: its headers and body are separate
            // writes, which Nagle's algorithm would hold back for the client's delayed
            // acknowledgement (about 40 ms) on any connection past its first exchange.
            const int noDelay = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            if (m_accepted) m_accepted(fd);
            auto c = std::make_unique<Connection>();
            // From here the connection owns the descriptor, so leaving the loop's body by any path
            // closes it.
            c->fd = fd;
            c->remote = AddressText(address, c->remotePort);
            sockaddr_storage local{};
            length = sizeof local;
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
            c->local = AddressText(local, c->localPort);
            // Set once and not moved by later bytes, so a client that sends a little at a time
            // gains nothing. The TLS handshake counts in it as well.
            c->deadline = Clock::now() + m_limits.requestTimeout;
            if (m_tls != nullptr) {
                c->ssl = SSL_new(m_tls);
                SSL_set_fd(c->ssl, fd);
                SSL_set_accept_state(c->ssl);
            }
            // The request is often there already; then the connection is done with at once and
            // takes no place among the pending.
            if (!advance(c, true)) continue;
            // A client that keeps more requests unfinished than a browser opens at once
            // loses its oldest: what it sends whole meanwhile is served, and no client
            // holds more than its share.
            const std::string remote = c->remote;
            // New connections go to the end and the rebuilding above keeps the order, so the first
            // match is the oldest.
            const auto oldest = [&](bool sameAddress) {
                return std::find_if(pending.begin(), pending.end(), [&](const auto& p) {
                    return !sameAddress || p->remote == remote;
                });
            };
            // With a share of 6, a seventh unfinished request drops the first. Both limits must be
            // at least 1, since an element is needed to erase. The count falls here and rises
            // again below, so its entry can stay.
            if (fromAddress[remote] >= m_limits.perAddress) {
                pending.erase(oldest(true));
                --fromAddress[remote];
            } else if (pending.size() >= m_limits.pending) {
                // The count is lowered first, because it reads the address from the connection
                // about to be destroyed.
                forget(**oldest(false));
                pending.erase(oldest(false));
            }
            ++fromAddress[remote];
            pending.push_back(std::move(c));
        }
    }
    // Unfinished requests are closed without an answer, while those already handed to the pool are
    // served before shutdown returns.
    pending.clear();
    pool.shutdown();
    return listening;
}

}  // namespace zelmor::dashboard
