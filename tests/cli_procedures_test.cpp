// upgrade, calibrate and hex-check from the command line: outcomes, exit statuses,
// JSON, refusals, and Ctrl+C during an upgrade.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/hex_files.h"
#include "support/rows.h"
#include "support/run_cli.h"
#include "support/text.h"

namespace zelmor::test {
namespace {

const std::string& Firmware() {
    static const std::string path = TempFile("cli.hex", HexText(0, Pattern(0x1234)));
    return path;
}

// The device number as `list` shows it: 2 behind the bridge, 3 the USB controller.
struct CliTouchDevice : ::testing::TestWithParam<const char*> {};

std::string DeviceName(const ::testing::TestParamInfo<const char*>& row) {
    return std::string("Device") + row.param;
}

TEST_P(CliTouchDevice, UpgradeSucceeds) {
    CliResult r =
        RunCli({"--simulate", "--virtual-time", "--yes", "upgrade", GetParam(), Firmware()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Check Hex file...\nCheck Hex file completed\nParse Hex file...\n"));
    EXPECT_TRUE(
        Has(r.out, "Upgrade firmware success\nUpgrade Firmware: Upgrade firmware success\n"))
        << r.out;
    EXPECT_TRUE(Has(r.err, "Search touch device...")) << "the search before goes to stderr";
}

TEST_P(CliTouchDevice, CalibrationSucceeds) {
    CliResult r = RunCli({"--simulate", "--virtual-time", "-y", "calibrate", GetParam()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Please, do not touch screen\nRemain 5 second(s)\n"));
    EXPECT_TRUE(Has(r.out, "Calibrate Device: Calibrate touch device success\n"));
}

INSTANTIATE_TEST_SUITE_P(, CliTouchDevice, ::testing::Values("2", "3"), DeviceName);

TEST(CliUpgrade, JsonReportsTheOutcomeAndTheRange) {
    CliResult r =
        RunCli({"--simulate", "--virtual-time", "--json", "--yes", "upgrade", "3", Firmware()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["outcome"], "success");
    EXPECT_TRUE(j["error"].is_null());
    EXPECT_EQ(j["rangeStart"], 0);
    EXPECT_EQ(j["rangeEnd"], 0x1234) << "the file's range, as hex-check gives it";
    EXPECT_GT(j["elapsedSeconds"].get<double>(), 30.0)
        << "two 15-second restarts, on the virtual clock";
    EXPECT_TRUE(Has(r.err, "Upgrade firmware success"));

    const std::string bad = TempFile("cli-bad.hex", ":0201000060613D\r\n");
    r = RunCli({"--simulate", "--virtual-time", "--json", "--yes", "upgrade", "3", bad});
    EXPECT_EQ(r.exitCode, 1);
    const auto failed = nlohmann::json::parse(r.out);
    EXPECT_EQ(failed["outcome"], "failed");
    EXPECT_EQ(failed["error"],
              "Checksum failed\nAt address 0x100, the checksum should be 0x3C (0x3D)");
}

TEST(CliUpgrade, DeviceFailureExitsWithOne) {
    const std::string bench = TempFile("cli-flaky.json", R"({"devices": [
        {"kind": "usb-touch", "index": 0, "bootloaderNeverComes": true}]})");
    CliResult r =
        RunCli({"--simulate=" + bench, "--virtual-time", "--yes", "upgrade", "1", Firmware()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.out, "No Bootloader device\n"));
    EXPECT_TRUE(Has(r.err, "Upgrade Firmware: No Bootloader device\n"))
        << "error boxes go to stderr";
}

// An image past the flash the controller reported is refused with its range and the
// flash size, as the run's error and the record's failure.
TEST(CliUpgrade, AnImagePastTheControllersFlashFailsAndIsRecordedSo) {
    const std::string db = TestFolder() + "/history.db";
    const std::string past = TempFile("cli-past.hex", HexText(0x10000, Pattern(0x100)));
    const char* text =
        "The image (0x10000 to 0x10100) does not fit the controller's flash of 32 KBytes";
    CliResult r = RunCli(
        {"--simulate", "--virtual-time", "--json", "--yes", "--history", db, "upgrade", "2", past});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["outcome"], "failed");
    EXPECT_EQ(j["error"], text);
    EXPECT_TRUE(Has(r.err, std::string("Upgrade Firmware: ") + text + "\n")) << r.err;
#ifndef _WIN32  // the Windows build keeps no history
    r = RunCli({"--json", "--history", db, "history"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto rows = nlohmann::json::parse(r.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["failure"], text);
#endif
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;  // after --simulate --virtual-time; "{file}": a HEX file
    const char* message;

    friend void PrintTo(const RefusalCase& row, std::ostream* os) { *os << row.name; }
};

const RefusalCase REFUSALS[] = {
    {"DeviceZero", {"--yes", "upgrade", "0", "{file}"}, "there is no device 0: the search found 3"},
    {"DevicePastTheList", {"--yes", "upgrade", "4", "{file}"}, "there is no device 4"},
    {"CalibrateTheBridge",
     {"--yes", "calibrate", "1"},
     "device 1 is a Bridge Device: only touch devices"},
    {"UpgradeUnconfirmed", {"upgrade", "2", "{file}"}, "needs a confirmation"},
    {"CalibrateUnconfirmed", {"calibrate", "2"}, "needs a confirmation"},
    {"DeviceNotANumber", {"--yes", "upgrade", "two", "{file}"}, "two"},
    {"NoHexFile", {"--yes", "upgrade", "2"}, "FILE.hex is required"},
    // An empty variable in a script selects nothing, never every unit.
    {"EmptyPort", {"--yes", "upgrade", "--port", "", "{file}"}, "--port needs a USB port"},
    {"EmptyPortOfTheStation",
     {"--yes", "station", "{file}", "--ports", ""},
     "--port needs a USB port"},
    {"EmptySerial", {"--yes", "calibrate", "--serial", ""}, "--serial needs a serial number"},
    // A list with an empty item, a port that is no USB port, a serial number no USB
    // device could have: each would select nothing, or flash what was not meant.
    {"PortListEndingInAComma",
     {"--yes", "upgrade", "--port", "1-1,", "{file}"},
#ifdef _WIN32
     "upgrade: --port needs a USB port as list shows it (a location path, on one line, without "
     "blanks), not an empty or malformed value"},
#else
     "upgrade: --port needs a USB port as list shows it (a bus and 1 to 7 port numbers, such "
     "as 1-4.2), not an empty or malformed value"},
#endif
    {"PortOfCommasOnly", {"--yes", "upgrade", "--port", ",", "{file}"}, "--port needs a USB port"},
    {"PortOfBlanks", {"--yes", "station", "{file}", "--port", " "}, "--port needs a USB port"},
#ifndef _WIN32  // a Windows port is the system's location path, of any depth
    {"PortOfMoreLevelsThanUsbHas",
     {"--yes", "station", "{file}", "--port", "1-1.2.3.4.5.6.7.8"},
     "--port needs a USB port"},
#endif
    {"SerialOf127Characters",
     {"--yes", "upgrade", "--serial", std::string(127, 'S'), "{file}"},
     "--serial needs a serial number as list shows it (1 to 126 characters of UTF-8, no control "
     "characters)"},
    {"SerialWithAC1Control",
     {"--yes", "station", "{file}", "--serial",
      "ZT\xC2\x9B"
      "1"},
     "--serial needs a serial number"},
    {"SerialListWithAnEmptyItem",
     {"--yes", "calibrate", "--serial", "ZT-1,,ZT-2"},
     "--serial needs a serial number"},
    {"UnitSerialOf127Characters",
     {"--yes", "upgrade", "2", "{file}", "--unit-serial", std::string(127, 'U')},
     "--unit-serial needs a serial number (1 to 126 characters"},
    {"EmptySince", {"history", "--since", ""}, "--since takes a date (2024-05-01)"},
    {"SerialOfNoUnit",
     {"--yes", "upgrade", "--serial", "ZT-NONE", "{file}"},
     "no device the command is for has the serial number ZT-NONE"},
};

struct CliRefusal : ::testing::TestWithParam<RefusalCase> {};

TEST_P(CliRefusal, ExitsWithTwoBeforeTouchingAnything) {
    const RefusalCase& c = GetParam();
    std::vector<std::string> args = {"--simulate", "--virtual-time"};
    const std::vector<std::string> rest = WithFile(c.args, Firmware());
    args.insert(args.end(), rest.begin(), rest.end());
    CliResult r = RunCli(args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_FALSE(Has(r.out, "Check Hex file"));
}

INSTANTIATE_TEST_SUITE_P(, CliRefusal, ::testing::ValuesIn(REFUSALS), RowName());

TEST(CliProcedures, RefusalInJsonSaysSo) {
    CliResult r = RunCli({"--simulate", "--virtual-time", "--json", "calibrate", "2"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(nlohmann::json::parse(r.out)["outcome"], "refused");
}

TEST(CliCalibrate, TouchedPanelFailsWithItsText) {
    const std::string bench = TempFile("cli-touched.json", R"({"devices": [
        {"kind": "usb-touch", "controller": {"channelFFBytes": 3}}]})");
    CliResult r =
        RunCli({"--simulate=" + bench, "--virtual-time", "--json", "-y", "calibrate", "1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(nlohmann::json::parse(r.out)["error"], "Calibrate touch device failed");
}

TEST(CliHexCheck, PrintsTheRangeAndWritesItsBytes) {
    const std::string bin = TempFile("cli.bin", "old contents");
    CliResult r =
        RunCli({"hex-check", TempFile("cli-100.hex", HexText(0x100, Pattern(40))), "--bin", bin});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "Check Hex file...\nCheck Hex file completed\nParse Hex file...\n"
              "Parse Hex file completed\nRange 0x100 to 0x128\n"
              "SHA-256 5faa4eec3611556812c2d74b437c8c49add3f910f10063d801441f7d75cd5e3b\n");
    std::ifstream in(bin, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const auto pattern = Pattern(40);
    EXPECT_EQ(bytes, std::string(pattern.begin(), pattern.end()));

    // A file without data fails the check, and the output file keeps what it held.
    r = RunCli({"hex-check", TempFile("cli-eof.hex", ":00000001FF\n"), "--bin", bin});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "Check HEX File: The Hex file holds no data\n")) << r.err;
    EXPECT_FALSE(Has(r.out, "Range")) << r.out;
    std::ifstream kept(bin, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}),
              std::string(pattern.begin(), pattern.end()));

    r = RunCli({"--json", "hex-check", "/nonexistent.hex"});
    EXPECT_EQ(r.exitCode, 1);
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["outcome"], "failed");
    EXPECT_EQ(j["error"], "Open Hex file failed:\n/nonexistent.hex");
}

TEST(CliTrace, BootloaderReportsAreTracedWithTheirReportIdZero) {
    CliResult r =
        RunCli({"--simulate", "--virtual-time", "--trace", "-y", "upgrade", "3", Firmware()});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Has(r.err, "\n> sim/usb-touch-0 03 5A B0 "));
    EXPECT_TRUE(Has(r.err, "\n> sim/usb-boot-0 00 5A 42 4C 44 "));
}

// A profile of another vendor ID and other keys reaches the simulated bench as well as
// the tool: the USB controller is found by that ID, restarts on that entry key, and
// its bootloader takes the image after that signature and returns on that key. A key
// the bench did not follow would leave the controller where it was, or with the flash
// it had (the version it reports is then its own, not the image's).
TEST(CliUpgrade, TheBenchAnswersToTheProfilesIdAndKeys) {
    const std::string profile = TempFile("cli-keys.json", R"({"vendorId": "0x1234",
        "bootloaderEntryKey": [1, 2], "bootloaderSignature": [9, 8, 7, 6],
        "applicationReturnKey": [5, 4, 3, 2]})");
    CliResult r = RunCli({"--simulate", "--virtual-time", "--trace", "--yes", "--profile", profile,
                          "upgrade", "3", Firmware()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "\n> sim/usb-touch-0 03 01 02 "));
    EXPECT_TRUE(Has(r.err, "\n> sim/usb-boot-0 00 09 08 07 06 "));
    EXPECT_TRUE(Has(r.err, "\n> sim/usb-boot-0 00 05 04 03 02 "));
    // The image's bytes at 0xFFC, as the pattern has them (i % 251).
    EXPECT_TRUE(Has(r.out, "back in application mode with firmware version 76.77.78.79")) << r.out;
}

// Ctrl+C comes as a signal here; on Windows it is a console control event, which a test
// cannot send to a process that has no console of its own.
#ifndef _WIN32
// Ctrl+C, a termination and a dropped terminal or SSH session all stop the upgrade by
// its own path; a second Ctrl+C does not kill it mid-report.
struct InterruptCase {
    const char* name;
    int signal;
    int times;
};

const InterruptCase INTERRUPTS[] = {
    {"CtrlCTwice", SIGINT, 2},
    {"Terminate", SIGTERM, 1},
    {"HangUp", SIGHUP, 1},
};

struct CliInterrupt : ::testing::TestWithParam<InterruptCase> {};

TEST_P(CliInterrupt, StopsTheUpgradeByItsOwnPath) {
    const InterruptCase& c = GetParam();
    // On the real clock, so the data phase lasts long enough to be interrupted.
    RunningCli cli({"--simulate", "-y", "upgrade", "2", Firmware()});
    ASSERT_TRUE(cli.Started());
    std::string output;
    std::string line;
    while (cli.ReadLine(line)) {
        output += line;
        if (line == "Start to upgrade firmware...\n") break;
    }
    ASSERT_TRUE(Has(output, "Start to upgrade firmware..."));
    for (int i = 0; i < c.times; ++i)
        cli.Signal(c.signal);
    const std::optional<int> exitCode = cli.Finish(output);
    ASSERT_TRUE(exitCode.has_value()) << "ended by a signal";
    EXPECT_EQ(*exitCode, 1);
    EXPECT_TRUE(Has(output, "Start to upgrade firmware...\nCancel firmware upgrade\n")) << output;
    EXPECT_FALSE(Has(output, "Upgrade firmware success"));
}

INSTANTIATE_TEST_SUITE_P(, CliInterrupt, ::testing::ValuesIn(INTERRUPTS), RowName());
#endif

}  // namespace
}  // namespace zelmor::test
