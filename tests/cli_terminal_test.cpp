// The command-line tool on a terminal: the progress bar is drawn and cleared by one
// thread, so every log line starts on a clean line and the bar ends at 100%.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/hex_files.h"
#include "support/run_cli.h"

namespace zelmor::test {
namespace {

struct TerminalRun {
    int exitCode = -1;
    std::string screen;  // everything written to the terminal, standard output and error
};

// Runs the tool with its standard streams on a pseudo-terminal. With an `answer`, the
// tool's confirmation is answered with it `answerAfterMs` after the question shows.
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& answer = {},
                          int answerAfterMs = 0) {
    TerminalRun run;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return run;
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(ZELMOR_CLI_PATH)};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(ZELMOR_CLI_PATH, argv.data());
        _exit(127);
    }
    char buffer[4096];
    bool answered = answer.empty();
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 20000) <= 0) break;
        const ssize_t n = read(master, buffer, sizeof(buffer));
        if (n <= 0) break;  // EIO once the child has closed its side
        run.screen.append(buffer, static_cast<size_t>(n));
        if (!answered && run.screen.find("Continue? [y/N] ") != std::string::npos) {
            answered = true;
            usleep(static_cast<useconds_t>(answerAfterMs) * 1000);
            if (write(master, answer.data(), answer.size()) < 0) break;
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The text a terminal line shows last: what follows its last clear-to-end-of-line.
std::string Shown(const std::string& line) {
    const size_t clear = line.rfind("\033[K");
    std::string shown = clear == std::string::npos ? line : line.substr(clear + 3);
    if (!shown.empty() && shown.back() == '\r') shown.pop_back();
    return shown;
}

TEST(CliTerminal, LogLinesNeverShareALineWithTheBar) {
    const std::string firmware = TempFile("terminal.hex", HexText(0, Pattern(0x2000)));
    const TerminalRun run =
        RunOnTerminal({"--simulate", "--virtual-time", "--yes", "upgrade", "2", firmware});
    ASSERT_EQ(run.exitCode, 0) << run.screen;

    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = run.screen.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(run.screen.substr(start, end - start));

    int progressLines = 0;
    bool barAtEnd = false;
    for (const std::string& line : lines) {
        const std::string shown = Shown(line);
        if (shown.rfind("Upgrade firmware (Complete ", 0) == 0) ++progressLines;
        // A log line is whole: no bar drawn into it, none of it drawn over.
        if (shown.find("Upgrade firmware") != std::string::npos) {
            EXPECT_EQ(shown.find('['), std::string::npos) << shown;
        }
        if (line.find("] 100%") != std::string::npos) barAtEnd = true;
    }
    EXPECT_EQ(progressLines, 16 + 1) << "a line before every 16th of 256 blocks, then 100%";
    EXPECT_TRUE(barAtEnd) << run.screen;
}

// The bar shows the data phase alone: a USB upgrade whose signature fails never showed
// a percent of its download (the bootloader's search before it is no part of it), and
// its bar ends at 0%.
TEST(CliTerminal, TheBarShowsTheDownloadAloneNotTheSearchBeforeIt) {
    const std::string firmware = TempFile("terminal.hex", HexText(0, Pattern(0x400)));
    const std::string bench = TempFile("signature-fails.json", R"({"devices": [
        {"kind": "usb-touch", "bootloader": {"faults": {"failOutput": true}}}]})");
    const TerminalRun run =
        RunOnTerminal({"--simulate=" + bench, "--virtual-time", "--yes", "upgrade", "1", firmware});
    ASSERT_EQ(run.exitCode, 1) << run.screen;
    EXPECT_NE(run.screen.find("Write signature failed"), std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.find("] 100%"), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("]   0%"), std::string::npos) << run.screen;
}

// The bar's clock starts with the upgrade, not with the question before it.
TEST(CliTerminal, TheBarsClockLeavesOutTheTimeAtTheConfirmation) {
    const std::string firmware = TempFile("terminal.hex", HexText(0, Pattern(0x400)));
    const TerminalRun run = RunOnTerminal(
        {"--simulate", "--virtual-time", "--no-history", "upgrade", "2", firmware}, "y\n", 2200);
    ASSERT_EQ(run.exitCode, 0) << run.screen;
    EXPECT_NE(run.screen.find("] 100%  00:00"), std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.find("00:02"), std::string::npos) << run.screen;
}

// A station's line of a USB unit: restarting through its restart and the bootloader's
// search, then the download's percent alone, which only grows (the search's progress
// once showed 100% through the signature, then 0%).
TEST(CliTerminal, TheStationShowsARestartThenTheDownloadsPercentAlone) {
    const std::string bench = TempFile("station-restart.json", R"({"devices": [], "arrivals": [
        {"at": 1000, "device": {"kind": "usb-touch", "path": "sim/usb-a", "port": "1-3"}}]})");
    const TerminalRun run = RunOnTerminal(
        {"--simulate=" + bench, "--virtual-time", "--yes", "--no-history", "station",
         ZELMOR_SAMPLE_HEX, "--stop-after", "1", "--log", TempFile("station-restart.log", "")});
    ASSERT_EQ(run.exitCode, 0) << run.screen;
    std::vector<std::string> states;
    const std::string label = "[1] 1-3 USB Touch Device  ";
    for (size_t at = run.screen.find(label); at != std::string::npos;
         at = run.screen.find(label, at + 1)) {
        const size_t start = at + label.size();
        const std::string state = run.screen.substr(start, run.screen.find('\033', start) - start);
        if (states.empty() || states.back() != state) states.push_back(state);
    }
    ASSERT_GE(states.size(), 3u) << run.screen;
    const auto firstUpgrading =
        std::find_if(states.begin(), states.end(),
                     [](const std::string& state) { return state.starts_with("upgrading"); });
    ASSERT_NE(firstUpgrading, states.end()) << run.screen;
    EXPECT_EQ(*(firstUpgrading - 1), "restarting") << run.screen;
    EXPECT_TRUE(std::all_of(states.begin(), firstUpgrading, [](const std::string& state) {
        return state == "starting" || state == "restarting";
    })) << run.screen;
    int last = -1;
    for (auto it = firstUpgrading; it != states.end() && it->starts_with("upgrading"); ++it) {
        const int percent = std::stoi(it->substr(std::string("upgrading").size()));
        EXPECT_GE(percent, last) << *it;
        last = percent;
    }
}

// On a terminal a prompt could be answered, but --json never prompts: the refusal says
// so instead of asking for a terminal the user is on.
TEST(CliTerminal, JsonWithoutYesSaysThatJsonNeverPrompts) {
    const std::string firmware = TempFile("terminal.hex", HexText(0, Pattern(0x100)));
    const std::vector<std::string> commands[] = {
        {"upgrade", "2", firmware}, {"calibrate", "--all"}, {"station", firmware}};
    for (const std::vector<std::string>& command : commands) {
        std::vector<std::string> args = {"--simulate", "--virtual-time", "--json"};
        args.insert(args.end(), command.begin(), command.end());
        const TerminalRun run = RunOnTerminal(args);
        EXPECT_EQ(run.exitCode, 2) << command.front();
        EXPECT_NE(run.screen.find("needs a confirmation, and --json never prompts: pass --yes"),
                  std::string::npos)
            << run.screen;
        EXPECT_EQ(run.screen.find("run it on a terminal"), std::string::npos) << run.screen;
    }
}

// A station on a terminal shows a line per unit on a port, redrawn, and the count; the
// procedures' own lines go to the log file, and a unit's end stays on the screen.
TEST(CliTerminal, TheStationShowsEachUnitOnALineAndLogsTheRest) {
    const std::string firmware = TempFile("station-terminal.hex", HexText(0, Pattern(0x400)));
    const std::string bench = TempFile("station-terminal.json", R"({"devices": [], "arrivals": [
        {"at": 1000, "device": {"kind": "usb-touch", "path": "sim/usb-a", "port": "1-3",
                                "serial": "ZT-A"}},
        {"at": 3000, "device": {"kind": "usb-touch", "path": "sim/usb-b", "port": "1-4"}}]})");
    const std::string log = TempFile("station-terminal.log", "");
    const TerminalRun run =
        RunOnTerminal({"--simulate=" + bench, "--virtual-time", "--yes", "--no-history", "station",
                       firmware, "--stop-after", "2", "--log", log});
    ASSERT_EQ(run.exitCode, 0) << run.screen;
    EXPECT_EQ(run.screen.find("Upgrade firmware (Complete"), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("[1] 1-3 USB Touch Device  "), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("running\033[K"), std::string::npos) << "the count, redrawn";
    EXPECT_NE(run.screen.find("[2] 1-4 USB Touch Device: success, firmware"), std::string::npos)
        << run.screen;
    EXPECT_NE(run.screen.find("2 done, 0 failed, 0 running"), std::string::npos) << run.screen;

    std::ifstream file(log);
    const std::string logged((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(logged.find("[1] 1-3 Upgrade firmware (Complete 100%)\n"), std::string::npos)
        << logged;
    // The station's units have numbers of their own: the check names no device number.
    EXPECT_NE(logged.find("[1] 1-3 Upgrade verified: the unit is back in application mode"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("[2] 1-4 USB Touch Device: success"), std::string::npos) << logged;
}

}  // namespace
}  // namespace zelmor::test
