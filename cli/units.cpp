/*
 * Turns a selection of devices into one procedure per device and a single exit status. RunUnits
 * carries both public entry points: it searches once, lets Select turn numbers, ports and serial
 * numbers into units, checks the image and the release policy for an upgrade, asks, and then
 * starts a thread for each unit. The calling thread meanwhile redraws the console until each
 * unit's finished flag is set, joins the threads and prints the end. A refusal comes before the
 * threads start, so nothing has to be undone on those paths.
 */
#include "cli/units.h"

#include <algorithm>
#include <chrono>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "cli/interrupt.h"
#include "cli/policy.h"
#include "cli/session.h"
#include "cli/unit_record.h"
#include "cli/unit_run.h"
#include "frontend/device_info_text.h"
#include "frontend/unit_policy.h"
#include "platform/format.h"

namespace zelmor::cli {

using platform::Format;

namespace {

// Why a device the user named is not one the command is for.
std::string NotForTheCommand(Operation operation, const TOUCH_DEVICE_INFO& record, int number) {
    // The upgrade's refusal is one fixed text; the calibration's names the device's number and its
    // kind.
    if (operation == Operation::Upgrade) return BRIDGE_NOT_UPGRADABLE;
    return Format("device %d is a %s: only touch devices can be calibrated", number,
                  DeviceKindName(record.dwKind));
}

// The selected devices of the search that was run, or a refusal (exit status 2).
std::optional<std::string> Select(Session& session, const UnitSelection& selection,
                                  Operation operation, std::vector<std::unique_ptr<Unit>>& units) {
    // One local list serves the whole selection, so numbers, ports and serial numbers all mean the
    // same search. A device's number is its index here plus one.
    const std::vector<TOUCH_DEVICE_INFO> records = session.manager->PublishedDevices();
    const int count = static_cast<int>(records.size());
    const auto fits = [&](uint32_t kind) {
        return operation == Operation::Upgrade ? CanUpgrade(kind) : CanCalibrate(kind);
    };
    std::vector<int> chosen;
    // Only the range is checked here: with 3 devices found, 0 and 4 are refused and 1 to 3 are
    // taken. The kind waits for the last loop, which can say what the device is instead.
    for (int number : selection.numbers) {
        if (number < 1 || number > count) {
            return Format("there is no device %d: the search found %d", number, count);
        }
        chosen.push_back(number);
    }
    // A port takes in every fitting device on it. One of the wrong kind is passed over, and the
    // port is refused only if nothing fitting is left.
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
    // Serial numbers follow the ports' rule, compared in the form that UnitSerial gives a record.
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
    // This adds to what was chosen above, so the refusal comes only if the earlier loops chose
    // nothing either.
    if (selection.all) {
        for (int i = 0; i < count; ++i) {
            if (fits(records[static_cast<size_t>(i)].dwKind)) chosen.push_back(i + 1);
        }
        if (chosen.empty()) return std::string("the search found no device the command is for");
    }
    // A device named twice, say by number and by port, must run once. std::unique drops equal
    // neighbours only, hence the sort: 3, 1, 3 becomes 1, 3, which is also the order of the
    // summary.
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    for (int number : chosen) {
        const TOUCH_DEVICE_INFO& record = records[static_cast<size_t>(number - 1)];
        // Ports, serial numbers and `all` were filtered by kind already, so only a device given by
        // its number can be refused here. Units made before it stay in `units`, and the caller
        // must not run them.
        if (!fits(record.dwKind)) return NotForTheCommand(operation, record, number);
        units.push_back(MakeUnit(operation, number, record));
        // A unit carries the whole search and its own place in it, counted from zero: device 2 has
        // searchIndex 1.
        units.back()->search = records;
        units.back()->searchIndex = number - 1;
    }
    return std::nullopt;
}

// The header and the rows repeat the same column widths, so a change to one needs the other. An
// empty port is shown as "-".
void PrintSummary(std::ostream& out, const std::vector<std::unique_ptr<Unit>>& units,
                  Operation operation) {
    out << Format("%-7s %-14s %-22s %-13s %-9s %-9s %s\n", "Device", "Port", "Kind", "Outcome",
                  "Before", "After", "Seconds");
    for (const auto& unit : units) {
        const UnitResult& r = unit->result;
        // A version stands under "After" only if the check after an upgrade verified the device; a
        // calibration has "-" here.
        const std::string after = operation == Operation::Upgrade && r.check && r.check->verified
                                      ? r.check->firmwareVersion
                                      : "-";
        out << Format("%-7s %-14s %-22s %-13s %-9s %-9s %.0f\n", Format("[%d]", r.number).c_str(),
                      r.record.szPort[0] ? r.record.szPort : "-", DeviceKindName(r.record.dwKind),
                      VerdictName(r.verdict), OrDash(RunningVersionText(r.record)).c_str(),
                      after.c_str(), r.seconds);
        // A unit not verified after a procedure that succeeded has the check's reason.
        const bool failed = unit->outcome != ProcedureOutcome::Succeeded;
        // Two kinds of unit get a second line: one whose procedure did not succeed, with its
        // reason in brackets if it has one, and one that succeeded but was not verified, with the
        // failure text alone.
        if (!r.failure.empty() && (failed || r.verdict == Verdict::NotVerified)) {
            out << "        " << r.failure
                << (r.reason.empty() || !failed ? "" : " (" + r.reason + ")") << '\n';
        }
    }
    out << std::flush;
}

// What a run prints at its end: the unit's own object (`upgrade N`) or every unit's in
// one object with --json; the summary table of several units.
void PrintEnd(std::ostream& out, const GlobalOptions& options, Operation operation, bool one,
              const std::vector<std::unique_ptr<Unit>>& units, std::pair<uint32_t, uint32_t> range,
              const std::string& imageSha256) {
    const char* command = OperationName(operation);
    if (!options.json) {
        // A single unit gets no table and this function prints nothing for it without --json.
        if (!one) PrintSummary(out, units, operation);
        return;
    }
    nlohmann::json j;
    if (one) {
        // front() needs a unit: `one` means exactly one number was given, for which Select either
        // refuses or makes one unit.
        j = UnitJson(units.front()->result);
        j["command"] = command;
    } else {
        nlohmann::json devices = nlohmann::json::array();
        for (const auto& unit : units)
            devices.push_back(UnitJson(unit->result));
        // The outcome of the whole run is that of its worst unit, from the same verdicts as the
        // exit status.
        j = {{"command", command},
             {"outcome", VerdictName(WorstVerdict(VerdictsOf(units)))},
             {"devices", devices}};
    }
    // Added after either form was built, so a single unit and a list carry the image's fields
    // alike.
    if (operation == Operation::Upgrade) {
        j["rangeStart"] = range.first;
        j["rangeEnd"] = range.second;
        j["imageSha256"] = imageSha256;
    }
    out << j.dump(2) << '\n' << std::flush;
}

// Selects the units, checks the image, asks, runs every unit on a thread of its own
// and says how each ended. `upgrade N` is a run of one unit, shown as one procedure.
int RunUnits(Operation operation, const GlobalOptions& options, const UnitSelection& selection,
             const std::string& hexPath, std::istream& in, std::ostream& out, std::ostream& err) {
    const char* command = OperationName(operation);
    const auto refuse = [&](const std::string& text, int code) {
        return Refuse(options, err, out, command, text, code);
    };
    // Without --yes somebody must be there to answer. With JSON output or an input that is no
    // terminal the run is refused before a session is opened.
    if (!options.yes && (options.json || !options.inputIsTerminal)) {
        return refuse(
            ConfirmationRefusal(
                options, operation == Operation::Upgrade ? "the upgrade" : "the calibration"),
            EXIT_USAGE);
    }
    // This choice goes further than the view: it also decides the shape of the JSON and which
    // manager the unit runs on.
    const bool one = selection.IsSingleNumber();
    const bool terminal = options.errorIsTerminal && !options.noProgress && !options.json;
    Console console(out, err, one ? ConsoleView::One : ConsoleView::Units, terminal);
    Session session;
    if (!OpenConsoleSession(options, console, session)) return EXIT_USAGE;
    session.frame->SetLogStream(&console.Err());  // the search before the run
    std::vector<std::unique_ptr<Unit>> units;
    // A search that failed is a failed step: nothing can be chosen from it.
    if (Search(session) < 0) {
        // Tells a search that ran and failed from one that did not start at all.
        return refuse(session.manager->PublishedSearchFailed() ? SEARCH_FAILED
                                                               : "the search could not be started",
                      EXIT_FAILED);
    }
    if (auto error = Select(session, selection, operation, units))
        return refuse(*error, EXIT_USAGE);

    std::string imageSha256;
    // The file's range as it was checked (a unit run on this manager raises its end to
    // whole blocks as it writes them).
    std::pair<uint32_t, uint32_t> range;
    if (operation == Operation::Upgrade) {
        // With --json the log of the image's check goes to the error stream, which leaves the
        // output to the JSON object.
        session.frame->SetLogStream(options.json ? &console.Err() : &console.Out());
        if (!session.manager->CheckHexFile(hexPath)) {
            // Without --json nothing is added here, as the frame's log is already directed at the
            // output.
            return options.json ? refuse(session.frame->LastErrorText(), EXIT_FAILED) : EXIT_FAILED;
        }
        // The digest of the range as it was checked: the one hex-check prints.
        imageSha256 = ImageSha256(*session.manager);
        range = {session.manager->HexStart(), session.manager->HexEnd()};
    }
    // The release policy, checked once: a manifest that cannot be used refuses every unit.
    std::optional<ReleasePolicy> policy;
    // For a calibration, or without a policy file, `policy` stays empty and the context below gets
    // a null pointer.
    if (operation == Operation::Upgrade && !options.policyFile.empty()) {
        PolicyRefusal refusal;
        policy = LoadReleasePolicy(PolicySourcesOf(options), refusal);
        if (!policy) {
            // Every selected unit still gets its refusal recorded. The marks go on a copy of its
            // result, not on the unit.
            for (const auto& unit : units) {
                UnitResult refused = unit->result;
                ApplyPolicyRefusal(refused, refusal);
                RecordUnit(options, HistoryEntryOf(refused, hexPath, imageSha256),
                           [&](const std::string& line) { console.ErrorLine(line); });
            }
            return RefuseByPolicy(options, err, out, command, refusal);
        }
    }
    DeviceManagerEnvironment environment = session.environment.manager;
    // The threads share this by reference, and it points at the policy above, so both must outlive
    // them; the joins below see to that. Only a single unit is handed the session's own manager
    // here.
    RunContext context{operation,
                       false,
                       false,
                       one ? session.manager : nullptr,
                       true,
                       options,
                       environment,
                       *session.manager,
                       console,
                       hexPath,
                       imageSha256,
                       policy ? &*policy : nullptr,
                       PolicyOverridesOf(options)};
    // Units that the policy refuses or skips are not asked about: they end at once.
    std::string question;
    bool anyToRun = false;
    for (const auto& unit : units) {
        // A unit left out of the question stays in `units` and still gets its thread below.
        if (!PolicyAllows(context, *unit)) continue;
        question += DeviceLine(unit->result.record, unit->result.number) + "\n";
        anyToRun = true;
    }
    // The range is the one that was checked: 4096 to 8191 reads 0x1000 to 0x1FFF.
    question += operation == Operation::Upgrade ? Format("Hex File: %s (0x%X to 0x%X)",
                                                         hexPath.c_str(), range.first, range.second)
                                                : std::string("Calibrate touch device ?");
    // If the policy lets no unit run, there is nothing to confirm and the question is left out.
    if (anyToRun &&
        !ConfirmQuestion(options, in, err,
                         operation == Operation::Upgrade ? "Upgrade Firmware" : "Calibrate Device",
                         question)) {
        return refuse("cancelled", EXIT_FAILED);
    }
    console.ProceduresStart();
    // Declared before the threads and kept until the function returns, so it covers the whole time
    // they run.
    InterruptGuard interrupts;
    std::vector<std::thread> threads;
    // JoinClock is called here, on the calling thread, before the unit's thread exists. The lambda
    // is mutable so that the participant can be moved on into RunUnit. It refers to the element of
    // `units`, which therefore must not change size until the joins.
    for (auto& unit : units)
        threads.emplace_back([&context, &unit, participant = JoinClock(context)]() mutable {
            RunUnit(context, *unit, std::move(participant));
        });
    bool noted = false;
    for (;;) {
        // Read before the drawing and acted on after it, so the last drawing shows every unit
        // finished.
        const bool allDone = std::all_of(units.begin(), units.end(),
                                         [](const auto& unit) { return unit->finished.load(); });
        console.Draw(ViewOf(units));
        // Said once, however often the user interrupts; the loop goes on until the units end.
        if (allDone) break;
        // Each upgrading unit says what its stop does where it is (RunUnit).
        if (!noted && InterruptGuard::Count() > 0 && operation == Operation::Calibrate) {
            console.ErrorLine("A calibration cannot be stopped; it ends within seconds.");
            noted = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The finished flags do not replace the joins: destroying a std::thread that is still joinable
    // ends the program.
    for (std::thread& thread : threads)
        thread.join();
    console.Clear();
    PrintEnd(out, options, operation, one, units, range, imageSha256);
    return ExitStatus(VerdictsOf(units));
}

}  // namespace

// Cuts the text at its commas and wants digits in every piece, so "2,,3" and an empty text are
// refused as a whole. For "2,3" the pieces start at 0 and 2; then start is 4, past the size of 3,
// and the loop ends.
std::optional<std::vector<int>> ParseDeviceNumbers(const std::string& text, std::string& error) {
    std::vector<int> numbers;
    size_t start = 0;
    // The equal case matters: after "2," start is 2, the size of the text, and the empty last
    // piece is still looked at and refused.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        // Four digits at most keep std::stoi within an int. Zero passes here, and Select refuses
        // it against the devices found.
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
    // A calibration has no image, and RunUnits checks a file for an upgrade only.
    return RunUnits(Operation::Calibrate, options, selection, {}, in, out, err);
}

}  // namespace zelmor::cli
