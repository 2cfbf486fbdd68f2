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
#include "cli/unit_run.h"
#include "device/unit_identity.h"
#include "frontend/device_info_text.h"
#include "frontend/upgrade_check.h"
#include "platform/format.h"

namespace zelmor::cli {

std::string PlaceOf(const TOUCH_DEVICE_INFO& record) {
    return record.szPort[0] ? record.szPort : record.szDevicePath;
}

namespace {
const char* OutcomeText(const Unit& unit) {
    return VerdictName(unit.verdict);
}
}  // namespace

UnitResult ResultOf(const Unit& unit, const char* operation) {
    UnitResult r;
    r.operation = operation;
    r.number = unit.number;
    r.record = unit.record;
    r.verdict = unit.verdict;
    r.failure = unit.failure;
    r.reason = unit.reason;
    r.check = unit.check;
    r.seconds = unit.seconds;
    return r;
}

// A session whose trace lines (--trace) go through the console, between its own lines.
bool OpenConsoleSession(const GlobalOptions& options, Console& console, std::ostream& out,
                        std::ostream& err, Session& session) {
    auto trace =
        std::make_shared<LineStream>([&console](std::string line) { console.ErrorLine(line); });
    return OpenSession(options, options.json ? err : out, err, session, std::move(trace));
}

namespace {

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

const char* OperationName(Operation operation) {
    return operation == Operation::Upgrade ? "upgrade" : "calibrate";
}

// RecordUnit with what a unit's run says.
void RecordRun(const RunContext& context, const UnitResult& result) {
    RecordUnit(context.options, MakeUnitRecord(result, context.hexPath, context.imageSha256),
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
    UnitResult calibration = ResultOf(unit, "calibrate");
    calibration.verdict = calibrated ? Verdict::Success : Verdict::Failed;
    calibration.failure = failure;
    calibration.seconds = (clock.TickMs() - started) / 1000.0;
    RecordRun(context, calibration);
    if (!calibrated) {
        unit.outcome = ProcedureOutcome::Failed;
        unit.failure = failure;
    }
}

}  // namespace

std::unique_ptr<platform::ClockParticipant> JoinClock(const RunContext& context) {
    return std::make_unique<platform::ClockParticipant>(*context.environment.clock);
}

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
            std::vector<TOUCH_DEVICE_INFO> records;
            if (manager->StartSearch(frame)) {
                WaitForDone(*frame, *manager, unit, platform::UWM_SEARCH_DONE, false);
                records = manager->PublishedDevices();
            }
            unit.check = CheckUpgradedDevice(unit.record, records.data(),
                                             static_cast<int>(records.size()), unit.number);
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
    }
    // Recorded as it ended, before the calibration that may follow; a failed
    // calibration fails the unit, not its upgrade's record.
    UnitResult run = ResultOf(unit, OperationName(context.operation));
    run.verdict = VerdictOf(unit.outcome, unit.check);
    RecordRun(context, run);
    unit.verdict = run.verdict;
    if (context.calibrateAfter && unit.check && unit.check->verified) {
        frame->SetLogStream(context.options.json ? &err : &out);
        CalibrateUpgraded(context, unit, *frame, *manager);
        if (unit.outcome != ProcedureOutcome::Succeeded) unit.verdict = Verdict::Failed;
    }
    // What its own searches last saw on its port.
    unit.appearances.insert(unit.record.szInstance);
    for (const TOUCH_DEVICE_INFO& seen : manager->PublishedDevices())
        unit.appearances.insert(seen.szInstance);
    manager->Teardown();
    unit.percent = unit.outcome == ProcedureOutcome::Succeeded ? 100 : unit.percent.load();
    unit.finished = true;
}

namespace {

// The selected devices of the search, or a refusal (exit status 2).
std::optional<std::string> Select(Session& session, const UnitSelection& selection,
                                  Operation operation, std::vector<std::unique_ptr<Unit>>& units) {
    if (Search(session) < 0) return "the search could not be started";
    const std::vector<TOUCH_DEVICE_INFO> records = session.manager->PublishedDevices();
    const int count = static_cast<int>(records.size());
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

}  // namespace

std::vector<Verdict> VerdictsOf(const std::vector<std::unique_ptr<Unit>>& units) {
    std::vector<Verdict> verdicts;
    for (const auto& unit : units)
        verdicts.push_back(unit->verdict);
    return verdicts;
}

namespace {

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
                             session.manager->HexStart(), session.manager->HexEnd())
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

    const std::vector<Verdict> verdicts = VerdictsOf(units);
    const int code = ExitStatus(verdicts);
    if (options.json) {
        nlohmann::json devices = nlohmann::json::array();
        for (const auto& unit : units)
            devices.push_back(UnitJson(ResultOf(*unit, OperationName(operation))));
        nlohmann::json j = {{"command", command},
                            {"outcome", VerdictName(WorstVerdict(verdicts))},
                            {"devices", devices}};
        if (operation == Operation::Upgrade) {
            j["rangeStart"] = session.manager->HexStart();
            j["rangeEnd"] = session.manager->HexEnd();
            j["imageSha256"] = imageSha256;
        }
        out << j.dump(2) << '\n' << std::flush;
    } else {
        PrintSummary(out, units, operation);
    }
    return code;
}

}  // namespace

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
