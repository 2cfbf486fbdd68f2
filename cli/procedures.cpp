// upgrade and calibrate: the desktop program's procedures from a terminal.
#include <algorithm>
#include <functional>
#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "cli/unit_record.h"
#include "frontend/device_info_text.h"
#include "frontend/file_output.h"
#include "frontend/upgrade_check.h"
#include "platform/format.h"

namespace zelmor::cli {

namespace {

void PrintJson(std::ostream& out, const nlohmann::json& j) {
    out << j.dump(2) << '\n' << std::flush;
}

// Search, then the record of device `number` (1-based); an error text otherwise.
std::optional<std::string> FindDevice(Session& session, int number, TOUCH_DEVICE_INFO& record) {
    const int count = Search(session);
    if (count < 0) return "the search could not be started";
    if (number < 1 || number > count) {
        return platform::Format("there is no device %d: the search found %d", number, count);
    }
    session.manager->CopyDeviceRecord(number - 1, record);
    return std::nullopt;
}

// Waits for the procedure's completion message, drawing progress meanwhile, and
// returns the outcome it carries. The first interrupt calls `onInterrupt`.
ProcedureOutcome WaitFor(Session& session, uint32_t doneMsg, ProgressDisplay& progress,
                         const std::function<void()>& onInterrupt) {
    int handled = 0;
    for (;;) {
        if (InterruptGuard::Count() > handled) {
            if (handled == 0) onInterrupt();
            handled = InterruptGuard::Count();
        }
        PostedMessage message;
        if (!session.frame->NextFor(message, 100)) {
            progress.Tick();
            continue;
        }
        if (message.msg == platform::UWM_PROGRESS) {
            progress.SetPercent(static_cast<uint32_t>(message.wParam));
        } else if (message.msg == platform::UWM_MARQUEE) {
            progress.SetMarquee(message.wParam != 0);
        } else if (message.msg == doneMsg) {
            progress.Finish();
            return static_cast<ProcedureOutcome>(message.wParam);
        }
    }
}

// What differs between the procedures that act on a device of the search.
struct Procedure {
    const char* command;  // "upgrade"
    const char* what;     // "the upgrade", in messages
    const char* caption;  // of the confirmation
    // A device the command is not for: the refusal's text.
    std::function<std::optional<std::string>(const TOUCH_DEVICE_INFO&, int number)> refuse;
    // What must hold before the question (the file checked); false when it did not.
    std::function<bool(Session&)> prepare;
    // The confirmation's text, naming what will be changed.
    std::function<std::string(Session&, const TOUCH_DEVICE_INFO&, int number)> confirmation;
    std::function<bool(Session&)> start;
    uint32_t doneMsg;
    std::function<void(Session&, std::ostream& err)> onInterrupt;
    bool verify;       // search again afterwards for the controller, as the check of a success
    std::string file;  // the HEX file, for the record
    std::function<void(Session&, nlohmann::json&)> report;
};

// After a success: a new search, and whether the chosen controller is back.
UpgradeCheck Verify(Session& session, const TOUCH_DEVICE_INFO& chosen, std::ostream& err) {
    session.frame->SetLogStream(&err);  // the search's own lines, as before the procedure
    Search(session);
    const std::vector<TOUCH_DEVICE_INFO> records = session.manager->PublishedDevices();
    return CheckUpgradedDevice(chosen, records.data(), static_cast<int>(records.size()));
}

// Searches, checks device N, prepares, asks, runs the procedure on its worker with
// progress, checks the result, and reports how it ended.
int RunOnDevice(const Procedure& p, const GlobalOptions& options, int number, std::istream& in,
                std::ostream& out, std::ostream& err) {
    if (!options.yes && (options.json || !options.inputIsTerminal)) {
        return Refuse(options, err, out, p.command, ConfirmationRefusal(options, p.what),
                      EXIT_USAGE);
    }
    std::ostream& text = options.json ? err : out;
    Session session;
    if (!OpenSession(options, text, err, session)) return EXIT_USAGE;
    session.frame->SetLogStream(&err);  // the search before the procedure
    TOUCH_DEVICE_INFO record;
    if (auto error = FindDevice(session, number, record)) {
        return Refuse(options, err, out, p.command, *error, EXIT_USAGE);
    }
    if (auto error = p.refuse ? p.refuse(record, number) : std::nullopt) {
        return Refuse(options, err, out, p.command, *error, EXIT_USAGE);
    }
    session.frame->SetLogStream(&text);
    if (p.prepare && !p.prepare(session)) {
        if (options.json)
            Refuse(options, err, out, p.command, session.frame->LastErrorText(), EXIT_FAILED);
        return EXIT_FAILED;
    }
    if (!ConfirmQuestion(options, in, err, p.caption, p.confirmation(session, record, number))) {
        return Refuse(options, err, out, p.command, "cancelled", EXIT_FAILED);
    }

    // The digest of the range as it was checked, before the upgrade raises its end to
    // whole blocks: the one hex-check prints.
    const std::string imageSha256 = p.verify ? ImageSha256(*session.manager) : std::string();
    ProgressDisplay progress(err, options.errorIsTerminal && !options.noProgress && !options.json);
    session.frame->BeforePrint([&] { progress.Clear(); });
    InterruptGuard interrupts;
    platform::Clock& clock = session.manager->GetClock();
    const uint32_t started = clock.TickMs();
    ProcedureResult result;
    std::string reason;  // why the last device call failed, in the system's words
    if (p.start(session)) {
        result.outcome = WaitFor(session, p.doneMsg, progress, [&] {
            progress.Clear();
            p.onInterrupt(session, err);
        });
        result.failure = session.manager->LastResult().failure;
        reason = session.manager->LastDeviceError();
    } else {
        result.failure = session.frame->LastErrorText();  // the starter's refusal
    }
    UnitResult unit;
    unit.operation = p.command;
    unit.number = number;
    unit.record = record;
    unit.seconds = (clock.TickMs() - started) / 1000.0;
    unit.failure = result.failure;
    unit.reason = reason;
    if (result.outcome == ProcedureOutcome::Succeeded && p.verify) {
        unit.check = Verify(session, record, err);
        text << unit.check->line << '\n' << std::flush;
    }
    unit.verdict = VerdictOf(result.outcome, unit.check);
    RecordUnit(options, MakeUnitRecord(unit, p.file, imageSha256),
               [&](const std::string& line) { err << line << '\n'; });
    if (options.json) {
        nlohmann::json j = UnitJson(unit);
        j["command"] = p.command;
        if (p.report) p.report(session, j);
        PrintJson(out, j);
    }
    const Verdict verdicts[] = {unit.verdict};
    return ExitStatus(verdicts);
}

}  // namespace

int RunUpgrade(const GlobalOptions& options, int number, const std::string& hexPath,
               std::istream& in, std::ostream& out, std::ostream& err) {
    bool checked = false;
    Procedure upgrade{
        "upgrade",
        "the upgrade",
        "Upgrade Firmware",
        [](const TOUCH_DEVICE_INFO& record, int) -> std::optional<std::string> {
            if (CanUpgrade(record.dwKind)) return std::nullopt;
            return std::string(BRIDGE_NOT_UPGRADABLE);
        },
        // The file is checked before the question, so the question can name its range.
        [&](Session& s) { return checked = s.manager->CheckHexFile(hexPath); },
        [&](Session& s, const TOUCH_DEVICE_INFO& record, int n) {
            return DeviceLine(record, n) + "\n" +
                   platform::Format("Hex File: %s (0x%X to 0x%X)", hexPath.c_str(),
                                    s.manager->HexStart(), s.manager->HexEnd());
        },
        [&](Session& s) { return s.manager->StartCheckedUpgrade(s.frame, number - 1); },
        platform::UWM_UPGRADE_DONE,
        [](Session& s, std::ostream& notes) {
            notes << "Stopping after the block in flight...\n" << std::flush;
            s.manager->RequestStop();
        },
        true,
        hexPath,
        [&](Session& s, nlohmann::json& j) {
            if (checked) {
                j["rangeStart"] = s.manager->HexStart();
                j["rangeEnd"] = s.manager->HexEnd();
            }
        },
    };
    return RunOnDevice(upgrade, options, number, in, out, err);
}

int RunCalibrate(const GlobalOptions& options, int number, std::istream& in, std::ostream& out,
                 std::ostream& err) {
    Procedure calibrate{
        "calibrate",
        "the calibration",
        "Calibrate Device",
        [](const TOUCH_DEVICE_INFO& record, int n) -> std::optional<std::string> {
            if (CanCalibrate(record.dwKind)) return std::nullopt;
            return platform::Format("device %d is a %s: only touch devices can be calibrated", n,
                                    DeviceKindName(record.dwKind));
        },
        nullptr,
        [](Session&, const TOUCH_DEVICE_INFO& record, int n) {
            return DeviceLine(record, n) + "\nCalibrate touch device ?";
        },
        [number](Session& s) { return s.manager->StartCalibrate(s.frame, number - 1); },
        platform::UWM_CALIBRATE_DONE,
        // A calibration cannot be stopped; it ends within seconds.
        [](Session&, std::ostream& notes) {
            notes << "A calibration cannot be stopped; it ends within seconds.\n" << std::flush;
        },
        false,
        {},
        nullptr,
    };
    return RunOnDevice(calibrate, options, number, in, out, err);
}

}  // namespace zelmor::cli
