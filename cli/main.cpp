// zelmor-tptool-cli: the touch panel tool for terminals, scripts and production lines.
#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "platform/windows_api.h"
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include "cli/commands.h"
#include "cli/history.h"
#include "cli/units.h"
#include "platform/native_path.h"

namespace {

bool IsTerminal(int fd) {
#ifdef _WIN32
    return _isatty(fd) != 0;
#else
    return isatty(fd) == 1;
#endif
}

#ifdef _WIN32
// The core takes paths and texts as UTF-8. Windows hands main() its arguments in the
// ANSI code page, so they are taken again from the UTF-16 command line.
std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
        std::optional<std::string> text = zelmor::platform::Utf8FromWide(wide[i]);
        if (!text) break;  // not UTF-16: the ANSI arguments are all there is
        result.push_back(std::move(*text));
    }
    LocalFree(wide);
    if (result.size() != static_cast<size_t>(count)) return {argv, argv + argc};
    return result;
}

// Shows the UTF-8 output as such in a console, and gives the console its own code
// page back when the program ends.
class ConsoleUtf8 {
public:
    ConsoleUtf8() : m_saved(GetConsoleOutputCP()) {
        if (m_saved != 0) SetConsoleOutputCP(CP_UTF8);
    }
    ~ConsoleUtf8() {
        if (m_saved != 0) SetConsoleOutputCP(m_saved);
    }
    ConsoleUtf8(const ConsoleUtf8&) = delete;
    ConsoleUtf8& operator=(const ConsoleUtf8&) = delete;

private:
    UINT m_saved;  // 0 without a console
};
#else
std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    return {argv, argv + argc};
}
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace zelmor::cli;
#ifndef _WIN32
    // A reader that goes away (| head -1) must not end an upgrade mid-flash: the write
    // fails instead, and the run ends as a failure once the procedure is done.
    std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef _WIN32
    ConsoleUtf8 console;
#endif
    const std::vector<std::string> arguments = Utf8Arguments(argc, argv);
    std::vector<const char*> argumentPointers;
    for (const std::string& argument : arguments)
        argumentPointers.push_back(argument.c_str());
    CLI::App app{
        "ZELMOR Touch Panel Tool, command line: find the vendor's touch controllers, upgrade\n"
        "their firmware from Intel HEX files, calibrate them, and check HEX files.\n"
        "Exit status: 0 success, 1 the operation failed (a stop included), 2 usage error,\n"
        "a device number that is not listed, or a device kind the command is not for.",
        "zelmor-tptool-cli"};
    app.fallthrough();
    // The same options on every system: "/x" is a path, never an option, on Windows too.
    app.allow_windows_style_options(false);

    GlobalOptions options;
    app.add_option("--simulate", options.benchFile,
                   "Use the simulated bench instead of real devices: the default bench, or "
                   "the one described in BENCH.json")
        ->expected(0, 1)
        ->type_name("[BENCH.json]");
    app.add_flag("--virtual-time", options.virtualTime,
                 "With --simulate: every wait and time-out passes at once");
    app.add_flag("--trace", options.trace,
                 "Every HID report to standard error: '>' sent or '<' read, the device path, "
                 "and the bytes in hexadecimal");
    app.add_option("--profile", options.profileFile,
                   "A JSON file with the vendor ID and the bootloader keys to use")
        ->type_name("FILE");
    app.add_flag("--json", options.json,
                 "Machine-readable output on standard output (never prompts)");
    app.add_flag("-y,--yes", options.yes, "Answer every confirmation with OK");
    app.add_flag("--no-progress", options.noProgress, "No progress bar, even on a terminal");
    app.add_option("--history", options.historyFile,
                   "The history database of upgrades and calibrations (default: "
                   "$XDG_DATA_HOME/zelmor-tptool/history.db)")
        ->type_name("FILE");
    app.add_flag("--no-history", options.noHistory, "Record no upgrade or calibration");

    auto* list = app.add_subcommand("list", "Search and list the devices");

    // upgrade and calibrate: one device by its number (N), several at once (2,3,5),
    // every device the command is for (--all), or devices by port (--port).
    std::string hexPath;
    std::vector<std::string> upgradeArgs;
    std::vector<std::string> calibrateArgs;
    UnitSelection selection;
    const auto addSelection = [&](CLI::App* command) {
        command->add_flag("--all", selection.all, "Every device of the search the command is for");
        command
            ->add_option("--port", selection.ports,
                         "The device on USB port PORT, as list shows it (repeatable)")
            ->type_name("PORT")
            ->take_all()
            ->allow_extra_args(false);
    };
    auto* upgrade = app.add_subcommand(
        "upgrade",
        "Upgrade the firmware of device N (or N,M,... or --all or --port) from FILE.hex");
    upgrade
        ->add_option("N FILE.hex", upgradeArgs,
                     "Device number(s), as list shows them, then the Intel HEX firmware file")
        ->expected(1, 2)
        ->required();
    addSelection(upgrade);

    auto* calibrate =
        app.add_subcommand("calibrate", "Calibrate touch device N (or N,M,... or --all or --port)");
    calibrate->add_option("N", calibrateArgs, "Device number(s), as list shows them")
        ->expected(0, 1);
    addSelection(calibrate);

    std::string binPath;
    auto* hexCheck =
        app.add_subcommand("hex-check", "Check and parse FILE.hex as an upgrade would");
    hexCheck->add_option("FILE.hex", hexPath, "Intel HEX firmware file")->required();
    hexCheck->add_option("--bin", binPath, "Write the bytes of the filled range to OUT")
        ->type_name("OUT");

    HistoryOptions historyOptions;
    std::string historyPort;
    auto* history =
        app.add_subcommand("history", "List the record of every upgrade and calibration");
    history->add_flag("--csv", historyOptions.csv, "RFC 4180 CSV with a header row");
    history
        ->add_option("--since", historyOptions.since,
                     "Only records from DATE on (2024-05-01, or 2024-05-01T14:30 in UTC "
                     "unless an offset such as +02:00 follows)")
        ->type_name("DATE");
    history->add_option("--port", historyPort, "Only the records of the device on USB port PORT")
        ->type_name("PORT");

    try {
        app.parse(static_cast<int>(argumentPointers.size()), argumentPointers.data());
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : EXIT_USAGE;
    }
    // "--simulate" given without a value still means the default bench.
    options.simulate = app.count("--simulate") > 0;
    options.inputIsTerminal = IsTerminal(0);
    options.errorIsTerminal = IsTerminal(2);

    // The device numbers of upgrade and calibrate: none with --all or --port, one or a
    // list of them otherwise.
    const auto select = [&](const std::vector<std::string>& numbers) -> std::optional<int> {
        const bool byOther = selection.all || !selection.ports.empty();
        if (numbers.empty() != byOther) {
            std::cerr << "zelmor-tptool-cli: name the devices by number, by --port or with "
                         "--all\n";
            return EXIT_USAGE;
        }
        if (numbers.empty()) return std::nullopt;
        std::string error;
        auto parsed = ParseDeviceNumbers(numbers.front(), error);
        if (!parsed) {
            std::cerr << "zelmor-tptool-cli: " << error << '\n';
            return EXIT_USAGE;
        }
        selection.numbers = *parsed;
        return std::nullopt;
    };
    const int code = [&] {
        if (list->parsed()) return RunList(options, std::cout, std::cerr);
        if (upgrade->parsed()) {
            if (upgradeArgs.size() == 1 && !selection.all && selection.ports.empty()) {
                std::cerr << "zelmor-tptool-cli: upgrade: FILE.hex is required\n";
                return static_cast<int>(EXIT_USAGE);
            }
            hexPath = upgradeArgs.back();
            upgradeArgs.pop_back();
            if (auto refused = select(upgradeArgs)) return *refused;
            if (selection.IsSingleNumber()) {
                return RunUpgrade(options, selection.numbers.front(), hexPath, std::cin, std::cout,
                                  std::cerr);
            }
            return RunUpgradeUnits(options, selection, hexPath, std::cin, std::cout, std::cerr);
        }
        if (calibrate->parsed()) {
            if (auto refused = select(calibrateArgs)) return *refused;
            if (selection.IsSingleNumber()) {
                return RunCalibrate(options, selection.numbers.front(), std::cin, std::cout,
                                    std::cerr);
            }
            return RunCalibrateUnits(options, selection, std::cin, std::cout, std::cerr);
        }
        if (hexCheck->parsed()) return RunHexCheck(options, hexPath, binPath, std::cout, std::cerr);
        if (history->parsed()) {
            historyOptions.json = options.json;
            historyOptions.historyFile = options.historyFile;
            if (history->count("--port") > 0) historyOptions.port = historyPort;
#ifdef _WIN32
            // CSV ends its lines in CR LF itself.
            if (historyOptions.csv) _setmode(_fileno(stdout), _O_BINARY);
#endif
            return RunHistory(historyOptions, std::cout, std::cerr);
        }
        std::cerr << "zelmor-tptool-cli: a command is required: list, upgrade, calibrate, "
                     "hex-check or history\nRun with --help for more information.\n";
        return static_cast<int>(EXIT_USAGE);
    }();
    // Output that was lost (standard output closed, a full disk, a reader gone) makes
    // the run a failure, after the command has ended as it would have.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "zelmor-tptool-cli: standard output could not be written\n";
        return EXIT_FAILED;
    }
    return code;
}
