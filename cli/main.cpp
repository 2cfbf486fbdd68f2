// zelmor-tptool-cli: the touch panel tool for terminals, scripts and production lines.
#include <CLI/CLI.hpp>
#include <iostream>

#include "cli/commands.h"

int main(int argc, char** argv) {
    using namespace zelmor::cli;
    CLI::App app{
        "ZELMOR Touch Panel Tool, command line: find the vendor's touch controllers, upgrade\n"
        "their firmware from Intel HEX files, calibrate them, and check HEX files.",
        "zelmor-tptool-cli"};
    app.fallthrough();

    GlobalOptions options;
    app.add_option("--simulate", options.benchFile,
                   "Use the simulated bench instead of real devices; the default bench "
                   "without a file, or the bench described in BENCH.json")
        ->expected(0, 1)
        ->type_name("[BENCH.json]")
        ->each([&](const std::string&) { options.simulate = true; })
        ->trigger_on_parse();
    app.add_flag("--virtual-time", options.virtualTime,
                 "With --simulate: every wait and time-out passes at once");
    app.add_flag("--trace", options.trace,
                 "Every HID report to standard error: '>' sent, '<' read, the device path "
                 "and the bytes");
    app.add_option("--profile", options.profileFile,
                   "A JSON file with the vendor ID and the bootloader keys to use")
        ->type_name("FILE");
    app.add_flag("--json", options.json, "Machine-readable output on standard output");

    auto* list = app.add_subcommand("list", "Search and list the devices");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : EXIT_USAGE;
    }
    // "--simulate" given without a value still means the default bench.
    if (app.count("--simulate") > 0) options.simulate = true;

    if (list->parsed()) return RunList(options, std::cout, std::cerr);
    std::cerr << "zelmor-tptool-cli: a command is required: list\n"
                 "Run with --help for more information.\n";
    return EXIT_USAGE;
}
