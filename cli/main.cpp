// zelmor-tptool-cli: the touch panel tool for terminals, scripts and production lines.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "cli/commands.h"

int main(int argc, char** argv) {
    using namespace zelmor::cli;
    CLI::App app{
        "ZELMOR Touch Panel Tool, command line: find the vendor's touch controllers, upgrade\n"
        "their firmware from Intel HEX files, calibrate them, and check HEX files.\n"
        "Exit status: 0 success, 1 the operation failed (a stop included), 2 usage error,\n"
        "a device number that is not listed, or a device kind the command is not for.",
        "zelmor-tptool-cli"};
    app.fallthrough();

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

    auto* list = app.add_subcommand("list", "Search and list the devices");

    int number = 0;
    std::string hexPath;
    auto* upgrade = app.add_subcommand("upgrade", "Upgrade device N's firmware from FILE.hex");
    upgrade->add_option("N", number, "Device number, as list shows it")->required();
    upgrade->add_option("FILE.hex", hexPath, "Intel HEX firmware file")->required();

    auto* calibrate = app.add_subcommand("calibrate", "Calibrate touch device N");
    calibrate->add_option("N", number, "Device number, as list shows it")->required();

    std::string binPath;
    auto* hexCheck =
        app.add_subcommand("hex-check", "Check and parse FILE.hex as an upgrade would");
    hexCheck->add_option("FILE.hex", hexPath, "Intel HEX firmware file")->required();
    hexCheck->add_option("--bin", binPath, "Write the bytes of the filled range to OUT")
        ->type_name("OUT");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : EXIT_USAGE;
    }
    // "--simulate" given without a value still means the default bench.
    options.simulate = app.count("--simulate") > 0;
    options.inputIsTerminal = isatty(STDIN_FILENO) == 1;
    options.errorIsTerminal = isatty(STDERR_FILENO) == 1;

    if (list->parsed()) return RunList(options, std::cout, std::cerr);
    if (upgrade->parsed()) {
        return RunUpgrade(options, number, hexPath, std::cin, std::cout, std::cerr);
    }
    if (calibrate->parsed()) return RunCalibrate(options, number, std::cin, std::cout, std::cerr);
    if (hexCheck->parsed()) return RunHexCheck(options, hexPath, binPath, std::cout, std::cerr);
    std::cerr << "zelmor-tptool-cli: a command is required: list, upgrade, calibrate or "
                 "hex-check\nRun with --help for more information.\n";
    return EXIT_USAGE;
}
