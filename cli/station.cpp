// A flashing station: every unit that arrives is upgraded (and calibrated) on a thread
// of its own, side by side with those already running, until Ctrl+C or --stop-after.
#include "cli/station.h"
#include "cli/station_feed.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "cli/central.h"
#include "cli/interrupt.h"
#include "cli/line_stream.h"
#include "cli/log_file.h"
#include "cli/policy.h"
#include "cli/scan.h"
#include "cli/unit_run.h"
#include "device/unit_identity.h"
#include "frontend/device_info_text.h"
#include "platform/format.h"

namespace zelmor::cli {

using platform::Format;

namespace {

// How long a unit without a serial number waits for its label to be scanned.
constexpr uint32_t SCAN_WAIT_MS = 300000;
// The failure of a unit that waits for a label once standard input has ended.
const char* const NO_MORE_LABELS = "no label: standard input ended";
// The ended units a station keeps for the list at its end, about what a screen shows:
// a shift's units are counted, not kept (the history keeps every one).
constexpr size_t LISTED_UNITS = 20;

// The units of a station: each port is held by the unit on it, running or ended, until
// the next unit there is admitted.
class Station {
public:
    Station(const StationOptions& station, const RunContext& context, Console& console, bool json)
        : m_station(station), m_context(context), m_console(console), m_json(json) {}

    // Counts the units that have ended: each unit's line, and the count.
    void Reap() {
        for (auto& [place, run] : m_byPlace) {
            Unit& unit = *run.unit;
            if (!unit.finished.load() || run.counted) continue;
            if (run.thread.joinable()) run.thread.join();
            run.counted = true;
            const UnitResult& r = unit.result;
            const bool ok = IsDone(r.verdict);
            (ok ? m_done : m_failed) += 1;
            const std::string after = r.check && r.check->verified ? r.check->firmwareVersion : "-";
            // On a terminal too: the unit's end stays above the view of the running ones.
            m_console.UnitNotice(
                unit,
                Format("%s: %s, firmware %s -> %s, %.0f s", DeviceKindName(r.record.dwKind),
                       VerdictName(r.verdict), OrDash(RunningVersionText(r.record)).c_str(),
                       after.c_str(), r.seconds) +
                    (ok || r.failure.empty() ? "" : " (" + r.failure + ")"),
                m_json);
            // A terminal's view shows the count below the units.
            if (!m_console.Drawing()) m_console.ErrorLine(Counts());
        }
    }

    // An ended unit makes room for the next on its port once it has left, or once
    // another unit is there: a device that is a new appearance on the bus (plugged in
    // anew), or one with another serial number. Where the system tells neither, only
    // the port's being empty shows that the unit has left.
    void Evict(const std::vector<TOUCH_DEVICE_INFO>& records) {
        std::map<std::string, std::vector<const TOUCH_DEVICE_INFO*>> onPlace;
        for (const TOUCH_DEVICE_INFO& record : records)
            onPlace[PlaceOf(record)].push_back(&record);
        for (auto it = m_byPlace.begin(); it != m_byPlace.end();) {
            Port& run = it->second;
            const Unit& unit = *run.unit;
            const bool waiting = unit.stage.load() == Stage::WaitingForLabel;
            if (!waiting && !run.counted) {
                ++it;
                continue;
            }
            const auto here = onPlace.find(it->first);
            bool replaced = here == onPlace.end();
            bool told = false;
            for (const TOUCH_DEVICE_INFO* r :
                 here == onPlace.end() ? std::vector<const TOUCH_DEVICE_INFO*>{} : here->second) {
                told = told || r->szInstance[0] || r->szSerial[0];
                const bool seen = unit.appearances.count(r->szInstance) ||
                                  unit.result.record.szInstance == std::string_view(r->szInstance);
                replaced = replaced || (r->szInstance[0] && !seen) ||
                           !SerialsAgree(UnitSerial(unit.result.record), UnitSerial(*r));
            }
            if (waiting && replaced) {
                // Gone before its label came: nothing was done to it.
                m_pairing.Gone(unit.result.number);
                m_console.UnitNotice(unit, "left before its label was scanned", m_json);
                it = m_byPlace.erase(it);
                continue;
            }
            if (waiting) {
                ++it;
                continue;
            }
            if (replaced) {
                Ended(std::move(run.unit));
                it = m_byPlace.erase(it);
                continue;
            }
            if (!told && !std::exchange(run.heldNoted, true)) {
                m_console.UnitNotice(*run.unit,
                                     "still on the port: the next unit there is taken once this "
                                     "one has been unplugged",
                                     m_json);
            }
            ++it;
        }
    }

    // Starts a unit for every device of the search that the station is for and whose
    // port no unit holds.
    void Admit(const std::vector<TOUCH_DEVICE_INFO>& records) {
        for (const TOUCH_DEVICE_INFO& record : records) {
            const std::string place = PlaceOf(record);
            // A unit is told from the next one on its port by its port: where the port
            // is unknown, a restarting controller would look like a new one.
            if (!CanUpgrade(record.dwKind) || !record.szPort[0] || m_byPlace.count(place)) {
                continue;
            }
            if (!Wanted(record)) continue;
            if (m_station.stopAfter > 0 && m_done + m_failed + Running() >= m_station.stopAfter) {
                continue;
            }
            auto unit = MakeUnit(Operation::Upgrade, m_next++, record);
            unit->search = records;
            unit->searchIndex = static_cast<int>(&record - records.data());
            m_console.UnitLine(*unit, std::string(DeviceKindName(record.dwKind)) + " arrived",
                               m_json);
            Port& run = m_byPlace[place];
            run.unit = std::move(unit);
            // A unit without a serial number of its own takes its identity from its label.
            if (m_station.scan && UnitSerial(record).empty()) {
                run.unit->stage = Stage::WaitingForLabel;
                run.waitingSince = m_context.environment.clock->TickMs();
                m_console.UnitNotice(*run.unit, "waiting for its label to be scanned", m_json);
                m_pairing.Arrived(run.unit->result.number);
                StartLabelled();
                if (m_labelsEnded && run.unit->stage.load() == Stage::WaitingForLabel)
                    EndWaiting(run, Verdict::Failed, NO_MORE_LABELS);
                continue;
            }
            Start(run);
        }
    }

    // Gives scanned labels to the units waiting for them, and starts those; a label
    // refused is said.
    void Scanned(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            const std::string refused = m_pairing.Scanned(line);
            if (!refused.empty()) m_console.ErrorLine("station: " + refused);
        }
        StartLabelled();
    }

    // Standard input has ended: no label comes any more. The units waiting for one,
    // and those without a serial number that arrive later, fail at once.
    void LabelsEnded() {
        if (std::exchange(m_labelsEnded, true)) return;
        m_console.ErrorLine("station: standard input ended: no more labels");
        for (auto& [place, run] : m_byPlace) {
            if (run.unit->stage.load() == Stage::WaitingForLabel)
                EndWaiting(run, Verdict::Failed, NO_MORE_LABELS);
        }
    }

    // A unit that has waited too long for its label, or every waiting unit once the
    // station stops, ends unflashed.
    void ExpireWaiting(bool stopping) {
        const uint32_t now = m_context.environment.clock->TickMs();
        for (auto& [place, run] : m_byPlace) {
            if (run.unit->stage.load() != Stage::WaitingForLabel) continue;
            if (!stopping && now - run.waitingSince < SCAN_WAIT_MS) continue;
            EndWaiting(run, stopping ? Verdict::Stopped : Verdict::Failed,
                       stopping
                           ? "left unflashed: the station was stopped before its label was scanned"
                           : Format("left unflashed: no label was scanned within %u s",
                                    SCAN_WAIT_MS / 1000));
        }
    }

    // Waits for every running unit and takes all of them as ended.
    void Finish() {
        for (auto& [place, run] : m_byPlace) {
            if (run.thread.joinable()) run.thread.join();
            Ended(std::move(run.unit));
        }
        m_byPlace.clear();
    }

    // Units that have arrived and not yet been counted as done or failed.
    int Running() const {
        return static_cast<int>(std::count_if(m_byPlace.begin(), m_byPlace.end(),
                                              [](const auto& e) { return !e.second.counted; }));
    }
    bool AnyRunning() const {
        return std::any_of(m_byPlace.begin(), m_byPlace.end(),
                           [](const auto& e) { return !e.second.unit->finished.load(); });
    }
    bool Enough() const {
        return m_station.stopAfter > 0 && m_done + m_failed >= m_station.stopAfter;
    }
    std::string Counts() const {
        return Format("%d done, %d failed, %d running", m_done, m_failed, Running());
    }

    // The units on the ports: running, or ended and not yet gone.
    std::vector<const Unit*> Held() const {
        std::vector<const Unit*> held;
        for (const auto& [place, run] : m_byPlace)
            held.push_back(run.unit.get());
        return held;
    }

    // The last units that ended, in the order they ended, and how many ended before them.
    const std::deque<std::unique_ptr<Unit>>& LastEnded() const { return m_lastEnded; }
    size_t EarlierEnded() const { return m_earlierEnded; }
    // The verdicts of every unit that ended, as their worst one stands for them all.
    std::vector<Verdict> Verdicts() const {
        return m_worst ? std::vector<Verdict>{*m_worst} : std::vector<Verdict>{};
    }
    int Done() const { return m_done; }
    int Failed() const { return m_failed; }

private:
    struct Port {
        std::unique_ptr<Unit> unit;
        std::thread thread;
        bool counted = false;    // its end was counted
        bool heldNoted = false;  // said that the port waits for the unit to leave
        uint32_t waitingSince = 0;
    };

    // A unit has ended and left its port: its verdict is counted, and it is kept among
    // the last ones for the list at the end.
    void Ended(std::unique_ptr<Unit> unit) {
        const Verdict both[] = {m_worst.value_or(unit->result.verdict), unit->result.verdict};
        m_worst = WorstVerdict(both);
        m_lastEnded.push_back(std::move(unit));
        if (m_lastEnded.size() > LISTED_UNITS) {
            m_lastEnded.pop_front();
            ++m_earlierEnded;
        }
    }

    void Start(Port& run) {
        Unit& started = *run.unit;
        const RunContext& context = m_context;
        run.thread = std::thread([&context, &started, participant = JoinClock(context)]() mutable {
            RunUnit(context, started, std::move(participant));
        });
    }

    // A unit waiting for its label ends unflashed, and is recorded.
    void EndWaiting(Port& run, Verdict verdict, const std::string& failure) {
        Unit& unit = *run.unit;
        m_pairing.Gone(unit.result.number);
        unit.result.verdict = verdict;
        unit.result.failure = failure;
        RecordUnit(m_context.options,
                   HistoryEntryOf(unit.result, m_context.hexPath, m_context.imageSha256),
                   [&](const std::string& line) { m_console.ErrorLine(line); });
        unit.End();
    }

    void StartLabelled() {
        for (auto& [number, label] : m_pairing.TakePairs()) {
            for (auto& [place, run] : m_byPlace) {
                if (run.unit->result.number != number) continue;
                run.unit->result.givenSerial = label;
                run.unit->stage = Stage::Starting;
                m_console.UnitNotice(*run.unit, "label " + label + " scanned", m_json);
                Start(run);
            }
        }
    }

    bool Wanted(const TOUCH_DEVICE_INFO& record) const {
        const auto listed = [](const std::vector<std::string>& list, const std::string& value) {
            return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
        };
        return listed(m_station.ports, record.szPort) &&
               listed(m_station.serials, UnitSerial(record));
    }

    const StationOptions& m_station;
    const RunContext& m_context;
    Console& m_console;
    const bool m_json;
    std::map<std::string, Port> m_byPlace;          // units running, or ended and still there
    std::deque<std::unique_ptr<Unit>> m_lastEnded;  // at most LISTED_UNITS
    size_t m_earlierEnded = 0;                      // ended before those
    std::optional<Verdict> m_worst;                 // of every unit that ended
    int m_done = 0;
    int m_failed = 0;
    int m_next = 1;
    ScanPairing m_pairing;
    bool m_labelsEnded = false;  // standard input has ended: no label comes any more
};

// A selection that matches nothing yet is said, in case it is mistyped.
void NoteMissing(const StationOptions& station, const std::vector<TOUCH_DEVICE_INFO>& records,
                 Console& console) {
    const auto note = [&](const std::vector<std::string>& list, const char* what, auto valueOf) {
        for (const std::string& value : list) {
            if (std::none_of(records.begin(), records.end(),
                             [&](const auto& r) { return valueOf(r) == value; })) {
                console.ErrorLine(
                    Format("station: nothing is on the bus with %s %s yet", what, value.c_str()));
            }
        }
    };
    note(station.ports, "port", [](const TOUCH_DEVICE_INFO& r) { return std::string(r.szPort); });
    note(station.serials, "serial number",
         [](const TOUCH_DEVICE_INFO& r) { return UnitSerial(r); });
}

}  // namespace

int RunStation(const GlobalOptions& options, const StationOptions& station, std::istream& in,
               std::ostream& out, std::ostream& err) {
    const auto refuse = [&](const std::string& text, int code) {
        return Refuse(options, err, out, "station", text, code);
    };
    if (!options.yes && (options.json || !options.inputIsTerminal)) {
        return refuse(ConfirmationRefusal(options, "the station"), EXIT_USAGE);
    }
#ifdef _WIN32
    if (station.scan) return refuse("--scan needs the Linux build", EXIT_USAGE);
#endif
    // Every unit's lines go to the log file when one is named.
    LogFile logFile;
    if (!station.logFile.empty()) {
        if (!logFile.Open(station.logFile)) {
            return refuse(Format("cannot write the log %s: %s", station.logFile.c_str(),
                                 std::strerror(errno)),
                          EXIT_USAGE);
        }
    }
    // On a terminal a line per unit on a port, redrawn, and the count; each unit's
    // arrival and end on a line of its own, on a terminal too.
    const bool terminal = options.errorIsTerminal && !options.noProgress && !options.json;
    Console console(out, err, ConsoleView::Station, terminal,
                    station.logFile.empty() ? nullptr : &logFile);
    Session session;
    if (!OpenConsoleSession(options, console, session)) return EXIT_USAGE;
    session.frame->SetLogStream(options.json ? &console.Err() : &console.Out());
    if (!session.manager->CheckHexFile(station.hexPath)) return EXIT_FAILED;
    // The release policy is checked once, before the first unit: a manifest that cannot
    // be used keeps the station from starting.
    std::optional<ReleasePolicy> policy;
    if (!options.policyFile.empty()) {
        PolicyRefusal refusal;
        policy = LoadReleasePolicy(PolicySourcesOf(options), refusal);
        if (!policy) return RefuseByPolicy(options, err, out, "station", refusal);
    }
    std::string ports;
    for (const std::string& port : station.ports)
        ports += (ports.empty() ? "" : ", ") + port;
    const std::string question =
        Format("Every unit that arrives%s%s is upgraded with %s%s", ports.empty() ? "" : " on ",
               ports.c_str(), station.hexPath.c_str(), station.calibrate ? " and calibrated" : "");
    if (!ConfirmQuestion(options, in, err, "Station", question))
        return refuse("cancelled", EXIT_FAILED);

    DeviceManagerEnvironment environment = session.environment.manager;
    platform::Clock& clock = *environment.clock;
    const platform::ClockParticipant participant(clock);
    const RunContext context{Operation::Upgrade,
                             station.calibrate,
                             true,
                             nullptr,
                             false,
                             options,
                             environment,
                             *session.manager,
                             console,
                             station.hexPath,
                             ImageSha256(*session.manager),
                             policy ? &*policy : nullptr,
                             PolicyOverridesOf(options)};
    platform::HidHotplug* hotplug = environment.hid ? environment.hid->Hotplug() : nullptr;
    InterruptGuard interrupts;
    Station units(station, context, console, options.json);
    // The records go to the central record as they are made, if one is set.
    StationCentral central(options, clock, console);
    // Each port's state for the factory's systems, when a broker is given.
    std::unique_ptr<StationFeed> feed;
    if (!options.mqtt.empty()) {
        std::string why;
        feed = StationFeed::Open(options, why);
        if (!feed) return refuse("--mqtt: " + why, EXIT_FAILED);
    }

    // The station's own searches say only what is out of the ordinary (a table that is
    // full, devices that cannot be opened), each thing once.
    std::set<std::string> noted;
    LineStream searchNotes([&](std::string line) {
        if (line == "Search touch device..." || line == "Search touch device completed") return;
        if (noted.insert(line).second) console.ErrorLine("station: " + line);
    });
    session.frame->SetLogStream(&searchNotes);
    std::optional<ScanReader> scans;
    if (station.scan) scans.emplace(clock);
    bool firstSearch = true;
    // The bus is searched on a change, and every second; a terminal's view is redrawn
    // more often.
    constexpr uint32_t SEARCH_EVERY_MS = 1000;
    const uint32_t slice = console.Drawing() ? 200 : SEARCH_EVERY_MS;
    bool searchDue = true;
    uint32_t searched = clock.TickMs();
    // A log that can no longer be written (a full disk, a file size limit) is said
    // once; the station goes on, and ends as a failure.
    bool logLost = false;
    const auto noteLogLost = [&] {
        if (logLost || logFile.Error() == 0) return;
        logLost = true;
        console.ErrorLine(
            Format("station: cannot write the log %s: %s; the lines from here on "
                   "are not in it",
                   station.logFile.c_str(), std::strerror(logFile.Error())));
    };
    for (;;) {
        noteLogLost();
        const bool stopping = InterruptGuard::Count() > 0 || units.Enough();
        if (scans) {
            units.Scanned(scans->Take());
            if (scans->Ended()) units.LabelsEnded();
        }
        units.ExpireWaiting(stopping);
        const int ended = units.Done() + units.Failed();
        units.Reap();
        if (units.Done() + units.Failed() != ended) central.Wake();
        if (feed && units.Done() + units.Failed() != ended) feed->Wake();
        if (stopping && !units.AnyRunning()) break;
        if (!stopping && searchDue) {
            Search(session);
            searched = clock.TickMs();
            const std::vector<TOUCH_DEVICE_INFO> records = session.manager->PublishedDevices();
            if (std::exchange(firstSearch, false)) NoteMissing(station, records, console);
            units.Evict(records);
            units.Admit(records);
        }
        console.Draw(units.Held(), central.Footer(units.Counts()));
        if (feed) feed->Update(units.Held());
        // Wait for a change on the bus, or look again shortly.
        bool changed = false;
        if (hotplug) {
            changed = hotplug->WaitForChange(slice);
        } else {
            clock.SleepMs(slice);
        }
        searchDue = changed || clock.TickMs() - searched >= SEARCH_EVERY_MS;
    }
    units.Finish();
    if (feed) feed->End();
    scans.reset();
    console.Clear();
    central.Finish();
    noteLogLost();
    const std::vector<Verdict> verdicts = units.Verdicts();
    if (options.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& unit : units.LastEnded()) {
            // Numbered as the station numbers its units, not as a search numbers devices.
            nlohmann::json j = UnitJson(unit->result);
            j["unit"] = j["device"];
            j.erase("device");
            list.push_back(std::move(j));
        }
        nlohmann::json end{{"command", "station"},
                           {"outcome", VerdictName(WorstVerdict(verdicts))},
                           {"done", units.Done()},
                           {"failed", units.Failed()},
                           {"units", list}};
        // A long run lists its last units only, and says how many ended before them.
        if (units.EarlierEnded() > 0) end["earlierUnits"] = units.EarlierEnded();
        out << end.dump(2) << '\n' << std::flush;
    } else {
        out << units.Counts() << '\n' << std::flush;
    }
    return logLost ? static_cast<int>(EXIT_FAILED) : ExitStatus(verdicts);
}

}  // namespace zelmor::cli
