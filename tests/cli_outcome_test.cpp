// What the command-line tool reports is true: an upgrade checked afterwards (exit 0
// verified, 3 written but not back), output that could not be written (exit 1), no
// signal that ends a flash midway, and --bin that never destroys a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/file_output.h"
#include "support/hex_files.h"
#include "support/rows.h"
#include "support/run_cli.h"
#include "support/text.h"

namespace zelmor::test {
namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

const std::string& Firmware() {
    static const std::string path = TempFile("outcome.hex", HexText(0, Pattern(0x800)));
    return path;
}

TEST(CliVerify, AnUpgradeIsCheckedByANewSearch) {
    CliResult r =
        RunCli({"--simulate", "--virtual-time", "--json", "-y", "upgrade", "3", Firmware()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["verified"], true);
    EXPECT_TRUE(j["firmwareVersion"].is_string());
    EXPECT_TRUE(Has(r.err, "Upgrade verified: device 3 is back in application mode")) << r.err;
}

// A written image whose controller is not back ends the same way however the unit was
// run: one device, a list, --all and the station name it "not-verified", end with exit
// status 3, and keep why (the check's line without its "Upgrade not verified: ") where a
// failure keeps its text: the unit's JSON "error", the station's end line and the
// record, in every form the history gives it.
TEST(CliVerify, AControllerThatIsNotBackIsNotVerifiedEveryWayItIsRun) {
    // The bootloader refuses the return key (whose transfer the upgrade does not look
    // at), so the controller stays in its bootloader.
    const std::string bench = TempFile("stays.json", R"({"devices": [
        {"kind": "usb-touch", "index": 0, "path": "sim/usb", "bootloaderIndex": 1,
         "bootloaderPath": "sim/boot",
         "bootloader": {"faults": {"failPrefix": [0, 90, 82, 85, 78]}}}]})");
    const std::string why = "the controller did not come back in application mode";
    const struct {
        const char* name;
        std::vector<std::string> command;
    } rows[] = {
        {"one device", {"upgrade", "1", Firmware()}},
        {"a list", {"upgrade", "1,1", Firmware()}},
        {"every device", {"upgrade", "--all", Firmware()}},
        {"the station", {"station", Firmware(), "--stop-after", "1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string history = TestFolder() + "/history.db";
        std::vector<std::string> args = {"--simulate=" + bench, "--virtual-time", "--json", "-y",
                                         "--history",           history};
        args.insert(args.end(), row.command.begin(), row.command.end());
        CliResult r = RunCli(args);
        EXPECT_EQ(r.exitCode, 3) << r.err;
        const auto j = nlohmann::json::parse(r.out);
        const auto& unit = j.contains("devices") ? j["devices"][0]
                           : j.contains("units") ? j["units"][0]
                                                 : j;
        EXPECT_EQ(j["outcome"], "not-verified");
        EXPECT_EQ(unit["outcome"], "not-verified");
        EXPECT_EQ(unit["verified"], false);
        EXPECT_TRUE(unit["firmwareVersion"].is_null());
        EXPECT_EQ(unit["error"], why);
        EXPECT_TRUE(Has(r.err, "Upgrade not verified: " + why)) << r.err;
        if (row.command[0] == "station") {
            EXPECT_TRUE(Has(r.err, "not-verified, firmware")) << r.err;
            EXPECT_TRUE(Has(r.err, " s (" + why + ")")) << r.err;
        }

        CliResult listed = RunCli({"--json", "--history", history, "history"});
        ASSERT_EQ(listed.exitCode, 0) << listed.err;
        const auto records = nlohmann::json::parse(listed.out);
        ASSERT_FALSE(records.empty());
        for (const auto& record : records) {
            EXPECT_EQ(record["outcome"], "not-verified");
            EXPECT_EQ(record["failure"], why);
        }
        // The table and CSV.
        for (const bool csv : {false, true}) {
            std::vector<std::string> read = {"--history", history, "history"};
            if (csv) read.push_back("--csv");
            CliResult text = RunCli(read);
            EXPECT_TRUE(Has(text.out, why)) << text.out;
        }
    }
    // The summary of several units says it under the unit's row.
    CliResult summary = RunCli({"--simulate=" + bench, "--virtual-time", "-y", "--no-history",
                                "upgrade", "1,1", Firmware()});
    EXPECT_EQ(summary.exitCode, 3);
    EXPECT_TRUE(Has(summary.out, "\n        " + why + "\n")) << summary.out;
}

// The flashed unit is taken off during the wait after the return key and another is
// plugged into its port: its serial number tells it from the flashed one; without
// serial numbers the check can only say that it went by the port.
TEST(CliVerify, AnotherUnitOnThePortAfterTheRestartIsToldBySerialNumber) {
    const struct {
        const char* name;
        const char* serials[2];
        int exitCode;
        const char* line;
    } rows[] = {
        {"serial numbers",
         {R"(, "serial": "ZT-A")", R"(, "serial": "ZT-B")"},
         3,
         "Upgrade not verified: another unit is on port 1-1"},
        {"none", {"", ""}, 0, "Upgrade verified by port only: device 1 is back"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bench = TempFile("swapped.json", std::string(R"({"devices": [
            {"kind": "usb-touch", "path": "sim/usb-a", "port": "1-1",
             "unplugAfterUpgradeMs": 0)") + row.serials[0] + R"(}],
          "arrivals": [{"at": 28000, "device": {"kind": "usb-touch", "path": "sim/usb-b",
                        "port": "1-1")" + row.serials[1] + "}}]}");
        CliResult r = RunCli({"--simulate=" + bench, "--virtual-time", "-y", "--no-history",
                              "upgrade", "1", Firmware()});
        EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, row.line)) << r.out;
    }
}

// Neither unit's port is known: the chosen one (A1) never shows its bootloader and the
// other sits in its bootloader from before, without a serial number. Whether the unit
// runs alone or beside others, nothing is written and the upgrade ends without a
// bootloader.
TEST(CliVerify, WithoutPortsAnotherUnitsBootloaderIsNeverWritten) {
    const std::string bench = TempFile("portless.json", R"({"devices": [
        {"kind": "usb-touch", "index": 0, "path": "sim/usb-a", "port": "", "serial": "A1",
         "bootloaderNeverComes": true, "bootloaderIndex": 1, "bootloaderPath": "sim/boot-a"},
        {"kind": "usb-touch", "index": 2, "path": "sim/usb-b", "port": "",
         "startInBootloader": true, "bootloaderIndex": 3, "bootloaderPath": "sim/boot-b"}]})");
    for (const std::vector<std::string>& chosen :
         {std::vector<std::string>{"1"}, std::vector<std::string>{"--serial", "A1"}}) {
        SCOPED_TRACE(chosen.back());
        std::vector<std::string> args = {
            "--simulate=" + bench, "--virtual-time", "--trace", "--json", "-y",
            "--no-history",        "upgrade"};
        args.insert(args.end(), chosen.begin(), chosen.end());
        args.push_back(Firmware());
        const CliResult r = RunCli(args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const auto j = nlohmann::json::parse(r.out);
        const auto& unit = j.contains("devices") ? j["devices"][0] : j;
        EXPECT_EQ(unit["outcome"], "failed") << j.dump(2);
        EXPECT_EQ(unit["error"], "No Bootloader device") << j.dump(2);
        EXPECT_FALSE(Has(r.err, "> sim/boot-b")) << "nothing is sent to the other bootloader";
    }
}

// A port-less unit with a serial number that leaves during its restart, replaced by
// one that reports none, is not taken for it.
TEST(CliVerify, APortlessUnitReplacedByOneWithoutASerialIsNotVerified) {
    const std::string bench = TempFile("portless-swap.json", R"({"devices": [
        {"kind": "usb-touch", "path": "sim/usb-a", "port": "", "serial": "A1",
         "unplugAfterUpgradeMs": 0}],
      "arrivals": [{"at": 28000, "device": {"kind": "usb-touch", "path": "sim/usb-b",
                    "port": ""}}]})");
    const CliResult r = RunCli({"--simulate=" + bench, "--virtual-time", "--json", "-y",
                                "--no-history", "upgrade", "1", Firmware()});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(Has(r.err, "Upgrade not verified: the controller did not come back")) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["verified"], false);
}

// Without a manifest the check says whether the version changed: the line ends
// ", unchanged" and the JSON has "firmwareChanged".
TEST(CliVerify, AVersionThatDidNotChangeIsSaid) {
    const struct {
        const char* name;
        std::string firmware;
        const char* line;
        bool changed;
    } rows[] = {
        // The image does not reach where the version is kept: the unit keeps its own.
        {"unchanged", Firmware(),
         "Upgrade verified: device 3 is back in application mode with firmware version "
         "2.0.1.7, unchanged\n",
         false},
        {"changed",
         TempFile("v5.hex",
                  HexText(0,
                          [] {
                              std::vector<uint8_t> image = Pattern(0x1000);
                              const uint8_t version[] = {1, 0, 0, 5};  // where controllers read it
                              std::copy(std::begin(version), std::end(version),
                                        image.begin() + 0xFFC);
                              return image;
                          }())),
         "Upgrade verified: device 3 is back in application mode with firmware version "
         "1.0.0.5\n",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CliResult r = RunCli({"--simulate", "--virtual-time", "--json", "-y", "--no-history",
                                    "upgrade", "3", row.firmware});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Has(r.err, row.line)) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["firmwareChanged"], row.changed);
    }
}

TEST(CliVerify, AFailureComesWithTheReasonOfTheDeviceCall) {
    // The fourth data block cannot be sent.
    const std::string bench = TempFile("broken.json", R"({"devices": [
        {"kind": "bridge", "index": 0, "path": "sim/bridge", "controller": {"mode": "Z"},
         "faults": {"failPrefix": [3, 163, 33], "failPrefixSkip": 3}}]})");
    CliResult r = RunCli(
        {"--simulate=" + bench, "--virtual-time", "--json", "-y", "upgrade", "2", Firmware()});
    EXPECT_EQ(r.exitCode, 1);
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["error"], "Upgrade firmware failed");
    EXPECT_EQ(j["reason"], "SetOutputReport: Broken pipe");
    EXPECT_EQ(j["verified"], false);
}

// The whole image went through the bridge, but the controller does not return to its
// application: written and not back, as for a USB controller that the check does not
// find. The box stays an error; the outcome, the exit status and the record say so.
TEST(CliVerify, ABridgeControllerThatDoesNotReturnAfterItsImageIsNotVerified) {
    // Every report that asks the controller back into its application fails to go out.
    const std::string bench = TempFile("unreturned.json", R"({"devices": [
        {"kind": "bridge", "index": 0, "path": "sim/bridge", "controller": {"mode": "Z"},
         "faults": {"failPrefix": [3, 163, 1, 0, 193]}}]})");
    const std::string history = TestFolder() + "/history.db";
    CliResult r = RunCli({"--simulate=" + bench, "--virtual-time", "--json", "-y", "--history",
                          history, "upgrade", "2", Firmware()});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(Has(r.err, "Upgrade firmware (Complete 100%)")) << r.err;
    EXPECT_TRUE(Has(r.err, "Upgrade Firmware: Change Application mode failed")) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["outcome"], "not-verified");
    EXPECT_EQ(j["verified"], false);
    EXPECT_EQ(j["error"], "Change Application mode failed");

    CliResult listed = RunCli({"--json", "--history", history, "history"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const auto records = nlohmann::json::parse(listed.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["outcome"], "not-verified");
    EXPECT_EQ(records[0]["failure"], "Change Application mode failed");
}

// A search that could not enumerate the HID devices found nothing, which is not "no
// device": every command that searches fails with status 1 and says so on standard
// error; `list --json` gives an empty array, the others their failure's object.
TEST(CliSearch, ThatCannotEnumerateIsAFailure) {
    const std::string bench = TempFile("unenumerable.json", R"({"enumerationFails": true,
        "devices": [{"kind": "usb-touch", "index": 0, "path": "sim/usb"}]})");
    const std::string failed = "the search failed: the HID devices could not be enumerated";
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* json;  // the whole of standard output with --json
    } rows[] = {
        {"list", {"list"}, "[]\n"},
        {"upgrade", {"upgrade", "1", Firmware()}, nullptr},
        {"calibrate", {"calibrate", "1"}, nullptr},
    };
    for (const auto& row : rows) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (json ? " --json" : ""));
            std::vector<std::string> args = {"--simulate=" + bench, "--virtual-time", "-y",
                                             "--no-history"};
            if (json) args.push_back("--json");
            args.insert(args.end(), row.args.begin(), row.args.end());
            const CliResult r = RunCli(args);
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_TRUE(Has(r.err, "Get device information failed")) << r.err;
            // With --json a refusal's object holds the error instead.
            if (!json || row.json) {
                EXPECT_TRUE(Has(r.err, "zelmor-tptool-cli: " + failed)) << r.err;
            }
            EXPECT_FALSE(Has(r.out, "Found")) << r.out;
            EXPECT_FALSE(Has(r.err, "there is no device")) << r.err;
            if (!json) {
                EXPECT_EQ(r.out, "");
            } else if (row.json) {
                EXPECT_EQ(r.out, row.json);
            } else {
                const auto j = nlohmann::json::parse(r.out);
                EXPECT_EQ(j["outcome"], "failed");
                EXPECT_EQ(j["error"], failed);
            }
        }
    }
}

// The check after an upgrade sees nothing when its search cannot enumerate: that says
// nothing of the controller, and the check says so instead of "did not come back".
TEST(CliSearch, ACheckWhoseSearchCannotEnumerateSaysSo) {
    const std::string bench = TempFile("unenumerable-later.json", R"({"enumerationFailsAt": 1000,
        "devices": [{"kind": "bridge", "index": 0, "path": "sim/bridge"}]})");
    const CliResult r = RunCli({"--simulate=" + bench, "--virtual-time", "-y", "--no-history",
                                "--json", "upgrade", "2", Firmware()});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["outcome"], "not-verified");
    EXPECT_EQ(j["error"], "the search after the upgrade could not enumerate the HID devices");
}

struct LostOutputRow {
    const char* name;
    std::vector<std::string> args;
};

class CliLostOutput : public ::testing::TestWithParam<LostOutputRow> {};

TEST_P(CliLostOutput, IsAFailure) {
    CliResult r = RunCliWithOutput(GetParam().args, "/dev/full");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "standard output could not be written")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CliLostOutput,
    ::testing::Values(LostOutputRow{"list", {"--simulate", "--virtual-time", "list"}},
                      LostOutputRow{"listJson", {"--simulate", "--virtual-time", "--json", "list"}},
                      LostOutputRow{
                          "upgrade",
                          {"--simulate", "--virtual-time", "-y", "upgrade", "2", Firmware()}},
                      LostOutputRow{"hexCheck", {"hex-check", Firmware()}},
                      LostOutputRow{"version", {"--version"}}, LostOutputRow{"help", {"--help"}},
                      LostOutputRow{"helpAll", {"--help-all"}}),
    RowName());

TEST(CliSignals, AReaderThatIsGoneDoesNotEndTheUpgrade) {
    // As in "| head -1" once head has ended: every write fails, the flash goes on.
    const std::string trace = TempFile("gone.err", "");
    const std::string history = TempFile("gone.db", "");
    RunningCli cli({"--simulate", "--virtual-time", "--trace", "--history", history, "-y",
                    "upgrade", "2", Firmware()},
                   trace, true);
    ASSERT_TRUE(cli.Started());
    std::string rest;
    const std::optional<int> exitCode = cli.Finish(rest);
    ASSERT_TRUE(exitCode.has_value()) << "ended by a signal";
    EXPECT_EQ(*exitCode, 1);
    const std::string err = Read(trace);
    // The controller was brought back into its application, and checked afterwards.
    EXPECT_TRUE(Has(err, "\n> sim/bridge-0 03 A3 01 00 C1 ")) << err;
    const CliResult listed = RunCli({"--json", "--history", history, "history"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const auto records = nlohmann::json::parse(listed.out);
    ASSERT_EQ(records.size(), 1u) << listed.out;
    EXPECT_EQ(records[0]["outcome"], "success");
    EXPECT_EQ(records[0]["verifiedBy"], "port") << "the check after found it back";
}

TEST(CliHexCheckOutput, NeverReplacesItsInput) {
    const std::string hex = TempFile("input.hex", HexText(0, Pattern(0x40)));
    const std::string before = Read(hex);
    const std::string link = hex + ".link";
    ASSERT_EQ(::link(hex.c_str(), link.c_str()), 0);
    for (const std::string& out : {hex, link}) {
        CliResult r = RunCli({"hex-check", hex, "--bin", out});
        EXPECT_EQ(r.exitCode, 1) << out;
        EXPECT_TRUE(Has(r.err, "refusing to write " + out + ": it is the input file")) << r.err;
        EXPECT_EQ(r.out, "") << "refused before the range is printed";
        EXPECT_EQ(Read(hex), before);
    }
}

// Replacing anything but a regular file would destroy it (as root, --bin /dev/null
// would put a file in the device's place): such an output is refused, named with what
// it is, and stays as it was.
struct OutputCase {
    const char* name;
    std::function<void(const std::string& out)> make;
    const char* message;  // after "refusing to write OUT: "; "{file}": OUT

    friend void PrintTo(const OutputCase& row, std::ostream* os) { *os << row.name; }
};

const OutputCase UNWRITABLE_OUTPUTS[] = {
    {"Fifo", [](const std::string& out) { ASSERT_EQ(mkfifo(out.c_str(), 0600), 0); },
     "it is a FIFO"},
    {"Socket",
     [](const std::string& out) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(out.size(), sizeof address.sun_path);
         out.copy(address.sun_path, out.size());
         EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         close(fd);
     },
     "it is a socket"},
    {"Folder", [](const std::string& out) { std::filesystem::create_directory(out); },
     "it is a folder"},
    {"LinkToADevice",
     [](const std::string& out) { std::filesystem::create_symlink("/dev/null", out); },
     "it leads to /dev/null, a character device"},
    {"LinkToNothing",
     [](const std::string& out) { std::filesystem::create_symlink(out + ".gone", out); },
     "it is a symbolic link to {file}.gone, which does not exist"},
};

struct CliUnwritableOutput : ::testing::TestWithParam<OutputCase> {};

TEST_P(CliUnwritableOutput, IsRefusedAndKept) {
    const OutputCase& c = GetParam();
    const std::string out = TempFile(std::string("out-") + c.name, "");
    std::filesystem::remove(out);
    c.make(out);
    const auto type = std::filesystem::symlink_status(out).type();
    CliResult r =
        RunCli({"hex-check", TempFile("out.hex", HexText(0, Pattern(0x40))), "--bin", out});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    const std::string message = WithFile({c.message}, out).front();
    EXPECT_TRUE(Has(r.err, "zelmor-tptool-cli: refusing to write " + out + ": " + message + "\n"))
        << r.err;
    EXPECT_EQ(std::filesystem::symlink_status(out).type(), type);
}

INSTANTIATE_TEST_SUITE_P(, CliUnwritableOutput, ::testing::ValuesIn(UNWRITABLE_OUTPUTS), RowName());

TEST(CliHexCheckOutput, WritesThroughASymbolicLinkToItsFile) {
    const std::string target = TempFile("target.bin", "old contents");
    const std::string link = target + ".link";
    std::filesystem::create_symlink("target.bin", link);  // relative to the link's folder
    const auto image = Pattern(0x40);
    CliResult r = RunCli({"hex-check", TempFile("linked.hex", HexText(0, image)), "--bin", link});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Read(target), std::string(image.begin(), image.end()));
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "target.bin");
}

// The file written keeps the permissions of the one it replaces (a private file stays
// private); a new file gets the umask's.
TEST(CliHexCheckOutput, KeepsTheModeOfTheFileItReplaces) {
    const std::string hex = TempFile("mode.hex", HexText(0, Pattern(0x40)));
    for (const mode_t mode : {0600, 0640, 0664, 0400}) {
        SCOPED_TRACE(mode);
        const std::string out = TempFile("mode.bin", "old contents");
        ASSERT_EQ(chmod(out.c_str(), mode), 0);
        const CliResult r = RunCli({"hex-check", hex, "--bin", out});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        struct stat written {};
        ASSERT_EQ(stat(out.c_str(), &written), 0);
        EXPECT_EQ(written.st_mode & 07777, mode);
        EXPECT_EQ(Read(out).size(), 0x40u);
    }
    const std::string fresh = TempFile("fresh.bin", "");
    std::filesystem::remove(fresh);
    const mode_t mask = umask(022);
    const CliResult r = RunCli({"hex-check", hex, "--bin", fresh});
    umask(mask);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    struct stat written {};
    ASSERT_EQ(stat(fresh.c_str(), &written), 0);
    EXPECT_EQ(written.st_mode & 07777, 0644u);
}

TEST(ReplaceFile, AFailedWriteKeepsTheOldFile) {
    // A file size limit stands in for a full disk: the write fails part of the way.
    const std::string out = TempFile("kept.bin", "old contents");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::vector<uint8_t> bytes(8192, 0xA5);
    std::string error;
    const bool written = ReplaceFile(out, bytes, {}, error);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    EXPECT_TRUE(Has(error, "cannot write")) << error;
    EXPECT_EQ(Read(out), "old contents");
    // No temporary file is left beside it.
    int files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(out).parent_path()))
        files += entry.path().filename().string().rfind("kept.bin", 0) == 0;
    EXPECT_EQ(files, 1);

    ASSERT_TRUE(ReplaceFile(out, bytes, {}, error)) << error;
    EXPECT_EQ(Read(out), std::string(bytes.begin(), bytes.end()));
}

}  // namespace
}  // namespace zelmor::test
