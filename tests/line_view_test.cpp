// The line view's program on 127.0.0.1 as clients and stations meet it: clients that
// send their requests slowly or too large, requests that name another host, a broker
// that never answers and retained statuses of any size on the test's own mosquitto; and
// the stations' statuses laid over the ports of the summary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "dashboard/http_gate.h"
#include "dashboard/station_status.h"
#include "support/line_view.h"
#include "support/mqtt_broker.h"
#include "support/rows.h"

namespace zelmor::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection to the line view that is written to as the test likes.
class RawClient {
public:
    explicit RawClient(int port) : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawClient() { close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Send(const std::string& text) {
        (void)!send(m_fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // Whether the server has closed the connection (after whatever it answered).
    bool Closed() {
        pollfd fd = {m_fd, POLLIN, 0};
        if (poll(&fd, 1, 0) <= 0) return false;
        char buffer[4096];
        const ssize_t got = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) m_answer.append(buffer, static_cast<size_t>(got));
        return got <= 0;
    }
    // What the server answered, until it closed the connection or 10 s passed.
    std::string Answer() {
        const auto deadline = Clock::now() + 10s;
        while (!Closed() && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return m_answer;
    }

private:
    int m_fd;
    std::string m_answer;
};

std::string StatusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// What a request with this Host is answered (its status line).
std::string AskWithHost(int port, const std::string& host, const std::string& extra = {}) {
    RawClient client(port);
    client.Send("GET /api/recent HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") +
                extra + "\r\n");
    return StatusLine(client.Answer());
}

TEST(LineViewTest, SlowClientsAreClosedWhileACompleteRequestIsServed) {
    const std::string folder = TestFolder();
    LineView view({}, {"--history", folder + "/h.db", "--request-timeout", "3"});
    const int port = view.Port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Forty clients that each send a header line every 200 ms, and one whose body comes
    // a byte at a time: no more than four of them are kept at once.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        slow.back()->Send("GET /api/summary HTTP/1.1\r\n" + host);
    }
    slow.push_back(std::make_unique<RawClient>(port));
    slow.back()->Send("GET /api/recent HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n");
    // Each goes on for longer than the server takes to close all but four.
    size_t open = 0;
    for (int beat = 0; beat < 12; ++beat) {
        std::this_thread::sleep_for(200ms);
        open = 0;
        for (auto& client : slow) {
            if (client->Closed()) continue;
            ++open;
            client->Send(beat % 2 ? "x" : "X-Slow: 1\r\n");
        }
    }
    EXPECT_GE(open, 1u);
    EXPECT_LE(open, 4u);
    // A whole request meanwhile is answered, from the same address.
    httplib::Client whole("127.0.0.1", port);
    whole.set_read_timeout(5, 0);
    const auto answered = whole.Get("/api/summary");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    // Past the request's time the slow ones still open are closed, told why.
    size_t timedOut = 0;
    for (auto& client : slow) {
        const std::string answer = client->Answer();
        if (!answer.empty()) {
            EXPECT_EQ(StatusLine(answer), "HTTP/1.1 408 Request Timeout") << answer;
            ++timedOut;
        }
    }
    EXPECT_GE(timedOut, 1u);
    EXPECT_LE(timedOut, 4u);

    // A body longer than 1 KB is refused before it is sent.
    RawClient large(port);
    large.Send("GET /api/recent HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n");
    EXPECT_EQ(StatusLine(large.Answer()), "HTTP/1.1 413 Payload Too Large");
}

TEST(LineViewTest, EveryAcceptedConnectionSendsWithoutWaitingForAnAcknowledgement) {
    dashboard::GatedServer server({}, 2);
    std::atomic<int> accepted{0}, noDelay{0};
    server.OnAccepted([&](int fd) {
        int value = 0;
        socklen_t length = sizeof value;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0) ++noDelay;
        ++accepted;
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("here", "text/plain");
    });
    const int port = server.Bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::thread running([&] { server.Run(); });
    for (int i = 0; i < 2; ++i) {
        httplib::Client client("127.0.0.1", port);
        const auto answered = client.Get("/");
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->body, "here");
    }
    server.Stop();
    running.join();
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(noDelay, 2);
}

TEST(LineViewTest, StaticFilesAreKeptAtTheirVersionedAddressesAndTheDataNever) {
    const std::string folder = TestFolder();
    LineView view({}, {"--history", folder + "/h.db"});
    httplib::Client client("127.0.0.1", view.Port());
    client.set_read_timeout(10, 0);
    const auto cacheControl = [&](const std::string& path) {
        const auto answered = client.Get(path);
        EXPECT_TRUE(answered && answered->status == 200) << path;
        if (!answered) return std::string();
        EXPECT_EQ(answered->get_header_value_count("Cache-Control"), 1u) << path;
        return answered->get_header_value("Cache-Control");
    };
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    // The page names each of its files with its version.
    const std::regex named(R"re((?:src|href)="((/[a-z.]+)\?v=[0-9a-f]{16})")re");
    std::set<std::string> files;
    for (std::sregex_iterator at(page->body.begin(), page->body.end(), named), end; at != end;
         ++at) {
        const std::string address = (*at)[1], path = (*at)[2];
        files.insert(path);
        EXPECT_EQ(cacheControl(address), "public, max-age=31536000, immutable") << address;
        // Another version, or none, is checked again each time.
        EXPECT_EQ(cacheControl(path), "no-cache") << path;
        EXPECT_EQ(cacheControl(path + "?v=0123456789abcdef"), "no-cache") << path;
    }
    EXPECT_EQ(files, (std::set<std::string>{"/app.js", "/chart.js", "/style.css"}));
    for (const std::string path : {"/api/summary", "/api/recent", "/api/unit?serial=S1"})
        EXPECT_EQ(cacheControl(path), "no-store") << path;
    std::string events;
    client.Get(
        "/events",
        [&](const httplib::Response& response) {
            events = response.get_header_value("Cache-Control");
            return false;
        },
        [](const char*, size_t) { return false; });
    EXPECT_EQ(events, "no-store");
}

TEST(LineViewTest, AnswersOnlyRequestsThatNameItsAddressOrAnAllowedName) {
    const std::string folder = TestFolder();
    const std::string tokenFile = folder + "/token";
    const std::string token = "a-token-of-32-letters-0123456789";
    std::ofstream(tokenFile) << token << '\n';
    chmod(tokenFile.c_str(), 0600);
    for (const bool withToken : {false, true}) {
        SCOPED_TRACE(withToken ? "with a token" : "without a token");
        std::vector<std::string> options = {"--history",      folder + "/h.db", "--allow-host",
                                            "line-3.example", "--allow-host",   "Station-PC"};
        if (withToken) options.insert(options.end(), {"--token-file", tokenFile});
        LineView view({}, options);
        const std::string port = std::to_string(view.Port());
        const std::string bearer = withToken ? "Authorization: Bearer " + token + "\r\n" : "";
        for (const std::string& host : std::vector<std::string>{
                 "127.0.0.1:" + port, "line-3.example:" + port, "LINE-3.example:" + port,
                 "line-3.example", "station-pc:" + port}) {
            // A name without the port is the scheme's port, 80, not this one.
            const bool ok = host != "line-3.example";
            EXPECT_EQ(AskWithHost(view.Port(), host, bearer),
                      ok ? "HTTP/1.1 200 OK" : "HTTP/1.1 421 Misdirected Request")
                << host;
        }
        for (const std::string& host : std::vector<std::string>{
                 "evil.example:" + port, "localhost:" + port, "127.0.0.1:1", "127.0.0.1",
                 "127.0.0.1:" + port + "0", "[::1]:" + port, std::string()}) {
            EXPECT_EQ(AskWithHost(view.Port(), host, bearer), "HTTP/1.1 421 Misdirected Request")
                << host;
        }
    }
}

TEST(LineViewTest, ALargeRetainedStatusIsCutToItsBoundsAndSaysSo) {
    const std::string folder = TestFolder();
    Broker broker(folder, FreePort());
    broker.Start();
    const auto publish = [&](const std::string& station, const std::string& payload) {
        const std::string file = folder + "/" + station + ".json";
        std::ofstream(file) << payload;
        const std::string command = "mosquitto_pub -h 127.0.0.1 -p " +
                                    std::to_string(broker.Url().port) + " -q 1 -r -t zelmor/L3/" +
                                    station + "/status -f " + file;
        ASSERT_EQ(std::system(command.c_str()), 0);
    };
    const auto ports = [](size_t count) {
        std::string payload = R"({"state": "online", "ports": [)";
        for (size_t i = 0; i < count; ++i)
            payload += (i ? "," : "") + std::string(R"({"port": "1-)") + std::to_string(i) +
                       R"(", "state": "idle"})";
        return payload + "]}";
    };
    publish("wide", ports(1000));  // 31 KB: its first 256 ports are kept
    publish("huge", ports(5000));  // 160 KB: none is read
    publish("small", ports(3));
    LineView view({}, {"--history", folder + "/h.db", "--mqtt", broker.UrlText()});
    nlohmann::json summary;
    const auto deadline = Clock::now() + 15s;
    do {
        std::this_thread::sleep_for(100ms);
        summary = view.Get("/api/summary");
    } while (summary["stations"].size() < 3 && Clock::now() < deadline);
    ASSERT_EQ(summary["stations"].size(), 3u) << summary.dump();
    std::map<std::string, size_t> shown;
    for (const nlohmann::json& port : summary["ports"])
        ++shown[port["station"].get<std::string>()];
    EXPECT_EQ(shown["wide"], 256u);
    EXPECT_EQ(shown["huge"], 0u);
    EXPECT_EQ(shown["small"], 3u);
    const nlohmann::json dropped = {
        "status of huge dropped: " + std::to_string(ports(5000).size()) + " bytes (at most 65536)",
        "status of wide dropped: 744 ports (at most 256)"};
    EXPECT_EQ(summary["dropped"], dropped);
}

TEST(LineViewTest, ABrokerThatNeverAnswersTheConnectionIsSaidToBeSo) {
    // A listener that takes the connection and never answers MQTT's handshake.
    const int port = FreePort();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    const std::string folder = TestFolder();
    LineView view(
        {}, {"--history", folder + "/h.db", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port)});
    const std::string silent = "the broker at 127.0.0.1:" + std::to_string(port) +
                               " did not answer the connection within 5 s";
    std::string said;
    const auto deadline = Clock::now() + 15s;
    while (said != silent && Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        said = view.Get("/api/summary").value("broker", "");
        // Until then it is not said to be connected either.
        EXPECT_NE(said, "");
    }
    EXPECT_EQ(said, silent);
    close(listener);
}

// The ports of a summary with one record, on station-1's port 1-1, of unit A1 upgraded to
// 1.0.0.9, and a status of that port.
struct StatusRow {
    const char* name;
    const char* port;         // the status's port, JSON
    bool recordShown;         // the record's columns stay
    const char* serialShown;  // "": none
};

class StatusOverRecord : public ::testing::TestWithParam<StatusRow> {};

TEST_P(StatusOverRecord, EveryColumnOfARowIsOfOneUnit) {
    nlohmann::json summary = {{"ports",
                               {{{"station", "station-1"},
                                 {"port", "1-1"},
                                 {"outcome", "success"},
                                 {"time", "2027-01-05T04:00:00Z"},
                                 {"serial", "A1"},
                                 {"deviceKind", "usb-touch"},
                                 {"firmwareAfter", "1.0.0.9"},
                                 {"operation", "upgrade"}}}}};
    std::map<std::string, nlohmann::json> statuses;
    dashboard::KeepStationStatus(
        statuses, "zelmor/L3/station-1/status",
        dashboard::ReadStationStatus(
            "zelmor/L3/station-1/status",
            std::string(R"({"state": "online", "ports": [)") + GetParam().port + "]}"));
    dashboard::LayStatuses(summary, statuses);
    ASSERT_EQ(summary["ports"].size(), 1u);
    const nlohmann::json& port = summary["ports"][0];
    EXPECT_EQ(port.contains("firmwareAfter"), GetParam().recordShown) << port.dump();
    EXPECT_EQ(port.contains("deviceKind"), GetParam().recordShown) << port.dump();
    EXPECT_EQ(port.contains("time"), GetParam().recordShown) << port.dump();
    EXPECT_EQ(port.value("serial", ""), GetParam().serialShown) << port.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusOverRecord,
    ::testing::Values(
        StatusRow{"AnotherUnitFlashing",
                  R"({"port": "1-1", "state": "flashing", "percent": 40, "serial": "B2"})", false,
                  "B2"},
        StatusRow{"TheSameUnitAgain", R"({"port": "1-1", "state": "flashing", "serial": "A1"})",
                  true, "A1"},
        StatusRow{"AUnitWithoutSerialRestarting", R"({"port": "1-1", "state": "restarting"})",
                  false, ""},
        StatusRow{"AnEmptyPort", R"({"port": "1-1", "state": "idle"})", true, "A1"}),
    RowName());

}  // namespace
}  // namespace zelmor::test
