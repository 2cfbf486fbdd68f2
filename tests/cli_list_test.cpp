// The command-line tool's list command, run as a user runs it.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/rows.h"
#include "support/run_cli.h"

namespace zelmor::test {
namespace {

// Runs the tool through RunCli and compares its exit status, standard output and standard error
// with what a user should see. The listing tests search the simulated bench, either the default
// one or a JSON bench written with TempFile, and expect the result on standard output and the
// progress and trace lines on standard error. Usage errors are rows of a table run by one
// parameterized test, which fills the placeholder "{file}" with the path of a file or FIFO made
// for that row. A failed run is told by status 2 and a message, so each row needs both to match.
const char* const DEFAULT_LISTING =
    "Found 3 ZELMOR Touch Device\n"
    "\t1. Bridge Device\n"
    "\t\tUSB VID: 0x2D1F\n"
    "\t\tUSB PID: 0x0003\n"
    "\t\tProtocol Version: 1.0.2.0\n"
    "\t\tPort: 1-1\n"
    "\t2. I2C Touch Device\n"
    "\t\tX Channel: 30\n"
    "\t\tY Channel: 18\n"
    "\t\tX Resolution: 1024\n"
    "\t\tY Resolution: 600\n"
    "\t\tFirmware Version: 1.0.0.4\n"
    "\t\tProtocol Version: 2.1\n"
    "\t\tPort: 1-1\n"
    "\t3. USB Touch Device\n"
    "\t\tUSB VID: 0x2D1F\n"
    "\t\tUSB PID: 0x0001\n"
    "\t\tX Channel: 48\n"
    "\t\tY Channel: 27\n"
    "\t\tX Resolution: 1920\n"
    "\t\tY Resolution: 1080\n"
    "\t\tFirmware Version: 2.0.1.7\n"
    "\t\tProtocol Version: 1.0.2.0\n"
    "\t\tPort: 1-2\n"
    "\t\tSerial Number: ZTP20417\n"
    "\n";

// The event log's listing, and where each device sits with its serial number.
TEST(CliList, ListsTheDefaultBenchAsTheEventLogShowsIt) {
    // Both streams are compared whole: a changed count, order, tab or closing blank line fails,
    // and so does a progress line that slips into the listing.
    CliResult r = RunCli({"--simulate", "--virtual-time", "list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, DEFAULT_LISTING);
    EXPECT_EQ(r.err, "Search touch device...\nSearch touch device completed\n");
}

TEST(CliList, JsonHasTheFieldsOfEachKind) {
    CliResult r = RunCli({"--simulate", "--virtual-time", "--json", "list"});
    // Fatal on purpose: parsing the output of a failed run would throw and hide the message on
    // standard error.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto devices = nlohmann::json::parse(r.out);
    // Guards the indexing below, since reading past the end of a const JSON array is undefined.
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]["kind"], "Bridge Device");
    // A JSON number, not the text "0x2D1F" of the plain listing: a reader of the JSON gets 11551.
    EXPECT_EQ(devices[0]["vendorId"], 0x2D1F);
    EXPECT_EQ(devices[0]["protocolVersion"], "1.0.2.0");
    // A field that a kind does not have is left out altogether, unlike a serial number that is not
    // known, which is present and null (see the last two checks).
    EXPECT_FALSE(devices[0].contains("xChannels"));
    // The array counts from 0 and the device number from 1, so element 1 is device 2 of the
    // listing.
    EXPECT_EQ(devices[1]["number"], 2);
    EXPECT_EQ(devices[1]["protocolVersion"], "2.1");
    EXPECT_EQ(devices[1]["xResolution"], 1024);
    EXPECT_EQ(devices[2]["firmwareVersion"], "2.0.1.7");
    // The unit's serial number; a controller behind the bridge has none of its own.
    EXPECT_EQ(devices[2]["serial"], "ZTP20417");
    EXPECT_EQ(devices[2]["port"], "1-2");
    EXPECT_TRUE(devices[1]["serial"].is_null());
    EXPECT_TRUE(devices[0]["serial"].is_null());
}

TEST(CliList, TraceShowsEveryReportWholeInHex) {
    CliResult r = RunCli({"--simulate", "--virtual-time", "--trace", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The direction, the path and then exactly 64 bytes, each a blank and two uppercase hex
    // digits. A shortened report, or one wrapped onto a second line, does not match.
    const std::regex report(R"(^[<>] sim/\S+( [0-9A-F]{2}){64}$)");
    // A device's first open names the port it sits on.
    const std::regex port(R"(^= sim/\S+ port 1-[0-9]$)");
    std::istringstream lines(r.err);
    std::string line;
    int reports = 0;
    // The opening line is taken off first, as it fits neither pattern in the loop.
    std::getline(lines, line);
    EXPECT_EQ(line, "Search touch device...");
    // The loop ends at the completion line or at the end of the text, so lines after the search
    // are not held to the patterns.
    while (std::getline(lines, line) && line != "Search touch device completed") {
        if (line.rfind("= ", 0) == 0) {
            EXPECT_TRUE(std::regex_match(line, port)) << line;
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, report)) << line;
        ++reports;
    }
    // Keeps the test from passing on a trace with hardly any reports, where the loop would have
    // had nothing to refuse.
    EXPECT_GT(reports, 20);
    // Compares positions: the first such report has to start right after the opening line (23
    // characters) and the port line (24), at offset 47. A report sent earlier moves it, and a
    // missing one gives npos.
    EXPECT_EQ(r.err.find("> sim/bridge-0 03 F1 01 "),
              std::string("Search touch device...\n= sim/bridge-0 port 1-1\n").size());
}

// The only device on this bench opens but does not answer. That is no failure of the command: it
// exits with 0 and lists no device.
TEST(CliList, TimedOutReadIsTraced) {
    const std::string bench = TempFile("silent.json", R"({"devices": [
        {"kind": "usb-touch", "index": 0, "path": "sim/silent", "faults": {"noAnswer": true}}]})");
    CliResult r = RunCli({"--simulate=" + bench, "--virtual-time", "--trace", "list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The newlines on both sides make this match a whole trace line, not a part of a longer one.
    EXPECT_NE(r.err.find("\n< sim/silent timeout\n"), std::string::npos);
    EXPECT_EQ(r.out, "Found 0 ZELMOR Touch Device\n\n");
}

TEST(CliList, BenchAndProfileFilesShapeWhatIsFound) {
    // The two entries differ in one thing that matters here: the first gives no vendor ID and the
    // second gives its own.
    const std::string bench = TempFile("bench.json", R"({"devices": [
        {"kind": "hid", "index": 3, "path": "sim/boot", "productId": 1,
         "usagePage": "0xFFA0", "usage": 1, "inputLength": 65, "outputLength": 65},
        {"kind": "hid", "index": 4, "path": "sim/other", "vendorId": "0x2D1F", "productId": 1,
         "usagePage": "0xFFA0", "usage": 1, "inputLength": 65, "outputLength": 65}]})");
    // Without a profile both entries count, the first through the built-in vendor ID and the
    // second through the same ID written out.
    CliResult r = RunCli({"--simulate=" + bench, "--virtual-time", "list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Found 2 ZELMOR Touch Device\n"), std::string::npos);

    // Another vendor ID: the bench's devices without their own vendor take it, the
    // one with the built-in vendor ID is no longer the vendor's.
    const std::string profile = TempFile("profile.json", R"({"vendorId": "0x1234"})");
    r = RunCli({"--simulate=" + bench, "--virtual-time", "--profile", profile, "list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The count and the first entry are matched as one text, which shows that the device left is
    // the one that took 0x1234 and not the one that names 0x2D1F.
    EXPECT_NE(r.out.find(
                  "Found 1 ZELMOR Touch Device\n\t1. USB Bootloader Device\n\t\tUSB VID: 0x1234\n"),
              std::string::npos)
        << r.out;
}

// One command line that must end with exit status 2. A row sets either `file` or `fifo`, or
// neither when no argument holds the placeholder; with both, the FIFO's path would replace the
// file's.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // "{file}": a file holding `file`
    const char* file;
    const char* message;  // part of what standard error says; "{file}": the file's path
    bool fifo = false;    // "{file}" is a FIFO instead, which no one writes

    // Found by the test framework through the argument's type, so a failing row is shown by its
    // name instead of its bytes.
    friend void PrintTo(const UsageCase& row, std::ostream* os) { *os << row.name; }
};

const UsageCase USAGE_ERRORS[] = {
    {"NoCommand", {}, nullptr, "a command is required"},
    {"UnknownCommand", {"frobnicate"}, nullptr, "not expected: frobnicate"},
    {"ExtraArgument", {"--simulate", "list", "extra"}, nullptr, "list: The following argument"},
    // Devices named by an option leave the one positional argument to the file.
    {"UpgradeOfAllWithoutFile",
     {"--simulate", "upgrade", "--all"},
     nullptr,
     "upgrade: FILE.hex is required"},
    {"UnknownWait", {"--wait=soon", "list"}, nullptr, "--wait: soon not in {fixed,device}"},
    {"StopAfterNone",
     {"station", "fw.hex", "--stop-after", "0"},
     nullptr,
     "--stop-after: Value 0 not in range 1 to 2147483647"},
    {"VirtualTimeWithoutSimulate",
     {"--virtual-time", "list"},
     nullptr,
     "--virtual-time needs --simulate"},
    {"UnreadableBench",
     {"--simulate=/nonexistent/bench.json", "list"},
     nullptr,
     "cannot read bench /nonexistent/bench.json: "},  // and the system's reason
#ifndef _WIN32
    // Opened to be read, a FIFO would wait for a writer: it is refused at once.
    {"BenchIsAFifo",
     {"--simulate={file}", "--virtual-time", "list"},
     nullptr,
     "cannot read bench {file}: it is a FIFO",
     true},
    {"ProfileIsAFifo",
     {"--simulate", "--virtual-time", "--profile", "{file}", "list"},
     nullptr,
     "cannot read profile {file}: it is a FIFO",
     true},
#endif
    // Bench and profile errors name the file and the field.
    {"UnknownDeviceKind",
     {"--simulate={file}", "list"},
     R"({"devices": [{"kind": "toaster"}]})",
     ".json: /devices/0/kind: \"toaster\" is not a device kind"},
    {"FieldGivenTwice",
     {"--simulate={file}", "list"},
     R"({"devices": [{"kind": "hid", "kind": "bridge"}]})",
     ".json: /devices/0/kind: given more than once"},
    {"MisspeltFault",
     {"--simulate={file}", "--json", "list"},
     R"({"devices": [{"kind": "bridge", "faults": {"noAnswr": true}}]})",
     ".json: /devices/0/faults/noAnswr: unknown field"},
    {"VendorIdOutOfRange",
     {"--simulate", "--profile", "{file}", "list"},
     R"({"vendorId": 70000})",
     ".json: /vendorId: 70000 is not a number from 1 to 65534"},
    {"VendorIdNotANumber",
     {"--simulate", "--virtual-time", "--yes", "--profile", "{file}", "calibrate", "1"},
     R"({"vendorId": "0x"})",
     ".json: /vendorId: \"0x\" is not a number from 1 to 65534"},
    {"ProfileOfHexCheck",
     {"--profile", "{file}", "hex-check", "none.hex"},
     R"({"vendorId": 70000})",
     ".json: /vendorId: 70000 is not a number from 1 to 65534"},
};

struct CliUsageError : ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsageError, ExitsWithTwo) {
    const UsageCase& c = GetParam();
    std::string path;
    // The row's name goes into the file name, so rows do not share a file. Rows without contents
    // leave the path empty.
    if (c.file) path = TempFile(std::string(c.name) + ".json", c.file);
#ifndef _WIN32
    if (c.fifo) {
        // The FIFO gets a name beside the file TempFile made, because mkfifo fails on a path that
        // already exists.
        path = TempFile(std::string(c.name) + ".json", "") + ".fifo";
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
#endif
    const std::vector<std::string> args = WithFile(c.args, path);
    CliResult r = RunCli(args);
    EXPECT_EQ(r.exitCode, 2);
    // The error names the program, and then what is wrong.
    EXPECT_EQ(r.err.rfind("zelmor-tptool-cli: ", 0), 0u) << r.err;
    // The expected message goes through the same replacement as the arguments, as a list of one,
    // so "cannot read bench {file}: it is a FIFO" is compared with the real path in it.
    EXPECT_NE(r.err.find(WithFile({c.message}, path).front()), std::string::npos) << r.err;
    // The JSON library starts its exception texts with this prefix; the user should get the tool's
    // own wording instead.
    EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
    // Only the row without arguments may print something on standard output; the others must leave
    // it empty.
    EXPECT_TRUE(r.out.empty() || c.args.empty()) << r.out;
}

// The prefix is empty and the last argument names the cases, so the names in the table have to be
// unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(, CliUsageError, ::testing::ValuesIn(USAGE_ERRORS), RowName());

// The version the desktop program's About box shows.
TEST(CliList, VersionIsTheProgramsVersion) {
    CliResult r = RunCli({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string("zelmor-tptool-cli ") + ZELMOR_VERSION_TEXT + "\n");
}

// The usage lines say what each command requires: upgrade its file and one way of naming
// the devices.
TEST(CliList, UsageSaysWhatACommandRequires) {
    const std::pair<const char*, const char*> usages[] = {
        {"upgrade",
         "Usage: zelmor-tptool-cli upgrade [OPTIONS] N|N,M,...|--all|--port PORT,...|--serial "
         "SERIAL,... FILE.hex\n"},
        {"calibrate",
         "Usage: zelmor-tptool-cli calibrate [OPTIONS] N|N,M,...|--all|--port PORT,...|--serial "
         "SERIAL,...\n"},
        {"hex-check", "Usage: zelmor-tptool-cli hex-check [OPTIONS] FILE.hex\n"},
    };
    for (const auto& [command, usage] : usages) {
        CliResult r = RunCli({command, "--help"});
        EXPECT_EQ(r.exitCode, 0);
        // Help goes on after the usage line, hence a search and not a comparison. The newline that
        // ends each expected text matters: a file argument added to calibrate after "SERIAL,..."
        // would fail here.
        EXPECT_NE(r.out.find(usage), std::string::npos) << r.out;
    }
}

TEST(CliList, HelpListsTheCommandsAndOptions) {
    CliResult r = RunCli({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* word :
         {"list", "--simulate", "--virtual-time", "--trace", "--profile", "--json"}) {
        // Only the presence of each word is checked, so the help's wording and order can change
        // without touching this test.
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace zelmor::test
