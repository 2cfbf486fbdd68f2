#include "cli/station_feed.h"

#include <chrono>

#include "cli/definition.h"
#include "frontend/history.h"
#include "frontend/station_settings.h"

#ifndef _WIN32
#include "frontend/mqtt.h"
#include "frontend/mqtt_sink.h"
#endif

namespace zelmor::cli {

void DefineMqttOption(CliDefinition& cli) {
    cli.app
        .add_option("--mqtt", cli.invocation.options.mqtt,
                    "The MQTT broker the station's status goes to, and the line view reads "
                    "(mqtt://HOST:PORT or mqtts://HOST:PORT; default: the station file's mqtt, "
                    "with its mqtt_user and mqtt_password_file)"
#ifdef _WIN32
                    ". MQTT needs the Linux build"
#endif
                    )
        ->type_name("URL");
}

std::optional<int> ShapeMqttOption(CliDefinition& cli, std::ostream& err) {
    GlobalOptions& options = cli.invocation.options;
    const bool station = Parsed(cli.station);
    if (!station && !Parsed(cli.dashboard)) {
        if (!options.mqtt.empty()) {
            err << "zelmor-tptool-cli: --mqtt is for the station and the line view "
                   "(dashboard)\n";
            return EXIT_USAGE;
        }
        return std::nullopt;
    }
    const auto usage = [&](const std::string& text) -> std::optional<int> {
        err << "zelmor-tptool-cli: " << text << '\n';
        return EXIT_USAGE;
    };
#ifdef _WIN32
    if (!options.mqtt.empty()) return usage("--mqtt needs the Linux build");
    return std::nullopt;
#else
    StationSettings settings;
    std::string error;
    if (!ReadStationSettings(settings, error)) return usage(error);
    // A demonstration on the simulated bench reaches the factory's broker only when told.
    const bool given = !options.mqtt.empty();
    if (!given && settings.mqtt && (!options.simulate || !station)) options.mqtt = *settings.mqtt;
    if (options.mqtt.empty()) return std::nullopt;
    options.mqttUser = settings.mqttUser.value_or("");
    options.mqttPasswordFile = settings.mqttPasswordFile.value_or("");
    if (!ParseMqttUrl(options.mqtt, error)) return usage(error);
    if (station) {
        const std::string name =
            options.record.station.empty() ? HostName() : options.record.station;
        if (!CheckTopicName("line", options.record.line, error) ||
            !CheckTopicName("station", name, error)) {
            return usage(error);
        }
    }
    return std::nullopt;
#endif
}

#ifdef _WIN32

std::unique_ptr<StationFeed> StationFeed::Open(const GlobalOptions&, std::string& error) {
    error = "MQTT needs the Linux build";
    return nullptr;
}
StationFeed::~StationFeed() = default;
void StationFeed::Update(const std::vector<const Unit*>&) {}
void StationFeed::End() {}

#else

std::unique_ptr<StationFeed> StationFeed::Open(const GlobalOptions& options, std::string& error) {
    const std::optional<MqttUrl> url = ParseMqttUrl(options.mqtt, error);
    if (!url) return nullptr;
    const std::string station =
        options.record.station.empty() ? HostName() : options.record.station;
    std::unique_ptr<StationFeed> feed(new StationFeed);
    feed->m_client = std::make_unique<MqttClient>(StationFeedSettings(
        *url, options.record.line, station, options.mqttUser, options.mqttPasswordFile));
    if (!feed->m_client->Start(error)) return nullptr;
    feed->m_status = std::make_unique<MqttStatusFeed>(*feed->m_client,
                                                      StatusTopic(options.record.line, station));
    return feed;
}

StationFeed::~StationFeed() = default;

namespace {

const char* StateOf(const Unit& unit) {
    if (unit.finished) {
        const Verdict verdict = unit.result.verdict;
        return verdict == Verdict::Success || verdict == Verdict::Skipped ? "done" : "failed";
    }
    switch (unit.stage.load()) {
        case Stage::WaitingForLabel:
            return "waiting";
        case Stage::Running:
            return "flashing";
        case Stage::Checking:
            return "checking";
        case Stage::Calibrating:
            return "calibrating";
        default:
            return "starting";
    }
}

}  // namespace

void StationFeed::Update(const std::vector<const Unit*>& units) {
    std::vector<PortStatus> ports;
    for (const Unit* unit : units) {
        PortStatus port;
        port.port = unit->where;
        port.state = StateOf(*unit);
        if (port.state == "flashing") port.percent = static_cast<int>(unit->percent.load());
        port.serial = SerialOf(unit->result);
        ports.push_back(std::move(port));
    }
    const auto now = std::chrono::steady_clock::now();
    m_status->Update(ports, now);
    m_status->Flush(now);
}

void StationFeed::End() {
    m_status->Offline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    m_client->Stop();
}

#endif

}  // namespace zelmor::cli
