#include "cli/units.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <thread>

#include "cli/cli_frame.h"
#include "cli/interrupt.h"
#include "cli/line_stream.h"
#include "cli/session.h"
#include "cli/unit_record.h"
#include "device/unit_identity.h"
#include "frontend/device_info_text.h"
#include "frontend/upgrade_check.h"
#include "platform/format.h"

namespace zelmor::cli {

namespace {

using platform::Format;

enum class Operation { Upgrade, Calibrate };

// One selected device and what became of it.
struct Unit {
    int number = 0;  // in the search before the run
    TOUCH_DEVICE_INFO record{};
    std::string where;  // the port, or the path where the port is unknown

    // Updated by the unit's thread while it runs, read by the display.
    std::atomic<uint32_t> percent{0};
    std::atomic<bool> marquee{false};
    std::atomic<bool> finished{false};

    // Complete once the unit's thread has ended.
    ProcedureOutcome outcome = ProcedureOutcome::Failed;
    std::string failure;
    std::string reason;
    std::optional<UpgradeCheck> check;
    double seconds = 0;
    // The appearances on the bus its own searches saw on its port: as long as only these
    // are there, the unit has not left (a station takes a new appearance as a new unit).
    std::set<std::string> appearances;
};

// Where a unit sits: its port, or its path where the port is unknown.
std::string PlaceOf(const TOUCH_DEVICE_INFO& record) {
    return record.szPort[0] ? record.szPort : record.szDevicePath;
}

const char* OutcomeText(const Unit& unit) {
    return RecordedOutcome(unit.outcome, unit.check);
}

// Everything the run prints, from whichever thread: whole lines under one lock, and
// on a terminal one progress line per unit, redrawn in place by the main thread.
class Console {
public:
    Console(std::ostream& out, std::ostream& err, bool terminal)
        : m_out(out), m_err(err), m_terminal(terminal) {}

    // A unit's log line; on a terminal the progress lines stand for them.
    void UnitLine(const Unit& unit, const std::string& text, bool toError) {
        if (m_terminal && !toError) return;
        std::lock_guard lock(m_lock);
        ClearLocked();
        (toError ? m_err : m_out) << '[' << unit.number << "] " << unit.where << ' ' << text << '\n'
                                  << std::flush;
    }
    void ErrorLine(const std::string& text) {
        std::lock_guard lock(m_lock);
        ClearLocked();
        m_err << text << '\n' << std::flush;
    }

    void Draw(const std::vector<std::unique_ptr<Unit>>& units) {
        if (!m_terminal) return;
        std::lock_guard lock(m_lock);
        ClearLocked();
        constexpr int WIDTH = 10;
        for (const auto& unit : units) {
            const uint32_t percent = unit->percent.load();
            std::string bar;
            if (unit->marquee.load()) {
                bar = "  restart ";
            } else {
                const int filled = static_cast<int>(percent) * WIDTH / 100;
                for (int i = 0; i < WIDTH; ++i)
                    bar += i < filled ? "\u2588" : "\u2591";
            }
            m_err << '[' << unit->number << "] " << unit->where << ' '
                  << DeviceKindName(unit->record.dwKind) << "  " << bar << ' '
                  << Format("%3u%%", percent) << (unit->finished.load() ? "  done" : "")
                  << "\033[K\n";
        }
        m_err << std::flush;
        m_drawnLines = units.size();
    }

private:
    void ClearLocked() {
        if (m_drawnLines == 0) return;
        m_err << "\033[" << m_drawnLines << "F\033[J";
        m_drawnLines = 0;
    }

    std::ostream& m_out;
    std::ostream& m_err;
    const bool m_terminal;
    std::mutex m_lock;
    size_t m_drawnLines = 0;
};

// A session whose trace lines (--trace) go through the console, between its own lines.
bool OpenConsoleSession(const GlobalOptions& options, Console& console, std::ostream& out,
                        std::ostream& err, Session& session) {
    auto trace =
        std::make_shared<LineStream>([&console](std::string line) { console.ErrorLine(line); });
    return OpenSession(options, options.json ? err : out, err, session, std::move(trace));
}

// Waits for `doneMsg` on a unit's frame, keeping its progress; the first interrupt
// asks the procedure to stop by its own path.
uintptr_t WaitForDone(CliFrame& frame, CTouchDeviceManager& manager, Unit& unit, uint32_t doneMsg,
                      bool stoppable) {
    bool stopAsked = false;
    for (;;) {
        if (stoppable && !stopAsked && InterruptGuard::Count() > 0) {
            manager.RequestStop();
            stopAsked = true;
        }
        PostedMessage message;
        if (!frame.NextFor(message, 100)) continue;
        if (message.msg == platform::UWM_PROGRESS) {
            unit.percent = static_cast<uint32_t>(std::min<uintptr_t>(message.wParam, 100));
        } else if (message.msg == platform::UWM_MARQUEE) {
            unit.marquee = message.wParam != 0;
        } else if (message.msg == doneMsg) {
            return message.wParam;
        }
    }
}

// How long a station waits for a unit that was not back after its upgrade: a unit that
// comes back on its port within this time is the same unit, and is checked again.
constexpr uint32_t LATE_RETURN_MS = 30000;

struct RunContext {
    Operation operation;
    bool calibrateAfter;   // a station's units are calibrated after a verified upgrade
    bool awaitLateReturn;  // a station's unit not back after its upgrade is waited for
    const GlobalOptions& options;
    const DeviceManagerEnvironment& environment;  // shared by every unit's manager
    const CTouchDeviceManager& checked;           // holds the checked image
    Console& console;
    std::string hexPath;
    std::string imageSha256;
};

// RecordUnit with what a unit's run says.
void RecordRun(const RunContext& context, const Unit& unit, Operation operation,
               const std::string& outcome, const std::string& failure, double seconds) {
    UnitRecord record;
    record.operation = operation == Operation::Upgrade ? "upgrade" : "calibrate";
    record.device = unit.record;
    record.firmwareBefore = VersionText(unit.record.FirmwareVersion);
    record.firmwareAfter = unit.check && unit.check->verified ? unit.check->firmwareVersion : "";
    if (operation == Operation::Upgrade && unit.check && unit.check->verified) {
        record.verifiedBy = VerifiedByName(unit.check->by);
    }
    if (operation == Operation::Upgrade) {
        record.hexPath = context.hexPath;
        record.imageSha256 = context.imageSha256;
    }
    record.outcome = outcome;
    record.failure = failure;
    record.seconds = seconds;
    RecordUnit(context.options, record,
               [&](const std::string& line) { context.console.ErrorLine(line); });
}

// The calibration of a unit that its upgrade's check found again in its application;
// a failed calibration fails the unit.
void CalibrateUpgraded(const RunContext& context, Unit& unit, CliFrame& frame,
                       CTouchDeviceManager& manager) {
    platform::Clock& clock = manager.GetClock();
    const uint32_t started = clock.TickMs();
    ProcedureOutcome outcome = ProcedureOutcome::Failed;
    std::string failure;
    if (manager.StartCalibrate(frame.shared_from_this(), unit.check->index)) {
        outcome = static_cast<ProcedureOutcome>(
            WaitForDone(frame, manager, unit, platform::UWM_CALIBRATE_DONE, false));
        failure = manager.LastResult().failure;
    } else {
        failure = frame.LastErrorText();
    }
    const bool calibrated = outcome == ProcedureOutcome::Succeeded;
    RecordRun(context, unit, Operation::Calibrate, calibrated ? "success" : "failed", failure,
              (clock.TickMs() - started) / 1000.0);
    if (!calibrated) {
        unit.outcome = ProcedureOutcome::Failed;
        unit.failure = failure;
    }
}

// On the virtual clock the units' times pass side by side, as on a real one: each unit
// takes part in the clock from before its thread starts to its end.
std::unique_ptr<platform::ClockParticipant> JoinClock(const RunContext& context) {
    return std::make_unique<platform::ClockParticipant>(*context.environment.clock);
}

// One unit's procedure on a device manager of its own, then the check of an upgrade.
// `participant` joined the clock before the unit's thread was started, so that no time
// passes on the virtual clock while the thread is still starting; it leaves with the
// unit's end.
void RunUnit(const RunContext& context, Unit& unit,
             std::unique_ptr<platform::ClockParticipant> /*participant*/) {
    LineStream out([&](std::string line) { context.console.UnitLine(unit, line, false); });
    LineStream err([&](std::string line) { context.console.UnitLine(unit, line, true); });
    // With --json standard output holds the summary alone.
    std::ostream& text = context.options.json ? static_cast<std::ostream&>(err) : out;
    auto frame = std::make_shared<CliFrame>(text, err);
    frame->SetLogStream(&text);
    DeviceManagerEnvironment environment = context.environment;
    environment.desktop = frame;
    auto manager = CTouchDeviceManager::Create(std::move(environment));
    manager->SetMainFrame(frame);
    manager->SetRestartWait(context.options.waitForDevice ? RestartWait::Device
                                                          : RestartWait::Fixed);
    manager->AdoptDevices(&unit.record, 1);
    // Its searches look at its own port only: the other units' devices are theirs.
    manager->SetSearchPort(unit.record.szPort);

    platform::Clock& clock = manager->GetClock();
    const uint32_t started = clock.TickMs();
    bool startedWorker = false;
    if (context.operation == Operation::Upgrade) {
        manager->AdoptImage(context.checked);
        startedWorker = manager->StartCheckedUpgrade(frame, 0);
    } else {
        startedWorker = manager->StartCalibrate(frame, 0);
    }
    if (startedWorker) {
        const uint32_t doneMsg = context.operation == Operation::Upgrade
                                     ? platform::UWM_UPGRADE_DONE
                                     : platform::UWM_CALIBRATE_DONE;
        unit.outcome = static_cast<ProcedureOutcome>(
            WaitForDone(*frame, *manager, unit, doneMsg, context.operation == Operation::Upgrade));
        unit.failure = manager->LastResult().failure;
        unit.reason = manager->LastDeviceError();
    } else {
        unit.failure = frame->LastErrorText();
    }
    unit.seconds = (clock.TickMs() - started) / 1000.0;
    unit.marquee = false;

    if (context.operation == Operation::Upgrade && unit.outcome == ProcedureOutcome::Succeeded) {
        frame->SetLogStream(nullptr);  // the check's search says nothing of its own
        const auto check = [&] {
            int count = 0;
            if (manager->StartSearch(frame)) {
                count = static_cast<int>(
                    WaitForDone(*frame, *manager, unit, platform::UWM_SEARCH_DONE, false));
            }
            std::vector<TOUCH_DEVICE_INFO> records(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i)
                manager->CopyDeviceRecord(i, records[static_cast<size_t>(i)]);
            unit.check = CheckUpgradedDevice(unit.record, records.data(), count, unit.number);
        };
        check();
        // A unit whose restart is slower than the wait is the same unit when it comes
        // back on its port soon after: it is checked then, never flashed again.
        const uint32_t waited = clock.TickMs();
        while (context.awaitLateReturn && !unit.check->verified && unit.record.szPort[0] &&
               !unit.check->line.starts_with("Upgrade not verified: another unit") &&
               clock.TickMs() - waited < LATE_RETURN_MS && InterruptGuard::Count() == 0) {
            clock.SleepMs(1000);
            check();
        }
        context.console.UnitLine(unit, unit.check->line, context.options.json);
        if (context.calibrateAfter && unit.check->verified) {
            frame->SetLogStream(context.options.json ? &err : &out);
            CalibrateUpgraded(context, unit, *frame, *manager);
        }
    }
    // What its own searches last saw on its port.
    unit.appearances.insert(unit.record.szInstance);
    for (int i = 0; i < manager->GetDeviceCount(); ++i) {
        TOUCH_DEVICE_INFO seen{};
        if (manager->CopyDeviceRecord(i, seen)) unit.appearances.insert(seen.szInstance);
    }
    manager->Teardown();
    unit.percent = unit.outcome == ProcedureOutcome::Succeeded ? 100 : unit.percent.load();

    // A calibration after the upgrade has been recorded on its own.
    const bool calibrationFailed = context.calibrateAfter && unit.check && unit.check->verified &&
                                   unit.outcome != ProcedureOutcome::Succeeded;
    RecordRun(context, unit, context.operation, calibrationFailed ? "success" : OutcomeText(unit),
              calibrationFailed ? std::string() : unit.failure, unit.seconds);
    unit.finished = true;
}

// The selected devices of the search, or a refusal (exit status 2).
std::optional<std::string> Select(Session& session, const UnitSelection& selection,
                                  Operation operation, std::vector<std::unique_ptr<Unit>>& units) {
    const int count = Search(session);
    if (count < 0) return "the search could not be started";
    std::vector<TOUCH_DEVICE_INFO> records(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        session.manager->CopyDeviceRecord(i, records[static_cast<size_t>(i)]);
    const auto fits = [&](uint32_t kind) {
        return operation == Operation::Upgrade ? CanUpgrade(kind) : CanCalibrate(kind);
    };
    std::vector<int> chosen;
    for (int number : selection.numbers) {
        if (number < 1 || number > count) {
            return Format("there is no device %d: the search found %d", number, count);
        }
        chosen.push_back(number);
    }
    for (const std::string& port : selection.ports) {
        int found = 0;
        for (int i = 0; i < count; ++i) {
            if (port == records[static_cast<size_t>(i)].szPort &&
                fits(records[static_cast<size_t>(i)].dwKind)) {
                chosen.push_back(i + 1);
                ++found;
            }
        }
        if (found == 0) return "no device the command is for is on port " + port;
    }
    for (const std::string& serial : selection.serials) {
        int found = 0;
        for (int i = 0; i < count; ++i) {
            const TOUCH_DEVICE_INFO& record = records[static_cast<size_t>(i)];
            if (UnitSerial(record) == serial && fits(record.dwKind)) {
                chosen.push_back(i + 1);
                ++found;
            }
        }
        if (found == 0) return "no device the command is for has the serial number " + serial;
    }
    if (selection.all) {
        for (int i = 0; i < count; ++i) {
            if (fits(records[static_cast<size_t>(i)].dwKind)) chosen.push_back(i + 1);
        }
        if (chosen.empty()) return std::string("the search found no device the command is for");
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    for (int number : chosen) {
        const TOUCH_DEVICE_INFO& record = records[static_cast<size_t>(number - 1)];
        if (!fits(record.dwKind)) {
            return Format("device %d is a %s: the command is not for it", number,
                          DeviceKindName(record.dwKind));
        }
        auto unit = std::make_unique<Unit>();
        unit->number = number;
        unit->record = record;
        unit->where = PlaceOf(record);
        units.push_back(std::move(unit));
    }
    return std::nullopt;
}

void PrintSummary(std::ostream& out, const std::vector<std::unique_ptr<Unit>>& units,
                  Operation operation) {
    out << Format("%-7s %-14s %-22s %-13s %-9s %-9s %s\n", "Device", "Port", "Kind", "Outcome",
                  "Before", "After", "Seconds");
    for (const auto& unit : units) {
        const std::string after =
            operation == Operation::Upgrade && unit->check && unit->check->verified
                ? unit->check->firmwareVersion
                : "-";
        out << Format(
            "%-7s %-14s %-22s %-13s %-9s %-9s %.0f\n", Format("[%d]", unit->number).c_str(),
            unit->record.szPort[0] ? unit->record.szPort : "-", DeviceKindName(unit->record.dwKind),
            OutcomeText(*unit), VersionText(unit->record.FirmwareVersion).c_str(), after.c_str(),
            unit->seconds);
        if (!unit->failure.empty() && unit->outcome != ProcedureOutcome::Succeeded) {
            out << "        " << unit->failure
                << (unit->reason.empty() ? "" : " (" + unit->reason + ")") << '\n';
        }
    }
    out << std::flush;
}

nlohmann::json UnitJson(const Unit& unit, Operation operation) {
    nlohmann::json j = {
        {"device", unit.number},
        {"kind", DeviceKindName(unit.record.dwKind)},
        {"port", unit.record.szPort[0] ? nlohmann::json(unit.record.szPort) : nlohmann::json()},
        {"path", unit.record.szDevicePath},
        {"serial", UnitSerial(unit.record).empty() ? nlohmann::json()
                                                   : nlohmann::json(UnitSerial(unit.record))},
        {"outcome", OutcomeText(unit)},
        {"error", unit.outcome == ProcedureOutcome::Succeeded ? nlohmann::json()
                                                              : nlohmann::json(unit.failure)},
        {"reason", unit.outcome == ProcedureOutcome::Succeeded || unit.reason.empty()
                       ? nlohmann::json()
                       : nlohmann::json(unit.reason)},
        {"firmwareBefore", VersionText(unit.record.FirmwareVersion)},
        {"elapsedSeconds", unit.seconds}};
    if (operation == Operation::Upgrade) {
        const bool verified = unit.check && unit.check->verified;
        j["verified"] = verified;
        j["firmwareVersion"] =
            verified ? nlohmann::json(unit.check->firmwareVersion) : nlohmann::json();
        j["verifiedBy"] =
            verified ? nlohmann::json(VerifiedByName(unit.check->by)) : nlohmann::json();
    }
    return j;
}

int RunUnits(Operation operation, const GlobalOptions& options, const UnitSelection& selection,
             const std::string& hexPath, std::istream& in, std::ostream& out, std::ostream& err) {
    const char* command = operation == Operation::Upgrade ? "upgrade" : "calibrate";
    const auto refuse = [&](const std::string& text, int code) {
        return Refuse(options, err, out, command, text, code);
    };
    if (!options.yes && (options.json || !options.inputIsTerminal)) {
        return refuse(ConfirmationRefusal(options, command), EXIT_USAGE);
    }
    const bool terminal = options.errorIsTerminal && !options.noProgress && !options.json;
    Console console(out, err, terminal);
    Session session;
    if (!OpenConsoleSession(options, console, out, err, session)) return EXIT_USAGE;
    session.frame->SetLogStream(&err);  // the search before the run
    std::vector<std::unique_ptr<Unit>> units;
    if (auto error = Select(session, selection, operation, units))
        return refuse(*error, EXIT_USAGE);

    std::string imageSha256;
    if (operation == Operation::Upgrade) {
        session.frame->SetLogStream(options.json ? &err : &out);
        if (!session.manager->CheckHexFile(hexPath)) {
            return options.json ? refuse(session.frame->LastErrorText(), EXIT_FAILED) : EXIT_FAILED;
        }
        imageSha256 = ImageSha256(*session.manager);
    }
    std::string question;
    for (const auto& unit : units) {
        question += DeviceLine(unit->record, unit->number) + "\n";
    }
    question += operation == Operation::Upgrade
                    ? Format("Hex File: %s (0x%X to 0x%X)", hexPath.c_str(),
                             session.manager->m_dwHexStart, session.manager->m_dwHexEnd)
                    : std::string("Calibrate touch device ?");
    if (!ConfirmQuestion(options, in, err,
                         operation == Operation::Upgrade ? "Upgrade Firmware" : "Calibrate Device",
                         question)) {
        return refuse("cancelled", EXIT_FAILED);
    }

    DeviceManagerEnvironment environment = session.environment.manager;
    RunContext context{operation,        false,   false,   options,    environment,
                       *session.manager, console, hexPath, imageSha256};
    InterruptGuard interrupts;
    std::vector<std::thread> threads;
    for (auto& unit : units)
        threads.emplace_back([&context, &unit, participant = JoinClock(context)]() mutable {
            RunUnit(context, *unit, std::move(participant));
        });
    bool noted = false;
    for (;;) {
        const bool allDone = std::all_of(units.begin(), units.end(),
                                         [](const auto& unit) { return unit->finished.load(); });
        console.Draw(units);
        if (allDone) break;
        if (!noted && InterruptGuard::Count() > 0) {
            console.ErrorLine(operation == Operation::Upgrade
                                  ? "Stopping every device after the block in flight..."
                                  : "A calibration cannot be stopped; it ends within seconds.");
            noted = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::thread& thread : threads)
        thread.join();

    bool anyFailed = false;
    bool anyNotVerified = false;
    for (const auto& unit : units) {
        anyFailed = anyFailed || unit->outcome != ProcedureOutcome::Succeeded;
        anyNotVerified = anyNotVerified || (unit->check && !unit->check->verified);
    }
    const int code = anyFailed ? EXIT_FAILED : anyNotVerified ? EXIT_NOT_VERIFIED : EXIT_OK;
    if (options.json) {
        nlohmann::json devices = nlohmann::json::array();
        for (const auto& unit : units)
            devices.push_back(UnitJson(*unit, operation));
        nlohmann::json j = {{"command", command},
                            {"outcome", anyFailed        ? "failed"
                                        : anyNotVerified ? "not-verified"
                                                         : "success"},
                            {"devices", devices}};
        if (operation == Operation::Upgrade) {
            j["rangeStart"] = session.manager->m_dwHexStart;
            j["rangeEnd"] = session.manager->m_dwHexEnd;
            j["imageSha256"] = imageSha256;
        }
        out << j.dump(2) << '\n' << std::flush;
    } else {
        PrintSummary(out, units, operation);
    }
    return code;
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
    // One line per unit as it arrives and as it ends, on a terminal too.
    Console console(out, err, false);
    Session session;
    if (!OpenConsoleSession(options, console, out, err, session)) return EXIT_USAGE;
    session.frame->SetLogStream(options.json ? &err : &out);
    if (!session.manager->CheckHexFile(station.hexPath)) return EXIT_FAILED;
    const std::string question = Format(
        "Every unit that arrives%s%s is upgraded with %s%s", station.ports.empty() ? "" : " on ",
        [&] {
            std::string list;
            for (const std::string& port : station.ports)
                list += (list.empty() ? "" : ", ") + port;
            return list;
        }()
            .c_str(),
        station.hexPath.c_str(), station.calibrate ? " and calibrated" : "");
    if (!ConfirmQuestion(options, in, err, "Station", question))
        return refuse("cancelled", EXIT_FAILED);

    DeviceManagerEnvironment environment = session.environment.manager;
    platform::Clock& clock = *environment.clock;
    const platform::ClockParticipant participant(clock);
    RunContext context{Operation::Upgrade,
                       station.calibrate,
                       true,
                       options,
                       environment,
                       *session.manager,
                       console,
                       station.hexPath,
                       ImageSha256(*session.manager)};
    platform::HidHotplug* hotplug = environment.hid ? environment.hid->Hotplug() : nullptr;
    InterruptGuard interrupts;

    struct Running {
        std::unique_ptr<Unit> unit;
        std::thread thread;
        bool heldNoted = false;  // said that the port waits for the unit to leave
    };
    std::map<std::string, Running> byPlace;  // units running, or ended and still on the bus
    std::vector<std::unique_ptr<Unit>> ended;
    int done = 0;
    int failed = 0;
    int next = 1;
    // Units that have started and not yet been counted as done or failed.
    const auto running = [&] {
        return static_cast<int>(std::count_if(byPlace.begin(), byPlace.end(), [](const auto& e) {
            return e.second.thread.joinable();
        }));
    };
    const auto counts = [&] {
        return Format("%d done, %d failed, %d running", done, failed, running());
    };
    // The station's own searches say only what is out of the ordinary (a table that is
    // full, devices that cannot be opened), each thing once.
    std::set<std::string> noted;
    LineStream searchNotes([&](std::string line) {
        if (line == "Search touch device..." || line == "Search touch device completed") return;
        if (noted.insert(line).second) console.ErrorLine("station: " + line);
    });
    session.frame->SetLogStream(&searchNotes);
    bool firstSearch = true;
    const auto wanted = [&](const TOUCH_DEVICE_INFO& record) {
        const auto listed = [](const std::vector<std::string>& list, const std::string& value) {
            return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
        };
        return listed(station.ports, record.szPort) && listed(station.serials, UnitSerial(record));
    };
    for (;;) {
        const bool stopping = InterruptGuard::Count() > 0 ||
                              (station.stopAfter > 0 && done + failed >= station.stopAfter);
        // Units that have ended: their line, and the count.
        for (auto& [place, run] : byPlace) {
            Unit& unit = *run.unit;
            if (!unit.finished.load() || !run.thread.joinable()) continue;
            run.thread.join();
            const bool ok = std::string(OutcomeText(unit)) == "success";
            (ok ? done : failed) += 1;
            const std::string after =
                unit.check && unit.check->verified ? unit.check->firmwareVersion : "-";
            console.UnitLine(
                unit,
                Format("%s: %s, firmware %s -> %s, %.0f s", DeviceKindName(unit.record.dwKind),
                       OutcomeText(unit), VersionText(unit.record.FirmwareVersion).c_str(),
                       after.c_str(), unit.seconds) +
                    (ok || unit.failure.empty() ? "" : " (" + unit.failure + ")"),
                options.json);
            console.ErrorLine(counts());
        }
        const bool anyRunning = std::any_of(byPlace.begin(), byPlace.end(), [](const auto& e) {
            return !e.second.unit->finished.load();
        });
        if (stopping && !anyRunning) break;

        if (!stopping) {
            const int count = std::max(Search(session), 0);
            std::vector<TOUCH_DEVICE_INFO> records(static_cast<size_t>(count));
            std::map<std::string, std::vector<const TOUCH_DEVICE_INFO*>> onPlace;
            for (int i = 0; i < count; ++i) {
                session.manager->CopyDeviceRecord(i, records[static_cast<size_t>(i)]);
                onPlace[PlaceOf(records[static_cast<size_t>(i)])].push_back(
                    &records[static_cast<size_t>(i)]);
            }
            if (std::exchange(firstSearch, false)) {
                // A selection that matches nothing yet is said, in case it is mistyped.
                const auto noteMissing = [&](const std::vector<std::string>& list, const char* what,
                                             auto valueOf) {
                    for (const std::string& value : list) {
                        if (std::none_of(records.begin(), records.end(),
                                         [&](const auto& r) { return valueOf(r) == value; })) {
                            console.ErrorLine(
                                Format("station: nothing is on the bus with %s %s "
                                       "yet",
                                       what, value.c_str()));
                        }
                    }
                };
                noteMissing(station.ports, "port",
                            [](const TOUCH_DEVICE_INFO& r) { return std::string(r.szPort); });
                noteMissing(station.serials, "serial number",
                            [](const TOUCH_DEVICE_INFO& r) { return UnitSerial(r); });
            }
            // A unit that has ended makes room for the next on its port once it has left,
            // or once another unit is there: a device that is a new appearance on the bus
            // (plugged in anew), or one with another serial number. Where the system
            // tells neither, only the port's being empty shows that the unit has left.
            for (auto it = byPlace.begin(); it != byPlace.end();) {
                Running& run = it->second;
                if (!run.unit->finished.load() || run.thread.joinable()) {
                    ++it;
                    continue;
                }
                const auto here = onPlace.find(it->first);
                bool replaced = here == onPlace.end();
                bool told = false;
                for (const TOUCH_DEVICE_INFO* r : here == onPlace.end()
                                                      ? std::vector<const TOUCH_DEVICE_INFO*>{}
                                                      : here->second) {
                    told = told || r->szInstance[0] || r->szSerial[0];
                    replaced = replaced ||
                               (r->szInstance[0] && !run.unit->appearances.count(r->szInstance)) ||
                               !SerialsAgree(UnitSerial(run.unit->record), UnitSerial(*r));
                }
                if (replaced) {
                    ended.push_back(std::move(run.unit));
                    it = byPlace.erase(it);
                    continue;
                }
                if (!told && !std::exchange(run.heldNoted, true)) {
                    console.UnitLine(*run.unit,
                                     "still on the port: the next unit there is taken once this "
                                     "one has been unplugged",
                                     options.json);
                }
                ++it;
            }
            for (const TOUCH_DEVICE_INFO& record : records) {
                const std::string place = PlaceOf(record);
                // A unit is told from the next one on its port by its port: where the port
                // is unknown, a restarting controller would look like a new one.
                if (!CanUpgrade(record.dwKind) || !record.szPort[0] || byPlace.count(place)) {
                    continue;
                }
                if (!wanted(record)) continue;
                if (station.stopAfter > 0 && done + failed + running() >= station.stopAfter) {
                    continue;
                }
                auto unit = std::make_unique<Unit>();
                unit->number = next++;
                unit->record = record;
                unit->where = place;
                console.UnitLine(*unit, std::string(DeviceKindName(record.dwKind)) + " arrived",
                                 options.json);
                Unit& started = *unit;
                Running run{
                    std::move(unit),
                    std::thread([&context, &started, participant = JoinClock(context)]() mutable {
                        RunUnit(context, started, std::move(participant));
                    })};
                byPlace.emplace(place, std::move(run));
            }
        }
        // Wait for a change on the bus, or look again shortly.
        if (hotplug) {
            hotplug->WaitForChange(1000);
        } else {
            clock.SleepMs(1000);
        }
    }
    for (auto& [place, run] : byPlace) {
        if (run.thread.joinable()) run.thread.join();
        ended.push_back(std::move(run.unit));
    }
    if (options.json) {
        nlohmann::json units = nlohmann::json::array();
        for (const auto& unit : ended)
            units.push_back(UnitJson(*unit, Operation::Upgrade));
        out << nlohmann::json{{"command", "station"},
                              {"outcome", failed ? "failed" : "success"},
                              {"done", done},
                              {"failed", failed},
                              {"devices", units}}
                   .dump(2)
            << '\n'
            << std::flush;
    } else {
        out << counts() << '\n' << std::flush;
    }
    return failed ? EXIT_FAILED : EXIT_OK;
}

std::optional<std::vector<int>> ParseDeviceNumbers(const std::string& text, std::string& error) {
    std::vector<int> numbers;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        const bool digits =
            !part.empty() && part.size() <= 4 &&
            std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) {
            error = "\"" + text + "\" is not a device number or a list of them (2,3,5)";
            return std::nullopt;
        }
        numbers.push_back(std::stoi(part));
        start = end + 1;
    }
    return numbers;
}

int RunUpgradeUnits(const GlobalOptions& options, const UnitSelection& selection,
                    const std::string& hexPath, std::istream& in, std::ostream& out,
                    std::ostream& err) {
    return RunUnits(Operation::Upgrade, options, selection, hexPath, in, out, err);
}

int RunCalibrateUnits(const GlobalOptions& options, const UnitSelection& selection,
                      std::istream& in, std::ostream& out, std::ostream& err) {
    return RunUnits(Operation::Calibrate, options, selection, {}, in, out, err);
}

}  // namespace zelmor::cli
