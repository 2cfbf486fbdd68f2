// Several devices at once from the command line: each unit flashed and checked, a
// failing one among good ones, a stop of all, selection by port, and the history.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/scan.h"
#include "cli/verdict.h"
#include "platform/format.h"
#include "support/hex_files.h"
#include "support/rows.h"
#include "support/run_cli.h"
#include "support/text.h"

namespace zelmor::test {
namespace {

using cli::ExitStatus;
using platform::Format;

// Two bridges with their controllers and three USB controllers, on ports 1-1 to 1-5.
// The USB controllers restart alike, so their bootloaders appear at the same moment.
std::string Line(const std::string& faults = R"({})") {
    return TempFile("line.json", R"({"devices": [
        {"kind": "bridge", "index": 0, "path": "sim/bridge-0", "controller": {"mode": "Z"}},
        {"kind": "bridge", "index": 1, "path": "sim/bridge-1", "controller": {"mode": "Z"},
         "faults": )" + faults + R"(},
        {"kind": "usb-touch", "index": 2, "path": "sim/usb-0", "bootloaderIndex": 10,
         "bootloaderPath": "sim/boot-0"},
        {"kind": "usb-touch", "index": 3, "path": "sim/usb-1", "bootloaderIndex": 11,
         "bootloaderPath": "sim/boot-1"},
        {"kind": "usb-touch", "index": 4, "path": "sim/usb-2", "bootloaderIndex": 12,
         "bootloaderPath": "sim/boot-2"}]})");
}

std::string SampleFirmware() {
    return ZELMOR_SAMPLE_HEX;  // its version, 1.0.0.5, sits where controllers read it
}

nlohmann::json RunJson(const std::vector<std::string>& args, int expectedExit) {
    CliResult r = RunCli(args);
    EXPECT_EQ(r.exitCode, expectedExit) << r.err;
    return r.out.empty() ? nlohmann::json() : nlohmann::json::parse(r.out);
}

// Two fields of each record of the history `db`, by the record's port.
using FieldsByPort = std::map<std::string, std::pair<std::string, std::string>>;
FieldsByPort HistoryByPort(const std::string& db, const char* first, const char* second) {
    FieldsByPort byPort;
    for (const auto& row : RunJson({"--json", "--history", db, "history"}, 0))
        byPort[row["port"]] = {row[first], row[second]};
    return byPort;
}

TEST(CliUnits, EveryUnitOfTheLineIsFlashedAndChecked) {
    const auto j = RunJson({"--simulate=" + Line(), "--virtual-time", "--json", "-y",
                            "--no-history", "upgrade", "--all", SampleFirmware()},
                           0);
    EXPECT_EQ(j["outcome"], "success");
    ASSERT_EQ(j["devices"].size(), 5u) << "two controllers behind bridges, three on USB";
    std::set<std::string> ports;
    for (const auto& unit : j["devices"]) {
        EXPECT_EQ(unit["outcome"], "success") << unit.dump();
        EXPECT_EQ(unit["verified"], true);
        // Each controller reads the version from its own flash: each holds the image.
        EXPECT_EQ(unit["firmwareVersion"], "1.0.0.5") << unit.dump();
        ports.insert(unit["port"].get<std::string>());
    }
    EXPECT_EQ(ports, (std::set<std::string>{"1-1", "1-2", "1-3", "1-4", "1-5"}));
    // The restart waits overlapped: the whole run took about one USB upgrade.
    for (const auto& unit : j["devices"])
        EXPECT_LT(unit["elapsedSeconds"].get<double>(), 40.0);
}

TEST(CliUnits, OneFailingUnitFailsTheRunAndTheOthersAreStillFlashed) {
    // The second bridge refuses its fourth data block.
    const auto j = RunJson(
        {"--simulate=" + Line(R"({"failPrefix": [3, 163, 33], "failPrefixSkip": 3})"),
         "--virtual-time", "--json", "-y", "--no-history", "upgrade", "2,4,6,7", SampleFirmware()},
        1);
    EXPECT_EQ(j["outcome"], "failed");
    ASSERT_EQ(j["devices"].size(), 4u);
    for (const auto& unit : j["devices"]) {
        if (unit["port"] == "1-2") {
            EXPECT_EQ(unit["outcome"], "failed");
            EXPECT_EQ(unit["error"], "Upgrade firmware failed");
            EXPECT_EQ(unit["reason"], "SetOutputReport: Broken pipe");
        } else {
            EXPECT_EQ(unit["outcome"], "success") << unit.dump();
            EXPECT_EQ(unit["firmwareVersion"], "1.0.0.5");
        }
    }
}

TEST(CliUnits, SummaryNamesEachUnitAndItsOutcome) {
    CliResult r = RunCli({"--simulate=" + Line(R"({"failPrefix": [3, 163, 33]})"), "--virtual-time",
                          "-y", "--no-history", "upgrade", "2,4", SampleFirmware()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.out, "[2] 1-1 Upgrade firmware success\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "[4] 1-2 Upgrade firmware failed\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Device  Port")) << r.out;
    EXPECT_TRUE(Has(r.out, "success       1.0.0.4   1.0.0.5")) << r.out;
    EXPECT_TRUE(Has(r.out, "failed        1.0.0.4   -")) << r.out;
}

TEST(CliUnits, DevicesAreChosenByPort) {
    const auto j = RunJson({"--simulate=" + Line(), "--virtual-time", "--json", "-y",
                            "--no-history", "calibrate", "--port", "1-4", "--port", "1-2"},
                           0);
    ASSERT_EQ(j["devices"].size(), 2u);
    EXPECT_EQ(j["devices"][0]["port"], "1-2");
    EXPECT_EQ(j["devices"][1]["port"], "1-4");
    RunJson(
        {"--simulate=" + Line(), "--virtual-time", "--json", "-y", "calibrate", "--port", "9-9"},
        2);
}

TEST(CliUnits, CtrlCStopsEveryUnitByItsOwnPath) {
    // On the real clock, so the data phases last long enough to be interrupted.
    const std::string hex = TempFile("stop.hex", HexText(0, Pattern(0x2000)));
    const std::string errors = TempFile("stop.err", "");
    RunningCli cli({"--simulate=" + Line(), "-y", "--no-history", "upgrade", "2,4", hex}, errors);
    ASSERT_TRUE(cli.Started());
    std::string output;
    std::string line;
    int started = 0;
    while (started < 2 && cli.ReadLine(line)) {
        output += line;
        if (Has(line, "Start to upgrade firmware...")) ++started;
    }
    cli.Signal(SIGINT);
    const std::optional<int> exitCode = cli.Finish(output);
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 1);
    EXPECT_TRUE(Has(output, "[2] 1-1 Cancel firmware upgrade\n")) << output;
    EXPECT_TRUE(Has(output, "[4] 1-2 Cancel firmware upgrade\n")) << output;
    EXPECT_FALSE(Has(output, "Upgrade firmware success"));
    // Each unit says what its stop does.
    std::ifstream file(errors);
    const std::string err((std::istreambuf_iterator<char>(file)), {});
    EXPECT_TRUE(Has(err, "[2] 1-1 Stopping after the block in flight...\n")) << err;
    EXPECT_TRUE(Has(err, "[4] 1-2 Stopping after the block in flight...\n")) << err;
}

// A stop says, before the outcome, what it does where the upgrade is: on the real
// clock, with restarts short enough to be interrupted, each row stopped at its line.
// The restarts and the download last 2 s each, so that a loaded machine's delay before
// the signal still lands it in the phase its row names.
struct StopAt {
    const char* name;
    std::string bench;
    std::string line;      // standard output's line at which Ctrl+C comes
    std::string stopLine;  // what the tool says then
    int exitCode;
    bool partial;  // the unit is left with part of the image
    friend void PrintTo(const StopAt& row, std::ostream* os) { *os << row.name; }
};

const std::string USB_UNIT = R"({"devices": [{"kind": "usb-touch", "index": 0, "path": "sim/usb-0",
    "bootloaderIndex": 10, "bootloaderPath": "sim/boot-0", "restartMs": 2000}]})";
const std::string BRIDGED_UNIT = R"({"devices": [{"kind": "bridge", "index": 0,
    "path": "sim/bridge-0", "controller": {"mode": "Z"}}]})";

const StopAt STOPS[] = {
    {"InTheRestartWait", USB_UNIT, "Wait device to Bootloader mode...",
     "Stopping: the controller is returned to its application (this can take 30 s)", 1, false},
    {"InTheDownload", USB_UNIT, "Start to upgrade firmware...",
     "Stopping after the block in flight...", 1, true},
    {"InTheReturnWait", USB_UNIT, "Wait device to Application mode...",
     "Stopping: the upgrade is written; waiting for the controller", 0, false},
    {"InTheBridgesPreparation", BRIDGED_UNIT, "Open Bridge device success",
     "Stopping: the controller is returned to its application", 1, false},
};

struct CliStopAt : ::testing::TestWithParam<StopAt> {};

TEST_P(CliStopAt, SaysWhatTheStopDoesBeforeTheOutcome) {
    const StopAt& c = GetParam();
    const std::string hex = TempFile("stop-at.hex", HexText(0, Pattern(0x800)));
    const std::string db = TestFolder() + "/stop-at.db";
    const std::string errors = TempFile("stop-at.err", "");
    const std::string device = c.bench == USB_UNIT ? "1" : "2";
    RunningCli cli({"--simulate=" + TempFile("stop-at.json", c.bench), "--wait=device", "-y",
                    "--history", db, "upgrade", device, hex},
                   errors);
    ASSERT_TRUE(cli.Started());
    std::string output;
    std::string line;
    while (cli.ReadLine(line)) {
        output += line;
        if (line == c.line + "\n") break;
    }
    cli.Signal(SIGINT);
    const std::optional<int> exitCode = cli.Finish(output);
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, c.exitCode) << output;
    std::ifstream file(errors);
    const std::string err((std::istreambuf_iterator<char>(file)), {});
    const std::string partial =
        "device " + device + " holds a partial image and stays in its bootloader: flash it again";
    const std::string outcome =
        c.exitCode == 0 ? "" : "Upgrade Firmware: Cancel firmware upgrade\n";
    // After the search before the run: one line of the stop, then the outcome.
    const std::string expected = c.stopLine + "\n" + outcome + (c.partial ? partial + "\n" : "");
    EXPECT_TRUE(err.ends_with("Search touch device completed\n" + expected)) << err;

    const auto rows = RunJson({"--json", "--history", db, "history"}, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["outcome"], c.exitCode == 0 ? "success" : "stopped");
    if (c.exitCode != 0) {
        EXPECT_EQ(rows[0]["failure"],
                  "Cancel firmware upgrade" + (c.partial ? "; " + partial : std::string()));
    }
}

INSTANTIATE_TEST_SUITE_P(, CliStopAt, ::testing::ValuesIn(STOPS), RowName());

// A station's unit says the same, named by the station's number and its port, and a
// unit left with part of the image is "the unit", in its end line and its record.
TEST(CliStation, AStopSaysWhatItDoesForEachUnitAndTheUnitLeftWithAPartialImage) {
    const std::string hex = TempFile("stop-at.hex", HexText(0, Pattern(0x800)));
    const std::string db = TestFolder() + "/station-stop.db";
    const std::string errors = TempFile("station-stop.err", "");
    RunningCli cli({"--simulate=" + TempFile("stop-at.json", USB_UNIT), "--wait=device", "-y",
                    "--history", db, "station", hex},
                   errors);
    ASSERT_TRUE(cli.Started());
    std::string output;
    std::string line;
    while (cli.ReadLine(line)) {
        output += line;
        if (line == "[1] 1-1 Start to upgrade firmware...\n") break;
    }
    cli.Signal(SIGINT);
    const std::optional<int> exitCode = cli.Finish(output);
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 1) << output;
    std::ifstream file(errors);
    const std::string err((std::istreambuf_iterator<char>(file)), {});
    const std::string partial =
        "the unit holds a partial image and stays in its bootloader: flash it again";
    EXPECT_TRUE(Has(err,
                    "[1] 1-1 Stopping after the block in flight...\n"
                    "[1] 1-1 Upgrade Firmware: Cancel firmware upgrade\n"
                    "[1] 1-1 " +
                        partial + "\n"))
        << err;
    EXPECT_TRUE(Has(output, "stopped, firmware 1.0.0.4 -> -, ")) << output;
    EXPECT_TRUE(Has(output, "(Cancel firmware upgrade; " + partial + ")\n")) << output;
    const auto rows = RunJson({"--json", "--history", db, "history"}, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["outcome"], "stopped");
    EXPECT_EQ(rows[0]["failure"], "Cancel firmware upgrade; " + partial);
}

TEST(CliUnits, EveryUnitIsRecordedInTheHistory) {
    const std::string db = TempFile("units.db", "");
    std::filesystem::remove(db);
    RunJson({"--simulate=" + Line(R"({"failPrefix": [3, 163, 33]})"), "--virtual-time", "--json",
             "-y", "--history", db, "upgrade", "2,4,6", SampleFirmware()},
            1);
    const auto rows = RunJson({"--json", "--history", db, "history"}, 0);
    ASSERT_EQ(rows.size(), 3u);
    std::map<std::string, std::string> outcomeOfPort;
    for (const auto& row : rows) {
        outcomeOfPort[row["port"]] = row["outcome"];
        EXPECT_EQ(row["operation"], "upgrade");
        EXPECT_EQ(row["hexFile"], SampleFirmware());
        EXPECT_EQ(row["imageSha256"].get<std::string>().size(), 64u);
    }
    EXPECT_EQ(outcomeOfPort, (std::map<std::string, std::string>{
                                 {"1-1", "success"}, {"1-2", "failed"}, {"1-4", "success"}}));
}

struct UnwritableHistory {
    const char* name;
    std::string database;
    CliLimits limits;

    friend void PrintTo(const UnwritableHistory& row, std::ostream* os) { *os << row.name; }
};

struct CliUnwritableHistory : ::testing::TestWithParam<UnwritableHistory> {};

TEST_P(CliUnwritableHistory, NeverFailsTheUpgradeAndTheRecordGoesToStandardError) {
    const UnwritableHistory& c = GetParam();
    TempFile("not-a-folder", "x");
    const std::string db = TempFile(c.database, "");
    std::error_code ignored;
    std::filesystem::remove(db, ignored);
    CliResult r = RunCli(
        {"--simulate", "--virtual-time", "-y", "--history", db, "upgrade", "2", SampleFirmware()},
        {}, c.limits);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "warning: cannot record in the history " + db)) << r.err;
    EXPECT_TRUE(Has(r.err, "\nHistory record: time=")) << r.err;
    EXPECT_TRUE(Has(r.err, " operation=upgrade ")) << r.err;
    EXPECT_TRUE(Has(r.err, " outcome=success ")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(, CliUnwritableHistory,
                         ::testing::Values(
                             // A path below a file: the database can never be created.
                             UnwritableHistory{"BelowAFile", "not-a-folder/h.db", {}},
                             // A file size limit smaller than one page of the database: the write
                             // fails (EFBIG) rather than ending the tool mid-flash.
                             UnwritableHistory{"FileSizeLimit", "limited.db", {.fileSize = 2048}}),
                         RowName());

// A fixture on port 1-3 where units are plugged in one after the other, and a bridge
// on 1-1; each unit is taken off the bus 20 s after it came back in its application.
std::string Stream(const std::string& extra = "") {
    const auto usb = [](int index, const char* name) {
        return std::string(R"({"kind": "usb-touch", "index": )") + std::to_string(index) +
               R"(, "path": "sim/usb-)" + name + R"(", "bootloaderIndex": )" +
               std::to_string(index + 1) + R"(, "bootloaderPath": "sim/boot-)" + name +
               R"(", "port": "1-3", "unplugAfterUpgradeMs": 20000})";
    };
    return TempFile("stream.json", R"({"devices": [], "arrivals": [
        {"at": 2000, "device": )" + usb(0, "a") +
                                       R"(},
        {"at": 5000, "device": {"kind": "bridge", "index": 2, "path": "sim/bridge", "port": "1-1",
                                "controller": {"mode": "Z"}}},
        {"at": 60000, "device": )" + usb(3, "b") +
                                       R"(},
        {"at": 120000, "device": )" + usb(5, "c") +
                                       R"(}])" + extra + "}");
}

TEST(CliStation, FlashesEachUnitAsItArrivesAndNoUnitTwice) {
    const std::string db = TempFile("station.db", "");
    std::filesystem::remove(db);
    const auto j = RunJson({"--simulate=" + Stream(), "--virtual-time", "--json", "-y", "--history",
                            db, "station", SampleFirmware(), "--stop-after", "4"},
                           0);
    EXPECT_EQ(j["done"], 4);
    EXPECT_EQ(j["failed"], 0);
    ASSERT_EQ(j["units"].size(), 4u);
    std::map<std::string, int> unitsOfPort;
    std::set<int> numbers;
    for (const auto& unit : j["units"]) {
        EXPECT_EQ(unit["firmwareVersion"], "1.0.0.5") << unit.dump();
        EXPECT_FALSE(unit.contains("device")) << "a station's units are not a search's devices";
        numbers.insert(unit["unit"].get<int>());
        ++unitsOfPort[unit["port"].get<std::string>()];
    }
    EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4})) << "numbered by the station as they came";
    // The bridge stays on the bus and is flashed once; three units come through 1-3.
    EXPECT_EQ(unitsOfPort, (std::map<std::string, int>{{"1-1", 1}, {"1-3", 3}}));
    EXPECT_EQ(RunJson({"--json", "--history", db, "history", "--port", "1-3"}, 0).size(), 3u);
}

TEST(CliStation, SurvivesAUnitUnpluggedMidFlashAndCalibratesTheOthers) {
    // The second unit on 1-3 is pulled out in the middle of its data phase.
    const auto j =
        RunJson({"--simulate=" + Stream(R"(, "departures": [{"at": 78000, "port": "1-3"}])"),
                 "--virtual-time", "--json", "-y", "--no-history", "station", SampleFirmware(),
                 "--calibrate", "--ports", "1-3", "--stop-after", "3"},
                1);
    EXPECT_EQ(j["done"], 2);
    EXPECT_EQ(j["failed"], 1);
    for (const auto& unit : j["units"])
        EXPECT_EQ(unit["port"], "1-3") << "only the ports asked for";
}

// Each unit's rows come in the order of what was done, each recorded as it ended: its
// upgrade, then its calibration, which names the firmware the upgrade left.
TEST(CliStation, RecordsEachUnitsUpgradeAndThenItsCalibration) {
    const std::string db = TempFile("calibrated.db", "");
    std::filesystem::remove(db);
    RunJson({"--simulate=" + Stream(), "--virtual-time", "--json", "-y", "--history", db, "station",
             SampleFirmware(), "--calibrate", "--ports", "1-3", "--stop-after", "2"},
            0);
    const auto rows = RunJson({"--json", "--history", db, "history"}, 0);
    ASSERT_EQ(rows.size(), 4u) << rows.dump(2);
    for (size_t i = 0; i < rows.size(); i += 2) {
        const auto& upgrade = rows[i];
        const auto& calibration = rows[i + 1];
        EXPECT_EQ(upgrade["operation"], "upgrade") << i;
        EXPECT_EQ(upgrade["firmwareBefore"], "1.0.0.4");
        EXPECT_EQ(upgrade["firmwareAfter"], "1.0.0.5");
        EXPECT_EQ(calibration["operation"], "calibrate") << i;
        EXPECT_EQ(calibration["outcome"], "success");
        EXPECT_EQ(calibration["firmwareBefore"], "1.0.0.5") << "the firmware it was calibrated on";
        EXPECT_EQ(calibration["firmwareAfter"], "");
        EXPECT_EQ(calibration["imageSha256"], "");
        EXPECT_LE(upgrade["time"].get<std::string>(), calibration["time"].get<std::string>());
    }
}

// Units side by side never look at each other's devices: a failure's reason is the
// unit's own, although the other unit holds its bootloader open meanwhile.
TEST(CliUnits, EachUnitsFailureIsItsOwn) {
    const std::string bench = TempFile("own.json", R"({"devices": [
        {"kind": "usb-touch", "path": "sim/usb-x", "bootloaderPath": "sim/boot-x",
         "bootloaderNeverComes": true},
        {"kind": "usb-touch", "path": "sim/usb-y", "bootloaderPath": "sim/boot-y"}]})");
    // A long download, so that the second unit's bootloader is busy while the first looks.
    const std::string big = TempFile("big.hex", HexText(0, Pattern(0x8000)));
    const auto j = RunJson({"--simulate=" + bench, "--virtual-time", "--json", "-y", "--no-history",
                            "upgrade", "--all", big},
                           1);
    ASSERT_EQ(j["devices"].size(), 2u);
    EXPECT_EQ(j["devices"][0]["error"], "No Bootloader device");
    const auto& reason = j["devices"][0]["reason"];
    EXPECT_TRUE(reason.is_null() || !Has(reason.get<std::string>(), "sim/boot-y")) << reason;
    EXPECT_EQ(j["devices"][1]["outcome"], "success");
}

// Units chosen by their serial numbers.
TEST(CliUnits, UnitsAreChosenBySerialNumber) {
    const std::string bench = TempFile("serials.json", R"({"devices": [
        {"kind": "usb-touch", "path": "sim/usb-1", "serial": "ZT-1"},
        {"kind": "usb-touch", "path": "sim/usb-2", "serial": "ZT-2"},
        {"kind": "usb-touch", "path": "sim/usb-3", "serial": "ZT-3"}]})");
    const auto j = RunJson({"--simulate=" + bench, "--virtual-time", "--json", "-y", "--no-history",
                            "upgrade", "--serial", "ZT-3,ZT-1", SampleFirmware()},
                           0);
    ASSERT_EQ(j["devices"].size(), 2u);
    EXPECT_EQ(j["devices"][0]["serial"], "ZT-1");
    EXPECT_EQ(j["devices"][1]["serial"], "ZT-3");
    for (const auto& unit : j["devices"])
        EXPECT_EQ(unit["verifiedBy"], "serial") << unit.dump();
}

// A long run: every arrival takes the lowest free member indexes, as hidraw numbers
// are reused, so the 33rd unit on the fixture is examined like the first.
TEST(CliStation, ALongRunKeepsTakingUnits) {
    constexpr int UNITS = 40;
    std::string arrivals;
    for (int i = 0; i < UNITS; ++i) {
        arrivals += Format(R"(%s{"at": %d, "device": {"kind": "usb-touch", "path": "sim/usb-%d",
                           "bootloaderPath": "sim/boot-%d", "port": "1-3",
                           "unplugAfterUpgradeMs": 40000}})",
                           i ? "," : "", 1000 + i * 100000, i, i);
    }
    const std::string bench =
        TempFile("long.json", R"({"devices": [], "arrivals": [)" + arrivals + "]}");
    const auto j = RunJson({"--simulate=" + bench, "--virtual-time", "--json", "-y", "--no-history",
                            "station", SampleFirmware(), "--stop-after", std::to_string(UNITS)},
                           0);
    EXPECT_EQ(j["done"], UNITS);
}

// A run longer than the station lists: its end lists the last units that ended and
// says how many came before them, while the counts and the outcome are of every unit,
// the failure of an early unit no longer listed included.
TEST(CliStation, ALongRunListsItsLastUnitsAndCountsEveryOne) {
    constexpr int GOOD = 30;
    std::string arrivals = R"({"at": 2000, "device": {"kind": "bridge", "path": "sim/bad",
                           "port": "1-4", "controller": {"modeNeverChanges": true}}})";
    for (int i = 0; i < GOOD; ++i) {
        arrivals += Format(R"(,{"at": %d, "device": {"kind": "bridge", "path": "sim/bridge-%d",
                           "port": "1-3", "controller": {}, "unplugAfterUpgradeMs": 1000}})",
                           1000 + i * 20000, i);
    }
    const std::string bench =
        TempFile("longer.json", R"({"devices": [], "arrivals": [)" + arrivals +
                                    R"(], "departures": [{"at": 60000, "port": "1-4"}]})");
    const auto j = RunJson({"--simulate=" + bench, "--virtual-time", "--json", "-y", "--no-history",
                            "station", SampleFirmware(), "--stop-after", std::to_string(GOOD + 1)},
                           1);
    EXPECT_EQ(j["done"], GOOD);
    EXPECT_EQ(j["failed"], 1);
    EXPECT_EQ(j["outcome"], "failed");
    ASSERT_EQ(j["units"].size(), 20u);
    EXPECT_EQ(j["earlierUnits"], GOOD + 1 - 20);
    std::set<int> listed;
    for (const auto& unit : j["units"]) {
        EXPECT_EQ(unit["outcome"], "success") << unit.dump();
        listed.insert(unit["unit"].get<int>());
    }
    // The last twenty to end, the last to arrive among them.
    EXPECT_EQ(*listed.begin(), GOOD + 1 - 19);
    EXPECT_EQ(*listed.rbegin(), GOOD + 1);
}

// Where the system names no appearance on the bus and the units have no serial number,
// only the port's being empty tells that a finished unit has left: then the port is
// free, and the next unit plugged into it is flashed.
TEST(CliStation, AFinishedUnitsPortIsFreedWhenItIsUnpluggedWithoutInstanceNames) {
    const std::string bench = TempFile("unnamed.json", R"({"instanceNames": false,
        "devices": [], "arrivals": [
        {"at": 1000, "device": {"kind": "usb-touch", "path": "sim/usb-a", "port": "1-3",
                                "unplugAfterUpgradeMs": 30000}},
        {"at": 100000, "device": {"kind": "usb-touch", "path": "sim/usb-b", "port": "1-3"}}]})");
    const auto j = RunJson({"--simulate=" + bench, "--virtual-time", "--json", "-y", "--no-history",
                            "station", SampleFirmware(), "--stop-after", "2"},
                           0);
    EXPECT_EQ(j["done"], 2);
    ASSERT_EQ(j["units"].size(), 2u);
    EXPECT_EQ(j["units"][0]["path"], "sim/usb-a");
    EXPECT_EQ(j["units"][1]["path"], "sim/usb-b");
    EXPECT_EQ(j["units"][1]["outcome"], "success");
}

// The first bytes of each report sent, by device path, from a --trace.
std::map<std::string, std::set<std::string>> SentReports(const std::string& trace) {
    std::map<std::string, std::set<std::string>> byPath;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("> ")) continue;
        std::istringstream words(line.substr(2));
        std::string path, id, first, second;
        words >> path >> id >> first >> second;
        byPath[path].insert(id + " " + first + " " + second);
    }
    return byPath;
}

// More units than --stop-after are there from the start: exactly that many are
// flashed, and the others are sent nothing but what a search sends them.
TEST(CliStation, StopsAfterNUnitsAndSendsTheOthersOnlyTheSearch) {
    const std::string bench = TempFile("three.json", R"({"devices": [
        {"kind": "usb-touch", "index": 0, "path": "sim/usb-0", "bootloaderIndex": 10,
         "bootloaderPath": "sim/boot-0"},
        {"kind": "usb-touch", "index": 1, "path": "sim/usb-1", "bootloaderIndex": 11,
         "bootloaderPath": "sim/boot-1"},
        {"kind": "usb-touch", "index": 2, "path": "sim/usb-2", "bootloaderIndex": 12,
         "bootloaderPath": "sim/boot-2"}]})");
    const CliResult listed = RunCli({"--simulate=" + bench, "--virtual-time", "--trace", "list"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const CliResult r = RunCli({"--simulate=" + bench, "--virtual-time", "--trace", "--json", "-y",
                                "--no-history", "station", SampleFirmware(), "--stop-after", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["done"], 2);
    std::set<std::string> flashed;
    for (const auto& unit : j["units"])
        flashed.insert(unit["path"].get<std::string>());
    ASSERT_EQ(flashed.size(), 2u) << j.dump(2);

    const auto searched = SentReports(listed.err);
    const auto sent = SentReports(r.err);
    int others = 0;
    for (const std::string n : {"0", "1", "2"}) {
        const std::string path = "sim/usb-" + n;
        if (flashed.count(path)) continue;
        ++others;
        SCOPED_TRACE(path);
        ASSERT_TRUE(sent.count(path)) << "the station's searches look at it";
        for (const std::string& report : sent.at(path))
            EXPECT_TRUE(searched.at(path).count(report)) << report;
        EXPECT_FALSE(Has(r.err, "sim/boot-" + n)) << "its bootloader never came up";
    }
    EXPECT_EQ(others, 1);
}

// The worst verdict of a run decides its exit status: failed or stopped over refused
// over not-verified over success and skipped.
TEST(CliVerdict, TheWorstVerdictDecidesTheExitStatus) {
    using V = Verdict;
    const struct {
        std::vector<Verdict> verdicts;
        int status;
    } rows[] = {
        {{}, 0},
        {{V::Success, V::Skipped}, 0},
        {{V::Success, V::NotVerified}, 3},
        {{V::NotVerified, V::Refused}, 4},
        {{V::Refused, V::Stopped, V::NotVerified}, 1},
        {{V::Skipped, V::Failed}, 1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ExitStatus(row.verdicts), row.status) << ::testing::PrintToString(row.status);
    EXPECT_EQ(WorstVerdict(rows[2].verdicts), V::NotVerified);
}

// A unit that failed stays on its port; it is swapped for another at once, between two
// of the station's looks at the bus. The new unit is taken.
TEST(CliStation, AUnitSwappedOntoThePortOfAFailedOneIsTaken) {
    const std::string bench = TempFile("swap.json", R"({"devices": [], "arrivals": [
        {"at": 1000, "device": {"kind": "usb-touch", "path": "sim/usb-a", "port": "1-3",
                                "bootloader": {"faults": {"failOutput": true}}}},
        {"at": 40000, "device": {"kind": "usb-touch", "path": "sim/usb-b", "port": "1-3"}}],
      "departures": [{"at": 40000, "port": "1-3"}]})");
    const auto j = RunJson({"--simulate=" + bench, "--virtual-time", "--json", "-y", "--no-history",
                            "station", SampleFirmware(), "--stop-after", "2"},
                           1);
    EXPECT_EQ(j["done"], 1);
    EXPECT_EQ(j["failed"], 1);
    ASSERT_EQ(j["units"].size(), 2u);
    EXPECT_EQ(j["units"][0]["path"], "sim/usb-a");
    EXPECT_EQ(j["units"][0]["error"], "Write signature failed");
    EXPECT_EQ(j["units"][1]["path"], "sim/usb-b");
    EXPECT_EQ(j["units"][1]["outcome"], "success");
}

// A unit whose restart is slower than the wait comes back on its port soon after: it is
// the same unit, checked then and counted once, never flashed again.
TEST(CliStation, AUnitThatComesBackLateIsCheckedNotFlashedAgain) {
    const auto usb = [](const char* name, int at) {
        return Format(R"({"at": %d, "device": {"kind": "usb-touch", "path": "sim/usb-%s",
                          "port": "1-3", "restartMs": 20000, "unplugAfterUpgradeMs": 20000}})",
                      at, name);
    };
    const std::string bench =
        TempFile("late.json", R"({"devices": [], "arrivals": [)" + usb("a", 1000) + "," +
                                  usb("b", 200000) + "]}");
    const auto j = RunJson({"--simulate=" + bench, "--virtual-time", "--json", "-y", "--no-history",
                            "station", SampleFirmware(), "--stop-after", "2"},
                           0);
    EXPECT_EQ(j["done"], 2);
    ASSERT_EQ(j["units"].size(), 2u);
    EXPECT_EQ(j["units"][0]["path"], "sim/usb-a");
    EXPECT_EQ(j["units"][0]["verified"], true) << j["units"][0].dump();
    EXPECT_EQ(j["units"][1]["path"], "sim/usb-b") << "unit a is not taken a second time";
}

// A unit whose restart into its bootloader is slower than the wait (40 s) ends without
// a bootloader; the bootloader that then comes on its port is the same unit, whose
// upgrade goes on from the signature: one unit, one record, with its final outcome.
TEST(CliStation, AUnitWhoseBootloaderComesLateIsOneUnit) {
    const std::string bench = TempFile("late-boot.json", R"({"devices": [], "arrivals": [
        {"at": 1000, "device": {"kind": "usb-touch", "path": "sim/usb-a", "port": "1-3",
                                "restartMs": 40000}},
        {"at": 200000, "device": {"kind": "usb-touch", "path": "sim/usb-b", "port": "1-4"}}]})");
    const std::string db = TempFile("late-boot.db", "");
    std::filesystem::remove(db);
    const CliResult r = RunCli({"--simulate=" + bench, "--virtual-time", "--json", "-y",
                                "--history", db, "station", SampleFirmware(), "--stop-after", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["done"], 2);
    EXPECT_EQ(j["failed"], 0);
    ASSERT_EQ(j["units"].size(), 2u) << j.dump(2);
    EXPECT_EQ(j["units"][0]["path"], "sim/usb-a");
    EXPECT_EQ(j["units"][0]["outcome"], "success") << j["units"][0].dump();
    EXPECT_EQ(j["units"][0]["firmwareVersion"], "1.0.0.5");
    EXPECT_EQ(j["units"][1]["path"], "sim/usb-b") << "its bootloader is not a unit of its own";
    EXPECT_TRUE(Has(r.err, "The bootloader came up late on port 1-3: the upgrade goes on"));
    const auto rows = RunJson({"--json", "--history", db, "history", "--port", "1-3"}, 0);
    ASSERT_EQ(rows.size(), 1u) << rows.dump(2);
    EXPECT_EQ(rows[0]["outcome"], "success");
    EXPECT_EQ(rows[0]["failure"], "");
}

// Labels scanned at the station go to the units without a serial number of their own,
// in the order they came, whatever the order of labels and arrivals. A label that no
// USB device could have as its serial number, or one scanned before in this run, is
// refused.
TEST(ScanPairing, EachLabelGoesToTheUnitThatHasWaitedLongest) {
    const std::string notSerial =
        "label refused: not a serial number (1 to 126 characters of UTF-8, no control "
        "characters)";
    const struct {
        const char* name;
        std::vector<std::string> events;  // "+N" arrives, "-N" gone, any other a scanned line
        std::vector<std::pair<int, std::string>> pairs;
        std::vector<std::string> refusals;
    } rows[] = {
        {"labels first", {"A", "B", "+1", "+2"}, {{1, "A"}, {2, "B"}}, {}},
        {"units first", {"+1", "+2", "A", "B"}, {{1, "A"}, {2, "B"}}, {}},
        {"interleaved", {"+1", "A", "B", "+2", "+3", "C"}, {{1, "A"}, {2, "B"}, {3, "C"}}, {}},
        {"a unit gone takes nothing", {"+1", "+2", "-1", "A"}, {{2, "A"}}, {}},
        {"blanks are no label", {"+1", "  ", "", " A\r"}, {{1, "A"}}, {}},
        {"a label waits for the next unit", {"+1", "A", "B", "-1", "+2"}, {{1, "A"}, {2, "B"}}, {}},
        {"a label given is given once",
         {"+1", "A", "+2", "A", "B"},
         {{1, "A"}, {2, "B"}},
         {"label A refused: unit 1 has it already"}},
        {"a label waiting is taken once",
         {"A", "A", "+1", "+2"},
         {{1, "A"}},
         {"label A refused: scanned already, for the next unit"}},
        {"no serial number",
         {"+1", "\x1B]0;pwn\x07", "A\tB", std::string(1, '\0') + "A", std::string(127, 'x'),
          "A\xFF", "A\xC2\x85", "A\x7F", "A"},
         {{1, "A"}},
         std::vector<std::string>(7, notSerial)},
        {"126 characters",
         {"+1", std::string(120, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
         {{1, std::string(120, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        cli::ScanPairing pairing;
        std::vector<std::pair<int, std::string>> pairs;
        std::vector<std::string> refusals;
        for (const std::string& event : row.events) {
            if (event.size() > 1 && event[0] == '+') {
                pairing.Arrived(std::stoi(event.substr(1)));
            } else if (event.size() > 1 && event[0] == '-') {
                pairing.Gone(std::stoi(event.substr(1)));
            } else if (std::string refused = pairing.Scanned(event); !refused.empty()) {
                refusals.push_back(refused);
            }
            for (auto& pair : pairing.TakePairs())
                pairs.push_back(pair);
        }
        EXPECT_EQ(pairs, row.pairs);
        EXPECT_EQ(refusals, row.refusals);
    }
}

// At the end of standard input the station says so, and the units that wait for a
// label, or arrive later without a serial number, fail at once instead of waiting out
// their time; a refused label is said, never echoed raw to the terminal.
TEST(CliStation, NoLabelComesOnceStandardInputHasEnded) {
    std::string arrivals;
    for (int i = 1; i <= 4; ++i) {
        arrivals += std::string(i > 1 ? "," : "") + R"({"at": )" + std::to_string(i * 1000) +
                    R"(, "device": {"kind": "usb-touch", "path": "sim/usb-)" + std::to_string(i) +
                    R"(", "port": "1-)" + std::to_string(i) + R"("}})";
    }
    const std::string bench =
        TempFile("labels-end.json", R"({"devices": [], "arrivals": [)" + arrivals + "]}");
    const std::string db = TempFile("labels-end.db", "");
    std::filesystem::remove(db);
    const CliResult r = RunCli({"--simulate=" + bench, "--virtual-time", "-y", "--history", db,
                                "station", SampleFirmware(), "--scan", "--stop-after", "4"},
                               "\x1B]0;pwn\x07\nL-1\nL-1\n" + std::string(2000, 'x') + "\nL-2");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_FALSE(Has(r.out + r.err, "\x1B]")) << "an escape sequence reached the terminal";
    EXPECT_EQ(Count(r.err, "station: label refused: not a serial number"), 2u) << r.err;
    EXPECT_TRUE(Has(r.err, "station: label L-1 refused: scanned already, for the next unit\n"))
        << r.err;
    EXPECT_EQ(Count(r.err, "station: standard input ended: no more labels\n"), 1u) << r.err;
    EXPECT_TRUE(Has(r.out, "[1] 1-1 label L-1 scanned\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "[2] 1-2 label L-2 scanned\n")) << r.out;
    EXPECT_EQ(Count(r.out, "(no label: standard input ended)"), 2u) << r.out;
    EXPECT_TRUE(Has(r.out, "2 done, 2 failed, 0 running")) << r.out;

    const FieldsByPort expected = {{"1-1", {"L-1", ""}},
                                   {"1-2", {"L-2", ""}},
                                   {"1-3", {"", "no label: standard input ended"}},
                                   {"1-4", {"", "no label: standard input ended"}}};
    EXPECT_EQ(HistoryByPort(db, "serial", "failure"), expected);
}

// A station with --scan: the controller behind a bridge and a USB unit without a serial
// number wait for their labels and are recorded under them; a unit with a serial number
// of its own is flashed at once; a unit whose label never comes is left unflashed.
TEST(CliStation, UnitsWithoutASerialNumberTakeTheLabelsScannedForThem) {
    const std::string bench = TempFile("scan.json", R"({"devices": [], "arrivals": [
        {"at": 1000, "device": {"kind": "bridge", "path": "sim/bridge", "port": "1-1",
                                "serial": "FIXTURE-7", "controller": {"mode": "Z"}}},
        {"at": 2000, "device": {"kind": "usb-touch", "path": "sim/usb-a", "port": "1-2",
                                "serial": "ZT-9"}},
        {"at": 3000, "device": {"kind": "usb-touch", "path": "sim/usb-b", "port": "1-3"}},
        {"at": 4000, "device": {"kind": "usb-touch", "path": "sim/usb-c", "port": "1-4"}}]})");
    const std::string db = TempFile("scan.db", "");
    std::filesystem::remove(db);
    const CliResult r = RunCli({"--simulate=" + bench, "--virtual-time", "-y", "--history", db,
                                "station", SampleFirmware(), "--scan", "--stop-after", "4"},
                               " L-100 \n\nL-200\n");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Has(r.out, "[1] 1-1 label L-100 scanned\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "[3] 1-3 label L-200 scanned\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "[4] 1-4 waiting for its label to be scanned\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "no label: standard input ended")) << r.out;
    EXPECT_TRUE(Has(r.out, "3 done, 1 failed, 0 running")) << r.out;

    const FieldsByPort expected = {{"1-1", {"L-100", "success"}},
                                   {"1-2", {"ZT-9", "success"}},
                                   {"1-3", {"L-200", "success"}},
                                   {"1-4", {"", "failed"}}};
    EXPECT_EQ(HistoryByPort(db, "serial", "outcome"), expected);
}

// A station's log that can no longer be written (a full disk, a file size limit) is
// said once; the station flashes on, and ends with 1 as for any output lost.
TEST(CliStation, ALogThatCannotBeWrittenIsSaidOnceAndFailsTheRun) {
    const std::string bench = TempFile("log-lost.json", R"({"devices": [], "arrivals": [
        {"at": 1000, "device": {"kind": "usb-touch", "path": "sim/usb-a", "port": "1-1",
                                "serial": "ZT-1"}},
        {"at": 2000, "device": {"kind": "usb-touch", "path": "sim/usb-b", "port": "1-2",
                                "serial": "ZT-2"}}]})");
    const struct {
        const char* name;
        std::string log;
        CliLimits limits;
        const char* reason;
    } rows[] = {
        {"full disk", "/dev/full", {}, "No space left on device"},
        {"file size limit", TempFile("log-lost.log", ""), {.fileSize = 1024}, "File too large"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> args = {
            "--simulate=" + bench, "--virtual-time", "-y", "--no-history", "station",
            SampleFirmware(),      "--stop-after",   "2",  "--log",        row.log};
        // Under a file size limit standard output, which holds what the log does, goes
        // where no limit applies.
        const bool limited = row.limits.fileSize != RLIM_INFINITY;
        const CliResult r = limited ? RunCliWithOutput(args, "/dev/null", row.limits)
                                    : RunCli(args, {}, row.limits);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(Count(r.err, "station: cannot write the log " + row.log + ": " + row.reason +
                                   "; the lines from here on are not in it\n"),
                  1u)
            << r.err;
        if (!limited) {
            EXPECT_TRUE(Has(r.out, "2 done, 0 failed, 0 running\n")) << r.out;
        }
    }
}

// A tool that never ends is killed at the test's time limit, and the test fails saying
// so instead of hanging: a station on the real clock waits for units that never come.
TEST(CliTimeLimit, EndsAToolThatDoesNotEndAndFailsTheTest) {
    using namespace std::chrono_literals;
    const std::vector<std::string> args = {
        "--simulate=" + TempFile("empty.json", R"({"devices": []})"), "-y", "--no-history",
        "station", SampleFirmware()};
    CliResult r;
    EXPECT_NONFATAL_FAILURE(r = RunCli(args, {}, {.time = 300ms}),
                            "the tool did not end within 300 ms: zelmor-tptool-cli --simulate=");
    EXPECT_EQ(r.exitCode, 128 + SIGKILL);

    std::optional<int> exitCode = 0;
    EXPECT_NONFATAL_FAILURE(
        {
            RunningCli cli(args, {}, false, {.time = 300ms});
            std::string rest;
            exitCode = cli.Finish(rest);
        },
        "the tool did not end within 300 ms");
    EXPECT_FALSE(exitCode.has_value());
}

}  // namespace
}  // namespace zelmor::test
