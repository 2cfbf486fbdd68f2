// Running one unit: a device manager of its own for one selected device, its procedure,
// the check after an upgrade and its record. `upgrade N`, several units (cli/units.cpp)
// and the station (cli/station.cpp) are made of these.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/session.h"
#include "cli/unit.h"
#include "platform/clock.h"
#include "policy/release_policy.h"

namespace zelmor::cli {

// How long a station waits for a unit that was not back after its upgrade: a unit that
// comes back on its port within this time is the same unit, and is checked again.
constexpr uint32_t LATE_RETURN_MS = 30000;

struct RunContext {
    Operation operation;
    bool calibrateAfter;   // a station's units are calibrated after a verified upgrade
    bool awaitLateReturn;  // a station's unit not back after its upgrade is waited for
    // A unit run alone runs on the manager of the search that found it (`upgrade N`),
    // which searches the whole bus. Units side by side each run on a manager of their
    // own (null here), whose searches look at the unit's own port only, so that they
    // never touch each other's devices.
    std::shared_ptr<CTouchDeviceManager> alone;
    // How the check after an upgrade names the unit: "device N" by its number in the
    // search before the run, or "the unit" (a station, whose units have numbers of
    // their own).
    bool checkNamesDevice;
    const GlobalOptions& options;
    const DeviceManagerEnvironment& environment;  // shared by every unit's manager
    const CTouchDeviceManager& checked;           // holds the checked image
    Console& console;
    std::string hexPath;
    std::string imageSha256;
    // The release policy every unit is held to before the first report of its upgrade;
    // null without one.
    const ReleasePolicy* policy = nullptr;
    PolicyOverrides overrides{};
};

// Whether the release policy lets the image be flashed onto the unit (always, without
// a policy). A unit it does not is refused or skipped: its verdict and the policy's line
// are set, and nothing may be sent to it.
bool PolicyAllows(const RunContext& context, Unit& unit);

// Where a unit sits: its port, or its path where the port is unknown.
std::string PlaceOf(const TOUCH_DEVICE_INFO& record);

// A unit for `record`, numbered `number`, before its run.
std::unique_ptr<Unit> MakeUnit(Operation operation, int number, const TOUCH_DEVICE_INFO& record);

std::vector<Verdict> VerdictsOf(const std::vector<std::unique_ptr<Unit>>& units);
std::vector<const Unit*> ViewOf(const std::vector<std::unique_ptr<Unit>>& units);

// A session whose texts and trace lines (--trace) go through the console, in order.
// Its frame prints through the console at once, from whichever thread.
bool OpenConsoleSession(const GlobalOptions& options, Console& console, Session& session);

// On the virtual clock the units' times pass side by side, as on a real one: each unit
// takes part in the clock from before its thread starts to its end.
std::unique_ptr<platform::ClockParticipant> JoinClock(const RunContext& context);

// One unit's procedure on a device manager of its own, then the check of an upgrade, on
// the calling thread (a unit's own). `participant` joined the clock before the thread
// was started, so that no time passes on the virtual clock while it is still starting;
// it leaves with the unit's end, when `unit.finished` is set.
void RunUnit(const RunContext& context, Unit& unit,
             std::unique_ptr<platform::ClockParticipant> participant);

}  // namespace zelmor::cli
