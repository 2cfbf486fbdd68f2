#include "cli/definition.h"

namespace zelmor::cli {

Completion CliDefinition::CompletionOf(const CLI::Option* option) const {
    auto it = m_completions.find(option);
    return it == m_completions.end() ? Completion::None : it->second;
}

CLI::Option* CliDefinition::Completes(CLI::Option* option, Completion completion) {
    m_completions[option] = completion;
    return option;
}

std::unique_ptr<CliDefinition> MakeCliDefinition() {
    auto cli = std::make_unique<CliDefinition>(
        "ZELMOR Touch Panel Tool, command line: find the vendor's touch controllers, upgrade\n"
        "their firmware from Intel HEX files, calibrate them, and check HEX files.",
        PROGRAM_NAME);
    CLI::App& app = cli->app;
    Invocation& in = cli->invocation;
    GlobalOptions& options = in.options;

    app.fallthrough();
    // The same options on every system: "/x" is a path, never an option, on Windows too.
    app.allow_windows_style_options(false);
    app.set_help_all_flag(
        "--help-all",
        "Print this help message with every command's arguments and options, and exit");
    app.set_version_flag("--version", std::string(PROGRAM_NAME) + " " + ZELMOR_VERSION_TEXT,
                         "Print the version and exit");
    std::string exitStatus = "Exit status:";
    for (const ExitStatusMeaning& e : EXIT_STATUS_MEANINGS)
        exitStatus += "\n  " + std::to_string(e.status) + "  " + e.meaning;
    app.footer(exitStatus);

    cli->Completes(app.add_option("--simulate", options.benchFile,
                                  "Use the simulated bench instead of real devices: the default "
                                  "bench, or the one described in BENCH.json"),
                   Completion::JsonFile)
        ->expected(0, 1)
        ->type_name("[BENCH.json]");
    app.add_flag("--virtual-time", options.virtualTime,
                 "With --simulate: every wait and time-out passes at once");
    app.add_flag("--trace", options.trace,
                 "Every HID report to standard error: '>' sent or '<' read, the device path, "
                 "and the bytes in hexadecimal");
    cli->Completes(app.add_option("--profile", options.profileFile,
                                  "A JSON file with the vendor ID and the bootloader keys to use"),
                   Completion::JsonFile)
        ->type_name("FILE");
    app.add_flag("--json", options.json,
                 "Machine-readable output on standard output (never prompts)");
    app.add_flag("-y,--yes", options.yes, "Answer every confirmation with OK");
    app.add_flag("--no-progress", options.noProgress, "No progress bar, even on a terminal");

    cli->list = app.add_subcommand("list", "Search and list the devices");

    app.add_option("--history", options.historyFile,
                   "The history database of upgrades and calibrations (default: "
                   "$XDG_DATA_HOME/zelmor-tptool/history.db; with --simulate, none unless "
                   "given)")
        ->type_name("FILE");
    app.add_flag("--no-history", options.noHistory, "Record no upgrade or calibration");
    app.add_option_function<std::string>(
           "--wait",
           [&options](const std::string& wait) { options.waitForDevice = wait == "device"; },
           "How a USB upgrade waits for the controller's restarts: 'fixed' (15 s each, the "
           "default) or 'device' (until the controller is back on its port, 15 s at most)")
        ->check(CLI::IsMember({"fixed", "device"}))
        ->type_name("fixed|device");

    // Units by port and by serial number, for every command that selects units: each
    // option repeated, or given a comma-separated list.
    const auto addUnitOptions = [&](CLI::App* command, UnitSelection& selection) {
        command
            ->add_option("--port,--ports", selection.ports,
                         "The units on USB port PORT, as list shows it (repeatable, or PORT,PORT)")
            ->type_name("PORT")
            ->delimiter(',')
            ->allow_extra_args(false);
        command
            ->add_option("--serial", selection.serials,
                         "The units with serial number SERIAL, as list shows it (repeatable, or "
                         "SERIAL,SERIAL)")
            ->type_name("SERIAL")
            ->delimiter(',')
            ->allow_extra_args(false);
    };
    // upgrade and calibrate: one device by its number (N), several at once (2,3,5),
    // every device the command is for (--all), or units by port or serial number.
    const auto addSelection = [&](CLI::App* command) {
        command->add_flag("--all", in.selection.all,
                          "Every device of the search the command is for");
        addUnitOptions(command, in.selection);
    };
    cli->upgrade = app.add_subcommand(
        "upgrade", "Upgrade the firmware of device N (or N,M,..., --all, --port) from FILE.hex");
    cli->Completes(cli->upgrade->add_option(
                       "N", in.devices, "Device number, or numbers (2,3,5), as list shows them"),
                   Completion::DeviceNumber)
        ->required();
    cli->Completes(cli->upgrade->add_option("FILE.hex", in.hexPath, "Intel HEX firmware file"),
                   Completion::HexFile);
    addSelection(cli->upgrade);

    cli->calibrate =
        app.add_subcommand("calibrate", "Calibrate touch device N (or N,M,..., --all, --port)");
    cli->Completes(cli->calibrate->add_option(
                       "N", in.devices, "Device number, or numbers (2,3,5), as list shows them"),
                   Completion::DeviceNumber);
    addSelection(cli->calibrate);

    cli->hexCheck = app.add_subcommand("hex-check", "Check and parse FILE.hex as an upgrade would");
    cli->Completes(cli->hexCheck->add_option("FILE.hex", in.hexPath, "Intel HEX firmware file"),
                   Completion::HexFile)
        ->required();
    cli->Completes(cli->hexCheck->add_option("--bin", in.binPath,
                                             "Write the bytes of the filled range to OUT"),
                   Completion::File)
        ->type_name("OUT");
    cli->station = app.add_subcommand(
        "station", "Flash every unit that arrives with FILE.hex, side by side, until Ctrl+C");
    cli->Completes(
           cli->station->add_option("FILE.hex", in.station.hexPath, "Intel HEX firmware file"),
           Completion::HexFile)
        ->required();
    cli->station->add_flag("--calibrate", in.station.calibrate,
                           "Calibrate each unit after its upgrade was verified");
    addUnitOptions(cli->station, in.stationUnits);
    cli->station
        ->add_option("--stop-after", in.station.stopAfter,
                     "End once N units have been flashed or have failed")
        ->type_name("N")
        ->check(CLI::PositiveNumber);

    cli->history =
        app.add_subcommand("history", "List the record of every upgrade and calibration");
    cli->history->add_flag("--csv", in.history.csv, "RFC 4180 CSV with a header row");
    cli->history
        ->add_option("--since", in.history.since,
                     "Only records from DATE on (2024-05-01, or 2024-05-01T14:30 in UTC "
                     "unless an offset such as +02:00 follows)")
        ->type_name("DATE");
    cli->history
        ->add_option("--port", in.historyPort, "Only the records of the device on USB port PORT")
        ->type_name("PORT");
    return cli;
}

}  // namespace zelmor::cli
