/*
 * Links a run to an MQTT broker: the states of a station's ports go out as status, and the records
 * of the journal as messages. ShapeMqttOption settles the broker's URL and credentials first, and
 * the code after it relies on that URL. A station then opens a feed, calls Update and Wake from
 * its loop and End once at the finish, while a thread of the feed's own passes on the journal's
 * records. An upgrade or calibration without a station delivers in one go at its end instead. On
 * Windows the feed cannot be opened and its other methods do nothing.
 */
#include "cli/station_feed.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/definition.h"
#include "cli/unit.h"
#include "cli/unit_record.h"
#include "factory/mqtt.h"
#include "factory/mqtt_sink.h"
#include "frontend/unit_history.h"
#include "platform/identity.h"
#include "record/history.h"
#include "record/journal.h"
#include "record/station_settings.h"

namespace zelmor::cli {

// The option sits on the application, not on a subcommand, so the parser takes it with any
// command; ShapeMqttOption refuses it where it has no use.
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

// An exit code ends the program's start; nullopt lets it go on, with options.mqtt empty when no
// broker is set.
std::optional<int> ShapeMqttOption(CliDefinition& cli, std::ostream& err) {
    GlobalOptions& options = cli.invocation.options;
    const bool station = Parsed(cli.station);
    const bool records = station || Parsed(cli.upgrade) || Parsed(cli.calibrate);
    if (!records && !Parsed(cli.dashboard)) {
        if (!options.mqtt.empty()) {
            err << "zelmor-tptool-cli: --mqtt is for upgrade, calibrate, the station and the "
                   "line view (dashboard)\n";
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
    // With --simulate the station file's broker is passed over for upgrade, calibrate and the
    // station, but the dashboard still takes it. A URL given with --mqtt wins in every case.
    if (!given && settings.mqtt && (!options.simulate || !records)) options.mqtt = *settings.mqtt;
    if (options.mqtt.empty()) return std::nullopt;
    // User and password file come from the station file even when the URL was given on the command
    // line.
    options.mqttUser = settings.mqttUser.value_or("");
    options.mqttPasswordFile = settings.mqttPasswordFile.value_or("");
    if (!ParseMqttUrl(options.mqtt, error)) return usage(error);
    if (records) {
        // The same fallback to the host name is used where the topics are built; the two must
        // agree, or a name would be used that was not checked here.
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

// Empty, but a complete type, which the defaulted destructor needs to destroy m_delivery.
struct RecordDelivery {};

std::unique_ptr<StationFeed> StationFeed::Open(const GlobalOptions&, std::string& error) {
    error = "MQTT needs the Linux build";
    return nullptr;
}
StationFeed::~StationFeed() = default;
void StationFeed::Update(const std::vector<const Unit*>&) {}
void StationFeed::Wake() {}
void StationFeed::End() {}
void DeliverToBrokerAtEnd(const CliDefinition&, std::ostream&) {}

#else

// The delivery of the journal's records to the broker: what waits goes as soon as the
// station is woken, and every second; what the broker acknowledged is marked delivered.
struct RecordDelivery {
    // Pass uses the journal, the sink and `left` without the mutex, so one thread at a time may
    // run it: the worker, then End once it has joined the worker. The mutex guards `wake` and
    // `stopping`.
    RecordDelivery(const std::string& file, MqttClient& client, std::string topic)
        : journal(file), sink(client, std::move(topic)) {}

    // One pass: false when the journal cannot be read.
    bool Pass(std::chrono::steady_clock::time_point deadline) {
        std::vector<JournalRecord> records;
        std::string error;
        if (!journal.Waiting(MQTT_SINK, 0, 200, records, error)) return false;
        std::vector<std::pair<int64_t, HistoryEntry> > waiting;
        for (JournalRecord& record : records)
            waiting.emplace_back(record.id, std::move(record.entry));
        const std::vector<int64_t> delivered = sink.Deliver(waiting, deadline);
        // Marked only after the broker's acknowledgement: if the program dies in between, the
        // record is still waiting and is sent again rather than lost.
        if (!delivered.empty()) journal.MarkDelivered(MQTT_SINK, delivered, error);
        // Measured against what this pass read: 5 records read and 3 acknowledged leave 2. A pass
        // that cannot read the journal leaves the former value.
        left = waiting.size() - delivered.size();
        return true;
    }

    Journal journal;
    MqttRecordSink sink;
    size_t left = 0;
    std::mutex mutex;
    std::condition_variable woken;
    bool wake = false;
    bool stopping = false;
    std::thread thread;
};

std::unique_ptr<StationFeed> StationFeed::Open(const GlobalOptions& options, std::string& error) {
    const std::optional<MqttUrl> url = ParseMqttUrl(options.mqtt, error);
    if (!url) return nullptr;
    const std::string station =
        options.record.station.empty() ? HostName() : options.record.station;
    std::unique_ptr<StationFeed> feed(new StationFeed);
    feed->m_client = std::make_shared<MqttClient>(StationFeedSettings(
        *url, options.record.line, station, options.mqttUser, options.mqttPasswordFile));
    if (!feed->m_client->Start(error)) return nullptr;
    feed->m_status = std::make_shared<MqttStatusFeed>(*feed->m_client,
                                                      StatusTopic(options.record.line, station));
    // Records only from a journal: never from a run that keeps no history.
    if (KeepsHistory(HistoryTargetOf(options))) {
        feed->m_delivery = std::make_unique<RecordDelivery>(
            options.historyFile, *feed->m_client, RecordsTopic(options.record.line, station));
        // Started last, since the thread uses members set above. It holds a plain pointer to the
        // feed, so it must be joined before the feed is destroyed.
        feed->m_delivery->thread = std::thread([f = feed.get()] { f->Deliver(); });
    }
    return feed;
}

// Covers a feed dropped without End, as destroying a joinable thread would terminate the program.
// After End the thread is no longer joinable, so the work is not done twice.
StationFeed::~StationFeed() {
    if (m_delivery && m_delivery->thread.joinable()) End();
}

void StationFeed::Deliver() {
    RecordDelivery& d = *m_delivery;
    for (;;) {
        // Runs before the first wait, so records left from earlier runs go at once, and without
        // the lock, so Wake does not block on a slow broker. A failed pass is simply tried again
        // in the next round.
        d.Pass(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        std::unique_lock lock(d.mutex);
        // A Wake that came during the pass has set the flag, so the wait returns at once; several
        // such calls lead to one further pass.
        d.woken.wait_for(lock, std::chrono::seconds(1), [&] { return d.wake || d.stopping; });
        d.wake = false;
        if (d.stopping) return;
    }
}

void StationFeed::Wake() {
    if (!m_delivery) return;
    {
        std::lock_guard lock(m_delivery->mutex);
        m_delivery->wake = true;
    }
    m_delivery->woken.notify_all();
}

namespace {

// A finished unit is judged by its verdict alone, whatever its stage: Skipped gives "done",
// Stopped gives "failed".
const char* StateOf(const Unit& unit) {
    if (unit.finished) {
        const Verdict verdict = unit.result.verdict;
        return verdict == Verdict::Success || verdict == Verdict::Skipped ? "done" : "failed";
    }
    switch (unit.stage.load()) {
        case Stage::WaitingForLabel:
            return "waiting";
        case Stage::Running:
            return Restarting(unit) ? "restarting" : "flashing";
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
        // Set only while flashing: a restarting unit is in Stage::Running too, but goes out
        // without a percentage.
        if (port.state == "flashing") port.percent = static_cast<int>(unit->percent.load());
        port.serial = SerialOf(unit->result);
        ports.push_back(std::move(port));
    }
    const auto now = std::chrono::steady_clock::now();
    m_status->Update(ports, now);
    m_status->Flush(now);
}

void StationFeed::End() {
    // One limit of two seconds for the last records and the offline status together. The wait for
    // the worker counts as well: if its pass takes a full second, one second is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (m_delivery && m_delivery->thread.joinable()) {
        {
            std::lock_guard lock(m_delivery->mutex);
            m_delivery->stopping = true;
        }
        m_delivery->woken.notify_all();
        m_delivery->thread.join();
        // Runs at least one pass, for records made since the worker's last one. What is still
        // unacknowledged at the deadline stays waiting in the journal.
        while (m_delivery->Pass(deadline) && m_delivery->left > 0 &&
               std::chrono::steady_clock::now() < deadline) {
        }
    }
    // Needs the client still running, so it comes before Stop.
    m_status->Offline(deadline);
    m_client->Stop();
}

// Runs on the caller's thread, with no worker. A station is left out because its feed delivers its
// records. Trouble with the broker gives a warning only, and does not touch the command's result.
void DeliverToBrokerAtEnd(const CliDefinition& cli, std::ostream& err) {
    const GlobalOptions& options = cli.invocation.options;
    if ((!Parsed(cli.upgrade) && !Parsed(cli.calibrate)) || options.mqtt.empty()) return;
    if (!KeepsHistory(HistoryTargetOf(options))) return;
    // The error text is dropped and the result used unchecked below: this needs a URL that
    // ShapeMqttOption has accepted.
    const std::optional<MqttUrl> url = [&] {
        std::string ignored;
        return ParseMqttUrl(options.mqtt, ignored);
    }();
    const std::string station =
        options.record.station.empty() ? HostName() : options.record.station;
    MqttClient client(StationFeedSettings(*url, options.record.line, station, options.mqttUser,
                                          options.mqttPasswordFile));
    std::string error;
    if (!client.Start(error)) {
        err << "zelmor-tptool-cli: warning: mqtt: " << error << '\n';
        return;
    }
    RecordDelivery delivery(options.historyFile, client,
                            RecordsTopic(options.record.line, station));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (delivery.Pass(deadline) && delivery.left > 0 &&
           std::chrono::steady_clock::now() < deadline) {
    }
    if (delivery.left > 0) {
        err << "zelmor-tptool-cli: warning: mqtt: " << delivery.left
            << (delivery.left == 1 ? " record" : " records")
            << " waiting, delivered later by a station"
            << (client.Problem().empty() ? "" : ": " + client.Problem()) << '\n';
    }
    client.Stop();
}

#endif

}  // namespace zelmor::cli
