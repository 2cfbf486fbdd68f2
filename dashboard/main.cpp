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
#include "dashboard/http_gate.h"
#include "dashboard/line_data.h"
#include "dashboard/page.h"
#include "dashboard/record_feed.h"
#include "dashboard/settings.h"
#include "dashboard/station_status.h"
#include "factory/mqtt.h"
#include "platform/secret_file.h"
#include "platform/sha256.h"
#include "record/history.h"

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
// Scripts, styles, images and data may come from the dashboard's own origin only, so inline script
// does not run and Chart.js has to be served from here as /chart.js.
const char* const CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A static file's version: the start of its SHA-256, so that a changed file gets
// another address.
std::string VersionOf(std::string_view text) {
    return Sha256Hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).substr(0, 16);
}

// Answers with a static file. Asked for at its versioned address (`?v=VERSION`, which the
// page names), it is cached for good: the next version has another address. Asked for
// otherwise, it is checked again each time.
void ServeStatic(const httplib::Request& request, httplib::Response& response,
                 std::string_view text, const std::string& type, const std::string& version) {
    response.headers.erase("Cache-Control");
    response.set_header("Cache-Control", request.get_param_value("v") == version
                                             ? "public, max-age=31536000, immutable"
                                             : "no-cache");
    response.set_content(text.data(), text.size(), type.c_str());
}

int Usage(const std::string& text) {
    std::cerr << "zelmor-tptool-cli: dashboard: " << text << '\n';
    return EXIT_USAGE;
}

// Ends the server on SIGINT or SIGTERM: the signals are taken by this thread alone.
void StopOnSignal(GatedServer& server, RecordFeed& feed, const sigset_t& signals) {
    int signal = 0;
    sigwait(&signals, &signal);
    feed.Stop();
    server.Stop();
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Settings settings;
    std::string error;
    if (!ParseArguments(argc, argv, settings, error)) return Usage(error);
    const std::optional<ListenAddress> address = ParseListenAddress(settings.listen, error);
    if (!address) return Usage(error);
    std::optional<Shift> shift;
    if (!settings.shift.empty() && !(shift = ParseShift(settings.shift, error))) {
        return Usage(error);
    }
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
    if (tls && !OwnerOnlyFile(settings.tlsKey, "TLS key", error)) return Usage(error);
    std::string token;
    if (!settings.tokenFile.empty()) {
        if (!ReadSecretFile(settings.tokenFile, "token file", token, error)) return Usage(error);
        // It goes into a cookie as it is.
        const bool plain = token.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789-_.~+/=") == std::string::npos;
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
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    GateLimits limits;
    limits.requestTimeout = settings.requestTimeout;
    auto server = std::make_unique<GatedServer>(limits, MAX_LIVE_VIEWS + REQUEST_THREADS);
    if (tls && !server->UseTls(settings.tlsCert, settings.tlsKey, error)) {
        std::cerr << "zelmor-tptool-cli: dashboard: " << error << '\n';
        return EXIT_FAILED;
    }

    std::unique_ptr<LineSource> source;
    if (settings.central.empty()) {
        source = std::make_unique<LineData>(historyFile);
    } else {
        source = std::make_unique<CentralLineData>(settings.central);
    }
    LineSource& data = *source;
    RecordFeed feed(data, settings.central.empty() ? historyFile : std::string(), MAX_LIVE_VIEWS);

    // The stations' retained statuses, when a broker is given: each station's ports as
    // they are now, "offline" once a station went away.
    std::mutex statusLock;
    std::map<std::string, nlohmann::json> statuses;  // by its topic
    std::unique_ptr<MqttClient> broker;
    std::string brokerAt;  // HOST:PORT
    if (!settings.mqtt.empty()) {
        MqttSettings mqtt;
        const std::optional<MqttUrl> url = ParseMqttUrl(settings.mqtt, error);
        if (!url) return Usage(error);
        mqtt.url = *url;
        brokerAt = url->host + ":" + std::to_string(url->port);
        mqtt.user = settings.mqttUser;
        mqtt.passwordFile = settings.mqttPasswordFile;
        broker = std::make_unique<MqttClient>(mqtt);
        broker->Subscribe("zelmor/+/+/status", 1,
                          [&](const std::string& topic, const std::string& payload, bool) {
                              nlohmann::json status = ReadStationStatus(topic, payload);
                              if (status.is_null()) return;
                              {
                                  std::lock_guard lock(statusLock);
                                  KeepStationStatus(statuses, topic, std::move(status));
                              }
                              feed.Changed();
                          });
        if (!broker->Start(error)) {
            std::cerr << "zelmor-tptool-cli: dashboard: " << error << '\n';
            return EXIT_FAILED;
        }
    }
    // The ports of the summary, with what the statuses say of them.
    const auto withStatuses = [&](nlohmann::json& summary) {
        std::lock_guard lock(statusLock);
        LayStatuses(summary, statuses);
    };
    // What the page says of the broker: nothing once connected.
    const auto brokerText = [&]() -> std::string {
        if (!broker || broker->Connected()) return "";
        const std::string problem = broker->Problem();
        return problem.empty() ? "connecting to the broker at " + brokerAt : problem;
    };

    httplib::Headers headers = {{"Content-Security-Policy", CONTENT_SECURITY_POLICY},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"},
                                {"Cross-Origin-Resource-Policy", "same-origin"},
                                {"Cache-Control", "no-store"}};
    if (tls) headers.emplace("Strict-Transport-Security", "max-age=31536000");
    server->set_default_headers(headers);

    // The page names its script, style and Chart.js by their versioned addresses; the
    // page itself, like the data, is never kept (the default no-store).
    const std::string chartVersion = VersionOf(chart);
    std::string page;
    for (size_t i = 0; i < PAGE_FILE_COUNT; ++i) {
        if (PAGE_FILES[i].path == "/") page = PAGE_FILES[i].text;
    }
    const auto nameVersion = [&page](const std::string& path, const std::string& version) {
        const std::string quoted = "\"" + path + "\"";
        const size_t at = page.find(quoted);
        if (at != std::string::npos)
            page.replace(at, quoted.size(), "\"" + path + "?v=" + version + "\"");
    };
    nameVersion("/chart.js", chartVersion);
    for (size_t i = 0; i < PAGE_FILE_COUNT; ++i) {
        const PageFile& file = PAGE_FILES[i];
        if (file.path == "/") continue;
        const std::string version = VersionOf(file.text);
        nameVersion(std::string(file.path), version);
        server->Get(std::string(file.path),
                    [&file, version](const httplib::Request& request, httplib::Response& r) {
                        ServeStatic(request, r, file.text, std::string(file.type), version);
                    });
    }
    server->Get("/", [&page](const httplib::Request&, httplib::Response& response) {
        response.set_content(page, "text/html; charset=utf-8");
    });
    server->Get("/chart.js", [&chart, chartVersion](const httplib::Request& request,
                                                    httplib::Response& response) {
        ServeStatic(request, response, chart, "text/javascript; charset=utf-8", chartVersion);
    });
    server->Get("/favicon.ico", [](const httplib::Request&, httplib::Response& response) {
        response.status = 204;
    });

    // The last summary made, and what it was made of. One summary is made at a time;
    // while one is made, the last is served, marked as being remade, so that the page
    // asks again soon and no request waits for a summary it does not need at once.
    std::mutex summaryLock;   // the last summary
    std::mutex summaryMaker;  // held while a summary is made
    uint64_t summaryVersion = UINT64_MAX;
    std::string summaryStart;
    std::string summaryBroker;
    std::string summaryText;
    std::string summaryMaking;  // the last, marked as being remade
    server->Get("/api/summary", [&](const httplib::Request&, httplib::Response& response) {
        const auto current = [&](const std::string& start, const std::string& brokerNow) {
            return feed.Version() == summaryVersion && start == summaryStart &&
                   brokerNow == summaryBroker;
        };
        std::unique_lock making(summaryMaker, std::try_to_lock);
        {
            std::lock_guard lock(summaryLock);
            const Window window = WindowAt(std::chrono::system_clock::now(), shift);
            if (current(window.start, brokerText())) {
                response.set_content(summaryText, "application/json");
                return;
            }
            if (!making.owns_lock() && !summaryMaking.empty()) {
                response.set_content(summaryMaking, "application/json");
                return;
            }
        }
        // None made yet: this one waits for the one being made, then looks again.
        if (!making.owns_lock()) making.lock();
        const uint64_t version = feed.Version();
        const Window window = WindowAt(std::chrono::system_clock::now(), shift);
        const std::string brokerNow = brokerText();
        {
            std::lock_guard lock(summaryLock);
            if (current(window.start, brokerNow)) {
                response.set_content(summaryText, "application/json");
                return;
            }
        }
        nlohmann::json summary;
        std::string why;
        if (!data.Summary(window, summary, why)) {
            Refuse(response, 500, why);
            return;
        }
        withStatuses(summary);
        if (broker) summary["broker"] = brokerNow;
        std::string text = summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        summary["remaking"] = true;
        std::string marked = summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::lock_guard lock(summaryLock);
        summaryText = std::move(text);
        summaryMaking = std::move(marked);
        summaryVersion = version;
        summaryStart = window.start;
        summaryBroker = brokerNow;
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
        if (!feed.Admit()) {
            Refuse(response, 503,
                   "Too many live views are open (at most " + std::to_string(MAX_LIVE_VIEWS) +
                       "): close one, or reload later.");
            return;
        }
        std::string from = request.get_header_value("Last-Event-ID");
        if (from.empty()) from = request.get_param_value("after");
        int64_t after = 0;
        for (char c : from) {
            if (c < '0' || c > '9' || after > INT64_MAX / 10 - 10) break;
            after = after * 10 + (c - '0');
        }
        struct View {
            int64_t after;
            uint64_t version;
            bool started = false;
        };
        auto view = std::make_shared<View>(View{after, 0});
        response.set_header("X-Accel-Buffering", "no");
        response.set_chunked_content_provider(
            "text/event-stream",
            [&feed, &data, view](size_t, httplib::DataSink& sink) {
                std::string out;
                if (!view->started) {
                    view->started = true;
                    out = "retry: 1000\n\n";
                } else if (!feed.WaitPast(view->version, std::chrono::seconds(10))) {
                    sink.done();
                    return false;
                }
                const uint64_t version = feed.Version();
                if (version == view->version && out.empty()) {
                    // Nothing new for a while: a comment keeps the connection open.
                    out = ": waiting\n\n";
                    return sink.write(out.data(), out.size());
                }
                view->version = version;
                std::vector<std::pair<int64_t, nlohmann::json>> records;
                std::string why;
                do {
                    if (!data.After(view->after, 100, records, why)) break;
                    for (const auto& [id, record] : records) {
                        out +=
                            "id: " + std::to_string(id) + "\nevent: record\ndata: " +
                            record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                            "\n\n";
                        view->after = id;
                    }
                } while (records.size() == 100);
                out += "event: changed\ndata: {}\n\n";
                return sink.write(out.data(), out.size());
            },
            [&feed](bool) { feed.Leave(); });
    });

    const int port = server->Bind(address->host, address->port);
    if (port <= 0) {
        std::cerr << "zelmor-tptool-cli: dashboard: cannot listen on " << settings.listen
                  << " (is another program listening there?)\n";
        return EXIT_FAILED;
    }
    InstallAccessRules(*server, {token, tls, port, settings.allowedHosts});
    const std::string host =
        address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
    std::cout << "Line view on " << (tls ? "https" : "http") << "://" << host << ":" << port
              << "/ (" << data.Where() << ")" << (token.empty() ? "" : ", with its token")
              << std::endl;
    feed.Start();
    std::thread stopper([&] { StopOnSignal(*server, feed, signals); });
    const bool served = server->Run();
    if (!served) std::cerr << "zelmor-tptool-cli: dashboard: cannot wait for connections\n";
    // Ended otherwise than by a signal: the waiting thread is ended with one.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return served ? 0 : EXIT_FAILED;
}
