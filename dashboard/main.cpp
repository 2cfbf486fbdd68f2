// zelmor-tptool-dashboard: the line view, a page for the people of a production line,
// served from the station's history (`zelmor-tptool-cli dashboard` runs it). Safe by
// default: loopback only unless told otherwise, an access token wherever another
// machine could reach it, HTTPS off loopback, GET alone, bounded requests, and a page
// that shows every text of a record as text.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "dashboard/central_data.h"
#include "dashboard/line_data.h"
#include "dashboard/page.h"
#include "dashboard/record_feed.h"
#include "dashboard/settings.h"
#include "frontend/history.h"
#include "frontend/mqtt.h"
#include "frontend/secret_file.h"

namespace {

using namespace zelmor;
using namespace zelmor::dashboard;

// The exit status is 1 when starting or serving fails, and 2 when the arguments or the settings
// they name cannot be used.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Live views open at once; each holds one of the server's threads while it is open.
constexpr size_t MAX_LIVE_VIEWS = 32;
// Threads for everything else: the page's files and its queries.
constexpr size_t REQUEST_THREADS = 8;
constexpr size_t MAX_TARGET = 2048;  // the longest request line's target taken
constexpr const char* TOKEN_COOKIE = "zelmor_token";

// Scripts, styles, images and data may come from the dashboard's own origin only, so inline script
// does not run and Chart.js has to be served from here as /chart.js.
const char* const CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

int Usage(const std::string& text) {
    std::cerr << "zelmor-tptool-cli: dashboard: " << text << '\n';
    return EXIT_USAGE;
}

// The token a request carries: its cookie, or an Authorization header's bearer token.
std::string TokenOf(const httplib::Request& request) {
    const std::string authorization = request.get_header_value("Authorization");
    // A bearer header settles the matter: what follows its seven characters is returned, and the
    // cookies are not looked at.
    if (authorization.rfind("Bearer ", 0) == 0) return authorization.substr(7);
    const std::string cookies = request.get_header_value("Cookie");
    const std::string name = std::string(TOKEN_COOKIE) + "=";
    // Walks the pairs between semicolons. For "a=1; zelmor_token=XYZ" the first pair ends at 3,
    // the second starts at 5 after the space, and the value is the 21 - 5 - 13 = 3 characters from
    // 18 on. The name includes its "=", so a longer cookie name with the same beginning does not
    // match.
    for (size_t at = 0; at < cookies.size();) {
        while (at < cookies.size() && cookies[at] == ' ')
            ++at;
        const size_t end = std::min(cookies.find(';', at), cookies.size());
        if (cookies.compare(at, name.size(), name) == 0)
            return cookies.substr(at + name.size(), end - at - name.size());
        at = end + 1;
    }
    return {};
}

void Refuse(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text + "\n", "text/plain; charset=utf-8");
}

// The text under `key`, when it is one.
std::optional<std::string> TextOf(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A station's retained status in the shape the page reads: texts where texts are due, a
// number for the percent, and only the ports that name their port. Whoever may publish on
// the broker can retain a status there, of any shape.
nlohmann::json StatusOf(const nlohmann::json& payload) {
    nlohmann::json status = nlohmann::json::object();
    if (const std::optional<std::string> state = TextOf(payload, "state")) status["state"] = *state;
    const auto ports = payload.find("ports");
    // Leaving the key out differs from an empty list: without "ports" the subscriber in main keeps
    // the station's earlier ports, while an empty array replaces them.
    if (ports == payload.end() || !ports->is_array()) return status;
    status["ports"] = nlohmann::json::array();
    for (const nlohmann::json& port : *ports) {
        if (!port.is_object()) continue;
        const std::optional<std::string> name = TextOf(port, "port");
        if (!name) continue;
        nlohmann::json shown = {{"port", *name}, {"state", TextOf(port, "state").value_or("idle")}};
        if (const auto percent = port.find("percent");
            percent != port.end() && percent->is_number()) {
            shown["percent"] = *percent;
        }
        if (const std::optional<std::string> serial = TextOf(port, "serial")) {
            shown["serial"] = *serial;
        }
        status["ports"].push_back(std::move(shown));
    }
    return status;
}

// Ends the server on SIGINT or SIGTERM: the signals are taken by this thread alone.
void StopOnSignal(httplib::Server& server, RecordFeed& feed, const sigset_t& signals) {
    int signal = 0;
    // sigwait needs the signals blocked in every thread, which main sees to before it starts any;
    // otherwise one could take its default action and end the process at once.
    sigwait(&signals, &signal);
    // A live view's thread can be waiting in feed.WaitPast for up to ten seconds when the signal
    // comes, hence the feed's turn before the server's.
    feed.Stop();
    server.stop();
}

}  // namespace

int main(int argc, char** argv) {
    // A browser that closes its connection during a write would otherwise end the whole process;
    // with the signal ignored, the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
    Settings settings;
    std::string error;
    if (!ParseArguments(argc, argv, settings, error)) return Usage(error);
    const std::optional<ListenAddress> address = ParseListenAddress(settings.listen, error);
    if (!address) return Usage(error);
    std::optional<Shift> shift;
    // Without --shift the optional stays empty and is passed to WindowAt that way; ParseShift runs
    // only for a text that was given.
    if (!settings.shift.empty() && !(shift = ParseShift(settings.shift, error))) {
        return Usage(error);
    }
    // One of the two options is enough to ask for TLS, so that the next check can refuse a
    // certificate without its key, or the reverse, instead of falling back to plain HTTP.
    const bool tls = !settings.tlsCert.empty() || !settings.tlsKey.empty();
    if (tls && (settings.tlsCert.empty() || settings.tlsKey.empty()))
        return Usage("--tls-cert and --tls-key go together");
    if (!address->loopback && settings.tokenFile.empty()) {
        return Usage("on " + settings.listen +
                     " other machines reach the line view: give its access token with "
                     "--token-file FILE (or listen on 127.0.0.1)");
    }
    if (!address->loopback && !tls) {
        return Usage("on " + settings.listen +
                     " the access token would cross the network in clear: give --tls-cert "
                     "FILE and --tls-key FILE (or listen on 127.0.0.1)");
    }
    std::string token;
    if (!settings.tokenFile.empty()) {
        if (!ReadSecretFile(settings.tokenFile, "token file", token, error)) return Usage(error);
        // It goes into a cookie as it is.
        const bool plain = token.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789-_.~+/=") == std::string::npos;
        // The permitted characters include no space or semicolon, so the token can be put into
        // Set-Cookie without quoting and TokenOf finds its end at the next semicolon.
        if (!plain || token.size() < 16) {
            return Usage("the token of " + settings.tokenFile +
                         " is at least 16 letters, digits or - _ . ~ + / = (openssl rand "
                         "-base64 32 makes one)");
        }
    }
    const std::string historyFile =
        settings.historyFile.empty() ? DefaultHistoryFile() : settings.historyFile;
    if (historyFile.empty()) return Usage("no history database: give --history FILE");

    std::string chart;
    {
        std::ifstream in(ZELMOR_CHARTJS_FILE, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        chart = text.str();
        // Chart.js is read into memory once, before the server exists, so a missing or empty file
        // stops the start rather than leaving a page without its charts.
        if (!in || chart.empty()) {
            std::cerr << "zelmor-tptool-cli: dashboard: cannot read Chart.js (" ZELMOR_CHARTJS_FILE
                         "): install the package libjs-chart.js\n";
            return EXIT_FAILED;
        }
    }

    // The signals go to the thread that waits for them, not to the server's threads.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit the mask, so this has to come before the broker, the feed and the server
    // start theirs.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<httplib::Server> server;
    if (tls) {
        server =
            std::make_unique<httplib::SSLServer>(settings.tlsCert.c_str(), settings.tlsKey.c_str());
        if (!server->is_valid()) {
            std::cerr << "zelmor-tptool-cli: dashboard: cannot use the certificate "
                      << settings.tlsCert << " with the key " << settings.tlsKey
                      << ": both are PEM files, and the key is the certificate's\n";
            return EXIT_FAILED;
        }
    } else {
        server = std::make_unique<httplib::Server>();
    }

    std::unique_ptr<LineSource> source;
    if (settings.central.empty()) {
        source = std::make_unique<LineData>(historyFile);
    } else {
        source = std::make_unique<CentralLineData>(settings.central);
    }
    LineSource& data = *source;
    // The feed keeps working on data while the server runs, so source is declared first and
    // outlives it. It gets a path for a station's history alone, as the central record has no file
    // here to watch.
    RecordFeed feed(data, settings.central.empty() ? historyFile : std::string(), MAX_LIVE_VIEWS);

    // The stations' retained statuses, when a broker is given: each station's ports as
    // they are now, "offline" once a station went away.
    std::mutex statusLock;
    std::map<std::string, nlohmann::json> statuses;  // by its topic
    // Declared after the feed, the lock and the map that its callback uses, so it is destroyed
    // before them.
    std::unique_ptr<MqttClient> broker;
    if (!settings.mqtt.empty()) {
        MqttSettings mqtt;
        const std::optional<MqttUrl> url = ParseMqttUrl(settings.mqtt, error);
        if (!url) return Usage(error);
        mqtt.url = *url;
        mqtt.user = settings.mqttUser;
        mqtt.passwordFile = settings.mqttPasswordFile;
        broker = std::make_unique<MqttClient>(mqtt);
        broker->Subscribe(
            "zelmor/+/+/status", 1,
            [&](const std::string& topic, const std::string& payload, bool) {
                // With exceptions turned off, text that is not JSON gives a discarded value, which
                // is no object, so the next line drops it together with arrays and bare numbers.
                const nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
                if (!parsed.is_object()) return;
                nlohmann::json status = StatusOf(parsed);
                // The topic names the station, whatever the payload says.
                const size_t first = topic.find('/') + 1, second = topic.find('/', first);
                // Each + in the subscription stands for exactly one level, so the slashes are
                // there. For "zelmor/L1/S2/status", first is 7, second 9 and third 12, which gives
                // the line "L1" and the station "S2".
                const size_t third = topic.find('/', second + 1);
                status["line"] = topic.substr(first, second - first);
                status["station"] = topic.substr(second + 1, third - second - 1);
                {
                    std::lock_guard lock(statusLock);
                    // A station that went away keeps the ports it had, each shown offline.
                    auto it = statuses.find(topic);
                    // The earlier ports are copied before the map's entry is replaced below. A
                    // status of just {"state": "offline"} thus still lists the ports that
                    // withStatuses has to mark.
                    if (!status.contains("ports") && it != statuses.end() &&
                        it->second.contains("ports")) {
                        status["ports"] = it->second["ports"];
                    }
                    statuses[topic] = std::move(status);
                }
                // The summary is cached under the feed's version, so a new status has to be told
                // to the feed to reach the page. The call comes after statusLock is released.
                feed.Changed();
            });
        if (!broker->Start(error)) {
            std::cerr << "zelmor-tptool-cli: dashboard: " << error << '\n';
            return EXIT_FAILED;
        }
    }
    // The ports of the summary, with what the statuses say of them.
    const auto withStatuses = [&](nlohmann::json& summary) {
        nlohmann::json stations = nlohmann::json::array();
        // The summary handler already holds summaryLock when it gets here, and the broker's
        // callback takes statusLock without summaryLock, so the two locks cannot wait for each
        // other in a circle.
        std::lock_guard lock(statusLock);
        for (const auto& [topic, status] : statuses) {
            const std::string station = status.value("station", "");
            const bool offline = status.value("state", "") == "offline";
            stations.push_back({{"line", status["line"]},
                                {"station", station},
                                {"state", offline ? "offline" : "online"}});
            // On a const object, operator[] requires the key to exist, so contains is asked first;
            // a status without ports is treated as an empty list.
            const nlohmann::json& ports = status.contains("ports") && status["ports"].is_array()
                                              ? status["ports"]
                                              : nlohmann::json::array();
            // An offline station takes all its ports from the database with it, including those
            // its last status did not name.
            for (nlohmann::json& port : summary["ports"]) {
                if (port.value("station", "") == station && offline) port["state"] = "offline";
            }
            for (const nlohmann::json& now : ports) {
                nlohmann::json* found = nullptr;
                for (nlohmann::json& port : summary["ports"]) {
                    if (port.value("station", "") == station && port["port"] == now["port"])
                        found = &port;
                }
                if (found == nullptr) {
                    // Adding an element can move the whole array, so the pointer is taken from
                    // back() after the push and used only until the next port. A port without any
                    // record so far gets its row this way.
                    summary["ports"].push_back({{"station", station}, {"port", now["port"]}});
                    found = &summary["ports"].back();
                }
                (*found)["state"] = offline ? "offline" : now["state"];
                // Progress is left out for an offline station, whose last percent would look like
                // an upgrade still running.
                if (now.contains("percent") && !offline) (*found)["percent"] = now["percent"];
                if (now.contains("serial")) (*found)["serial"] = now["serial"];
            }
        }
        summary["stations"] = stations;
        // The key is absent when no broker was given, empty while it is connected, and otherwise
        // holds the problem to show.
        if (broker) summary["broker"] = broker->Connected() ? "" : broker->Problem();
    };

    // An open live view occupies one thread until it ends, so the pool has 32 + 8 = 40: with every
    // view taken, eight still answer other requests. The server takes ownership of the pool.
    server->new_task_queue = [] {
        return new httplib::ThreadPool(MAX_LIVE_VIEWS + REQUEST_THREADS);
    };
    server->set_read_timeout(std::chrono::seconds(5));
    server->set_write_timeout(std::chrono::seconds(5));
    // A kept connection also holds a pool thread while it is idle, so it is given up after two
    // seconds.
    server->set_keep_alive_timeout(2);
    server->set_keep_alive_max_count(100);
    server->set_payload_max_length(1024);
    httplib::Headers headers = {{"Content-Security-Policy", CONTENT_SECURITY_POLICY},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"},
                                {"Cross-Origin-Resource-Policy", "same-origin"},
                                {"Cache-Control", "no-store"}};
    // Sent with TLS only, as browsers ignore this header over plain HTTP; the value is 365 days in
    // seconds.
    if (tls) headers.emplace("Strict-Transport-Security", "max-age=31536000");
    server->set_default_headers(headers);

    // Runs before routing, so the method, length and token checks cover the page's files, the API
    // and the event stream alike. Unhandled lets a request go on to its route, while Handled sends
    // the response as it stands.
    server->set_pre_routing_handler(
        [&](const httplib::Request& request, httplib::Response& response) {
            using Result = httplib::Server::HandlerResponse;
            if (request.method != "GET") {
                response.set_header("Allow", "GET");
                Refuse(response, 405, "The line view answers GET only.");
                return Result::Handled;
            }
            if (request.target.size() > MAX_TARGET) {
                Refuse(response, 414, "The request's address is too long.");
                return Result::Handled;
            }
            // No token can be configured only on loopback, since main refuses any other address
            // without a token file.
            if (token.empty()) return Result::Unhandled;
            // Opened as /?token=...: the token goes into a cookie for the page's own
            // requests, and out of the address bar.
            if (request.path == "/" && request.has_param("token")) {
                if (!SameSecret(request.get_param_value("token"), token)) {
                    Refuse(response, 401, "Wrong access token.");
                    return Result::Handled;
                }
                // HttpOnly keeps the token from scripts, and SameSite=Strict keeps the cookie out
                // of requests that other sites start. Secure is added only with TLS, because over
                // plain HTTP a browser may not send such a cookie back.
                response.set_header("Set-Cookie", std::string(TOKEN_COOKIE) + "=" + token +
                                                      "; Path=/; HttpOnly; SameSite=Strict" +
                                                      (tls ? "; Secure" : ""));
                response.set_redirect("/", 303);
                return Result::Handled;
            }
            if (!SameSecret(TokenOf(request), token)) {
                Refuse(response, 401,
                       "The line view needs its access token: open it as /?token=TOKEN, with the "
                       "token of its token file.");
                return Result::Handled;
            }
            return Result::Unhandled;
        });

    for (size_t i = 0; i < PAGE_FILE_COUNT; ++i) {
        const PageFile& file = PAGE_FILES[i];
        // The reference captured is to the element of PAGE_FILES itself, so it stays valid after
        // this turn of the loop.
        server->Get(std::string(file.path), [&file](const httplib::Request&, httplib::Response& r) {
            r.set_content(file.text.data(), file.text.size(), std::string(file.type).c_str());
        });
    }
    server->Get("/chart.js", [&chart](const httplib::Request&, httplib::Response& response) {
        response.set_content(chart, "text/javascript; charset=utf-8");
    });
    server->Get("/favicon.ico", [](const httplib::Request&, httplib::Response& response) {
        response.status = 204;
    });

    std::mutex summaryLock;  // one summary at a time, shared by every view that asks
    // A start value that the feed's counter is not expected to hold, so the first request builds
    // the summary.
    uint64_t summaryVersion = UINT64_MAX;
    std::string summaryStart;
    std::string summaryText;
    server->Get("/api/summary", [&](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(summaryLock);
        // Read before the queries: a change that arrives while they run gives a later version, and
        // the next request builds the summary again. Read afterwards, it could label old figures
        // as current.
        const uint64_t version = feed.Version();
        const Window window = WindowAt(std::chrono::system_clock::now(), shift);
        // The window moves on with the clock even when no record arrives, so its start is part of
        // the cache's key.
        if (version != summaryVersion || window.start != summaryStart) {
            nlohmann::json summary;
            std::string why;
            if (!data.Summary(window, summary, why)) {
                Refuse(response, 500, why);
                return;
            }
            withStatuses(summary);
            // Texts of a record or a status may hold invalid UTF-8, on which dump would throw by
            // default; here the bad bytes are replaced.
            summaryText = summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            summaryVersion = version;
            summaryStart = window.start;
        }
        response.set_content(summaryText, "application/json");
    });
    server->Get("/api/recent", [&](const httplib::Request&, httplib::Response& response) {
        nlohmann::json records;
        int64_t lastId = 0;
        std::string why;
        if (!data.Recent(50, records, lastId, why)) {
            Refuse(response, 500, why);
            return;
        }
        response.set_content(nlohmann::json{{"records", records}, {"lastId", lastId}}.dump(
                                 -1, ' ', false, nlohmann::json::error_handler_t::replace),
                             "application/json");
    });
    server->Get("/api/unit", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string serial = request.get_param_value("serial");
        nlohmann::json records;
        std::string why;
        // An empty serial never reaches the database and gets 400, a failed read gets 500, and a
        // serial without records is answered with an empty list.
        const bool read = !serial.empty() && data.Unit(serial, 500, records, why);
        if (serial.empty()) why = "Give the unit's serial number.";
        if (!read) {
            Refuse(response, serial.empty() ? 400 : 500, why);
            return;
        }
        response.set_content(nlohmann::json{{"serial", serial}, {"records", records}}.dump(
                                 -1, ' ', false, nlohmann::json::error_handler_t::replace),
                             "application/json");
    });

    // Server-Sent Events: each record as it is committed (its id the event's, so that a
    // view that reconnects goes on after the last it had), at most MAX_LIVE_VIEWS open.
    server->Get("/events", [&](const httplib::Request& request, httplib::Response& response) {
        // Each admitted view must be matched by one Leave, which the stream's release callback at
        // the end makes however the stream ends. An early return added between the two would keep
        // the place taken.
        if (!feed.Admit()) {
            Refuse(response, 503,
                   "Too many live views are open (at most " + std::to_string(MAX_LIVE_VIEWS) +
                       "): close one, or reload later.");
            return;
        }
        // A browser's EventSource sends this header when it reconnects, and it wins over the
        // "after" in the address, which still holds the older starting point.
        std::string from = request.get_header_value("Last-Event-ID");
        if (from.empty()) from = request.get_param_value("after");
        int64_t after = 0;
        for (char c : from) {
            // Reading stops at the first character that is no digit, so "12x" gives 12 and an
            // empty text gives 0, meaning from the first record. The bound is tested before
            // multiplying, so after * 10 plus a digit cannot overflow.
            if (c < '0' || c > '9' || after > INT64_MAX / 10 - 10) break;
            after = after * 10 + (c - '0');
        }
        // What one view remembers between calls of its provider: the last id it was sent, the feed
        // version it has dealt with, and whether its first block went out.
        struct View {
            int64_t after;
            uint64_t version;
            bool started = false;
        };
        // The provider runs after this handler has returned and is held as a copyable function, so
        // its state is shared rather than kept on the stack.
        auto view = std::make_shared<View>(View{after, 0});
        response.set_header("X-Accel-Buffering", "no");
        response.set_chunked_content_provider(
            "text/event-stream",
            [&feed, &data, view](size_t, httplib::DataSink& sink) {
                std::string out;
                // The first call does not wait: it sets the browser's reconnect delay to 1000 ms
                // and goes straight on to the records that came after the view's starting id.
                if (!view->started) {
                    view->started = true;
                    out = "retry: 1000\n\n";
                } else if (!feed.WaitPast(view->version, std::chrono::seconds(10))) {
                    sink.done();
                    return false;
                }
                // Taken before the records are read, so that one committed during the read leads
                // to a later version and another round rather than being missed.
                const uint64_t version = feed.Version();
                if (version == view->version && out.empty()) {
                    // Nothing new for a while: a comment keeps the connection open.
                    out = ": waiting\n\n";
                    return sink.write(out.data(), out.size());
                }
                view->version = version;
                std::vector<std::pair<int64_t, nlohmann::json>> records;
                std::string why;
                // Reads in batches of 100 until one comes back short: 250 records take three
                // rounds, and exactly 100 take a second, empty one. Moving view->after on within
                // the loop is what makes each batch start where the last ended.
                do {
                    if (!data.After(view->after, 100, records, why)) break;
                    for (const auto& [id, record] : records) {
                        // An event's data must stay on one line here; dump without indentation
                        // writes no line breaks and escapes those inside texts.
                        out +=
                            "id: " + std::to_string(id) + "\nevent: record\ndata: " +
                            record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                            "\n\n";
                        view->after = id;
                    }
                } while (records.size() == 100);
                // Sent even when no record was added, since a station's status may be all that
                // changed and the summary then needs fetching again.
                out += "event: changed\ndata: {}\n\n";
                return sink.write(out.data(), out.size());
            },
            [&feed](bool) { feed.Leave(); });
    });

    const int port =
        address->port == 0
            ? server->bind_to_any_port(address->host)
            : (server->bind_to_port(address->host, address->port) ? address->port : -1);
    // Both ways of binding give a real port number on success, also when port 0 asked the system
    // to choose one; a failure comes out as -1.
    if (port <= 0) {
        std::cerr << "zelmor-tptool-cli: dashboard: cannot listen on " << settings.listen
                  << " (is another program listening there?)\n";
        return EXIT_FAILED;
    }
    // An IPv6 address needs brackets in a URL to set its colons apart from the port's: "::1"
    // becomes "[::1]".
    const std::string host =
        address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
    std::cout << "Line view on " << (tls ? "https" : "http") << "://" << host << ":" << port
              << "/ (" << data.Where() << ")" << (token.empty() ? "" : ", with its token")
              << std::endl;
    // Started only once the port is bound, so the failures above return without a feed or a signal
    // thread to end.
    feed.Start();
    std::thread stopper([&] { StopOnSignal(*server, feed, signals); });
    // Blocks until the server ends; after a stop by signal it gives true and the program exits
    // with 0.
    const bool served = server->listen_after_bind();
    // Ended otherwise than by a signal: the waiting thread is ended with one.
    pthread_kill(stopper.native_handle(), SIGTERM);
    // The thread refers to main's server, feed and signal set, so it has to be over before they
    // are destroyed.
    stopper.join();
    return served ? 0 : EXIT_FAILED;
}
