#include "cli/unit_run.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "cli/cli_frame.h"
#include "cli/interrupt.h"
#include "cli/line_stream.h"
#include "cli/unit_record.h"
#include "device/unit_identity.h"
#include "frontend/unit_policy.h"
#include "frontend/upgrade_check.h"
#include "platform/format.h"

namespace zelmor::cli {

std::string PlaceOf(const TOUCH_DEVICE_INFO& record) {
    return record.szPort[0] ? record.szPort : record.szDevicePath;
}

std::unique_ptr<Unit> MakeUnit(Operation operation, int number, const TOUCH_DEVICE_INFO& record) {
    auto unit = std::make_unique<Unit>();
    unit->result.operation = operation;
    unit->result.number = number;
    unit->result.record = record;
    unit->where = PlaceOf(record);
    return unit;
}

std::vector<Verdict> VerdictsOf(const std::vector<std::unique_ptr<Unit>>& units) {
    std::vector<Verdict> verdicts;
    for (const auto& unit : units)
        verdicts.push_back(unit->result.verdict);
    return verdicts;
}

std::vector<const Unit*> ViewOf(const std::vector<std::unique_ptr<Unit>>& units) {
    std::vector<const Unit*> view;
    for (const auto& unit : units)
        view.push_back(unit.get());
    return view;
}

bool OpenConsoleSession(const GlobalOptions& options, Console& console, Session& session) {
    auto trace =
        std::make_shared<LineStream>([&console](std::string line) { console.ErrorLine(line); });
    return OpenSession(options, options.json ? console.Err() : console.Out(), console.Err(),
                       session, std::move(trace), FramePrinting::AtOnce);
}

std::unique_ptr<platform::ClockParticipant> JoinClock(const RunContext& context) {
    return std::make_unique<platform::ClockParticipant>(*context.environment.clock);
}

namespace {

// How the unit's lines name it: "device N" by its number in the search before the run,
// or "the unit" (a station's).
std::string UnitSubject(const RunContext& context, const UnitResult& result) {
    return context.checkNamesDevice ? platform::Format("device %d", result.number) : "the unit";
}

// What a stop does in the phase it found, said before the procedure's outcome; none
// once the procedure has ended.
const char* StopLine(UpgradePhase phase) {
    switch (phase) {
        case UpgradePhase::Idle:
            return nullptr;
        case UpgradePhase::Restarting:
            return "Stopping: the controller is returned to its application (this can take 30 s)";
        case UpgradePhase::Searching:
            return "Stopping: nothing is written; the controller stays in its bootloader";
        case UpgradePhase::Preparing:
            return "Stopping: the controller is returned to its application";
        case UpgradePhase::Writing:
            return "Stopping after the block in flight...";
        case UpgradePhase::Returning:
            return "Stopping: the upgrade is written; waiting for the controller";
    }
    return nullptr;
}

// Waits for `doneMsg` on a unit's frame, keeping its progress: an upgrade's from where
// its manager says it is (the data phase's percent alone, never the searches'), a
// calibration's from its messages. `stop`, for an upgrade, is called at the first
// interrupt.
uintptr_t WaitForDone(CliFrame& frame, CTouchDeviceManager& manager, Unit& unit, uint32_t doneMsg,
                      const std::function<void()>& stop = {}) {
    const bool upgrade = doneMsg == platform::UWM_UPGRADE_DONE;
    bool stopAsked = false;
    for (;;) {
        if (stop && !stopAsked && InterruptGuard::Count() > 0) {
            stop();
            stopAsked = true;
        }
        PostedMessage message;
        const bool posted = frame.NextFor(message, 100);
        if (upgrade) {
            const UpgradeProgress progress = manager.Progress();
            unit.percent = std::min<uint32_t>(progress.percent, 100);
            if (!posted || message.msg != doneMsg) unit.phase = progress.phase;
        }
        if (!posted) continue;
        if (message.msg == platform::UWM_PROGRESS && doneMsg == platform::UWM_CALIBRATE_DONE) {
            unit.percent = static_cast<uint32_t>(std::min<uintptr_t>(message.wParam, 100));
        } else if (message.msg == doneMsg) {
            return message.wParam;
        }
    }
}

// RecordUnit with what a unit's run says.
void RecordRun(const RunContext& context, const UnitResult& result) {
    RecordUnit(context.options, HistoryEntryOf(result, context.hexPath, context.imageSha256),
               [&](const std::string& line) { context.console.ErrorLine(line); });
}

// The calibration of a unit that its upgrade's check found again in its application;
// a failed calibration fails the unit.
void CalibrateUpgraded(const RunContext& context, Unit& unit, CliFrame& frame,
                       CTouchDeviceManager& manager) {
    unit.stage = Stage::Calibrating;
    platform::Clock& clock = manager.GetClock();
    const uint32_t started = clock.TickMs();
    ProcedureOutcome outcome = ProcedureOutcome::Failed;
    std::string failure;
    if (manager.StartCalibrate(frame.shared_from_this(), unit.result.check->index)) {
        outcome = static_cast<ProcedureOutcome>(
            WaitForDone(frame, manager, unit, platform::UWM_CALIBRATE_DONE));
        failure = manager.LastResult().failure;
    } else {
        failure = frame.LastErrorText();
    }
    const bool calibrated = outcome == ProcedureOutcome::Succeeded;
    UnitResult calibration = unit.result;
    calibration.operation = Operation::Calibrate;
    // A calibration has no check of its own: its outcome is its verdict.
    calibration.verdict = VerdictOf(outcome, std::nullopt, false);
    calibration.failure = failure;
    calibration.seconds = (clock.TickMs() - started) / 1000.0;
    RecordRun(context, calibration);
    if (!calibrated) {
        unit.outcome = ProcedureOutcome::Failed;
        unit.result.verdict = Verdict::Failed;
        unit.result.failure = failure;
    }
}

// The check after an upgrade that wrote the image: a search, and whether the unit is
// back. A station waits a while for a unit that is not back yet on its port.
void CheckUpgrade(const RunContext& context, Unit& unit, CliFrame& frame,
                  CTouchDeviceManager& manager) {
    unit.stage = Stage::Checking;
    UnitResult& result = unit.result;
    const std::string subject = UnitSubject(context, result);
    frame.SetLogStream(nullptr);  // the check's search says nothing of its own
    CheckBasis basis;
    basis.others = OtherAppearances(unit.search, unit.searchIndex);
    if (result.policy) basis.approvedVersion = result.policy->imageVersion;
    const auto check = [&] {
        std::vector<TOUCH_DEVICE_INFO> records;
        if (manager.StartSearch(frame.shared_from_this())) {
            WaitForDone(frame, manager, unit, platform::UWM_SEARCH_DONE);
            if (manager.PublishedSearchFailed()) {
                result.check = UnsearchedCheck();
                return;
            }
            records = manager.PublishedDevices();
        }
        result.check = CheckUpgradedDevice(result.record, records.data(),
                                           static_cast<int>(records.size()), subject, basis);
    };
    check();
    // A unit whose restart is slower than the wait is the same unit when it comes back
    // on its port soon after: it is checked then, never flashed again.
    platform::Clock& clock = manager.GetClock();
    const uint32_t waited = clock.TickMs();
    while (context.awaitLateReturn && !result.check->verified && result.record.szPort[0] &&
           !result.check->otherUnitOnPort && clock.TickMs() - waited < LATE_RETURN_MS &&
           InterruptGuard::Count() == 0) {
        clock.SleepMs(1000);
        check();
    }
    context.console.UnitLine(unit, result.check->line, context.options.json);
}

// A station's unit whose restart is slower than the wait for its bootloader: the
// bootloader that appears on its port (with its serial number, where known) soon after
// is the same unit. Its index in the manager's table, or -1 when none came in time.
int AwaitLateBootloader(const RunContext& context, Unit& unit, CliFrame& frame,
                        CTouchDeviceManager& manager) {
    const TOUCH_DEVICE_INFO& record = unit.result.record;
    if (!context.awaitLateReturn || !record.szPort[0]) return -1;
    const std::set<std::string> others = OtherAppearances(unit.search, unit.searchIndex);
    frame.SetLogStream(nullptr);  // its searches say nothing of their own
    platform::Clock& clock = manager.GetClock();
    const uint32_t since = clock.TickMs();
    int found = -1;
    while (found < 0 && clock.TickMs() - since < LATE_RETURN_MS && InterruptGuard::Count() == 0) {
        clock.SleepMs(1000);
        if (!manager.StartSearch(frame.shared_from_this())) break;
        WaitForDone(frame, manager, unit, platform::UWM_SEARCH_DONE);
        const std::vector<TOUCH_DEVICE_INFO> records = manager.PublishedDevices();
        found =
            FindSameUnit(record.szPort, record.szSerial, records, [&](const TOUCH_DEVICE_INFO& r) {
                return r.dwKind == DEVICE_USB_BOOTLOADER && !ListedBefore(others, r);
            }).index;
    }
    return found;
}

}  // namespace

bool PolicyAllows(const RunContext& context, Unit& unit) {
    UnitResult& result = unit.result;
    if (!context.policy || context.operation != Operation::Upgrade) return true;
    if (result.policy)
        return result.verdict != Verdict::Refused && result.verdict != Verdict::Skipped;
    const std::optional<PolicyDecision> found =
        DecideForUnit(*context.policy, context.imageSha256, result.record, context.overrides);
    if (!found) return true;  // no image is for it: the starter refuses it
    return ApplyPolicyDecision(result, *found);
}

void RunUnit(const RunContext& context, Unit& unit,
             std::unique_ptr<platform::ClockParticipant> /*participant*/) {
    // The frame prints the procedure's texts as they come, through the console, so that
    // they keep their order with the trace of what is sent. The line that says what a
    // stop does is printed under the same lock as it is asked, so that it comes before
    // the outcome.
    std::mutex linesLock;
    LineStream out([&](std::string line) {
        std::lock_guard lock(linesLock);
        context.console.UnitLine(unit, line, false);
    });
    LineStream err([&](std::string line) {
        std::lock_guard lock(linesLock);
        context.console.UnitLine(unit, line, true);
    });
    // With --json standard output holds the summary alone.
    std::ostream& text = context.options.json ? static_cast<std::ostream&>(err) : out;
    auto frame = std::make_shared<CliFrame>(text, err, FramePrinting::AtOnce);
    frame->SetLogStream(&text);
    UnitResult& result = unit.result;
    if (!PolicyAllows(context, unit)) {
        // Refused or skipped before anything was sent: said, recorded, and ended.
        context.console.UnitLine(unit, result.failure,
                                 context.options.json || result.verdict == Verdict::Refused);
        RecordRun(context, result);
        unit.End();
        return;
    }
    std::shared_ptr<CTouchDeviceManager> manager = context.alone;
    int index = result.number - 1;  // the unit's record in the manager's table
    if (!manager) {
        DeviceManagerEnvironment environment = context.environment;
        environment.desktop = frame;
        manager = CTouchDeviceManager::Create(std::move(environment));
        manager->SetRestartWait(context.options.waitForDevice ? RestartWait::Device
                                                              : RestartWait::Fixed);
        // The search the unit was chosen from, so that the procedure knows the devices
        // that were there before it began.
        if (unit.search.empty()) {
            manager->AdoptDevices(&result.record, 1);
            index = 0;
        } else {
            manager->AdoptDevices(unit.search.data(), static_cast<int>(unit.search.size()));
            index = unit.searchIndex;
        }
        // Its searches look at its own port only: the other units' devices are theirs.
        manager->SetSearchPort(result.record.szPort);
        if (context.operation == Operation::Upgrade) manager->AdoptImage(context.checked);
    }
    manager->SetMainFrame(frame);

    platform::Clock& clock = manager->GetClock();
    const uint32_t started = clock.TickMs();
    bool imageWritten = false;
    const bool startedWorker = context.operation == Operation::Upgrade
                                   ? manager->StartCheckedUpgrade(frame, index)
                                   : manager->StartCalibrate(frame, index);
    // Shown as running once its first phase is known (a restart shows no percent).
    if (context.operation == Operation::Upgrade) unit.phase = manager->Progress().phase;
    unit.stage = Stage::Running;
    if (startedWorker) {
        const uint32_t doneMsg = context.operation == Operation::Upgrade
                                     ? platform::UWM_UPGRADE_DONE
                                     : platform::UWM_CALIBRATE_DONE;
        const auto stop = [&] {
            std::lock_guard lock(linesLock);
            if (const char* line = StopLine(manager->RequestStop()))
                context.console.UnitNotice(unit, line, true);
        };
        unit.outcome = static_cast<ProcedureOutcome>(
            WaitForDone(*frame, *manager, unit, doneMsg,
                        context.operation == Operation::Upgrade ? stop : std::function<void()>()));
        // Read now: the check's search clears it.
        ProcedureResult ended = manager->LastResult();
        result.reason = manager->LastDeviceError();
        // A bootloader that comes late is the same unit: its upgrade goes on from the
        // signature, and the unit ends, and is recorded, once, as that ends.
        if (context.operation == Operation::Upgrade && ended.bootloaderNotFound) {
            const int late = AwaitLateBootloader(context, unit, *frame, *manager);
            frame->SetLogStream(&text);
            if (late >= 0) {
                context.console.UnitLine(
                    unit,
                    platform::Format("The bootloader came up late on port %s: the upgrade goes on",
                                     result.record.szPort),
                    context.options.json);
                if (manager->StartCheckedUpgrade(frame, late)) {
                    unit.outcome = static_cast<ProcedureOutcome>(
                        WaitForDone(*frame, *manager, unit, doneMsg, stop));
                    ended = manager->LastResult();
                    result.reason = manager->LastDeviceError();
                } else {
                    ended.failure = frame->LastErrorText();
                }
            }
        }
        result.failure = ended.failure;
        imageWritten = ended.imageWritten;
        // A stopped download leaves the bootloader with part of the image: said after
        // the stop's own line, and recorded.
        if (unit.outcome == ProcedureOutcome::Stopped && ended.partialImage) {
            const std::string partial =
                UnitSubject(context, result) +
                " holds a partial image and stays in its bootloader: flash it again";
            context.console.UnitNotice(unit, partial, true);
            result.failure += "; " + partial;
        }
    } else {
        result.failure = frame->LastErrorText();
    }
    result.seconds = (clock.TickMs() - started) / 1000.0;
    unit.phase = UpgradePhase::Idle;
    context.console.ProcedureEnded(unit);

    if (context.operation == Operation::Upgrade && unit.outcome == ProcedureOutcome::Succeeded) {
        CheckUpgrade(context, unit, *frame, *manager);
    }
    // Recorded as it ended, before the calibration that may follow; a failed
    // calibration fails the unit, not its upgrade's record.
    SetVerdict(result, unit.outcome, imageWritten);
    RecordRun(context, result);
    if (context.calibrateAfter && result.check && result.check->verified) {
        frame->SetLogStream(&text);
        CalibrateUpgraded(context, unit, *frame, *manager);
    }
    // What its own searches last saw on its port.
    unit.appearances.insert(result.record.szInstance);
    for (const TOUCH_DEVICE_INFO& seen : manager->PublishedDevices())
        if (PlaceOf(seen) == unit.where) unit.appearances.insert(seen.szInstance);
    manager->Teardown();
    unit.percent = unit.outcome == ProcedureOutcome::Succeeded ? 100 : unit.percent.load();
    unit.End();
}

}  // namespace zelmor::cli
