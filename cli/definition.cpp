#include "cli/definition.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>
#include <span>
#include <string_view>
#include <utility>

#include "device/device_types.h"
#include "platform/usb_port.h"
#include "platform/usb_serial.h"
#include "policy/ed25519.h"
#include "policy/release_policy.h"

namespace zelmor::cli {

// Rules are found by the option's address, so the pointer must come from this same definition. An
// option that was given no rule gets a default-constructed one.
CompletionRule CliDefinition::CompletionOf(const CLI::Option* option) const {
    auto it = m_completions.find(option);
    return it == m_completions.end() ? CompletionRule() : it->second;
}

// Hands the same option back so that a definition can go on with type_name, check and the like. A
// second call for one option replaces its rule.
CLI::Option* CliDefinition::Completes(CLI::Option* option, CompletionRule rule) {
    m_completions[option] = std::move(rule);
    return option;
}

// An empty string means that no synopsis was recorded, which UsageFormatter takes as its cue to
// use the library's usage line.
std::string CliDefinition::SynopsisOf(const CLI::App* command) const {
    auto it = m_synopses.find(command);
    return it == m_synopses.end() ? std::string() : it->second;
}

namespace {

// --help's usage line says what a command requires where the definition's synopsis
// does; CLI11's own line would show upgrade's file as optional and its device numbers
// as required, which --all, --port and --serial make them not.
class UsageFormatter final : public CLI::Formatter {
public:
    // Keeps a reference to the definition whose app owns this formatter, so the two live equally
    // long as long as the definition stays at its address.
    explicit UsageFormatter(const CliDefinition& cli) : m_cli(cli) {}

    std::string make_usage(const CLI::App* app, std::string name) const override {
        const std::string synopsis = m_cli.SynopsisOf(app);
        if (synopsis.empty()) return CLI::Formatter::make_usage(app, std::move(name));
        // For calibrate this gives "Usage: ", the command's name as the library passes it,
        // "[OPTIONS]" and then the recorded ways to name devices.
        return get_label("Usage") + ": " + name + " [" + get_label("OPTIONS") + "] " + synopsis +
               "\n";
    }

private:
    const CliDefinition& m_cli;
};

// A usage error names the program and the command it is about, as the tool's own
// errors do: "zelmor-tptool-cli: upgrade: ...".
std::string FailureMessage(const CLI::App* app, const CLI::Error& error) {
    std::string text = std::string(PROGRAM_NAME) + ": ";
    // Without arguments get_subcommands gives the commands that were parsed, not all that are
    // defined. The loop follows them down to the innermost, so an error in a nested command names
    // both levels: "manifest: make: ".
    for (const CLI::App* at = app; !at->get_subcommands().empty();) {
        at = at->get_subcommands().front();
        text += at->get_name() + ": ";
    }
    return text + CLI::FailureMessage::simple(app, error);
}

}  // namespace

namespace {

// The definition with the commands `wanted` names; the options of the program itself
// are always there.
std::unique_ptr<CliDefinition> MakeDefinition(const std::function<bool(std::string_view)>& wanted) {
    auto cli = std::make_unique<CliDefinition>(
        "ZELMOR Touch Panel Tool, command line: find the vendor's touch controllers, upgrade\n"
        "their firmware from Intel HEX files, calibrate them, and check HEX files.",
        PROGRAM_NAME);
    CLI::App& app = cli->app;
    Invocation& in = cli->invocation;
    GlobalOptions& options = in.options;

    app.fallthrough();
    // Before the commands are added: each takes both over from the program.
    app.formatter(std::make_shared<UsageFormatter>(*cli));
    app.failure_message(FailureMessage);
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

    if (wanted("list")) cli->list = app.add_subcommand("list", "Search and list the devices");

    cli->Completes(app.add_option("--history", options.historyFile,
                                  "The history database of upgrades and calibrations (default: "
                                  "$XDG_DATA_HOME/zelmor-tptool/history.db; with --simulate, "
                                  "none unless given)"),
                   Completion::File)
        ->type_name("FILE");
    app.add_flag("--no-history", options.noHistory, "Record no upgrade or calibration");
    const std::vector<std::string> waits = {"fixed", "device"};
    cli->Completes(
           app.add_option_function<std::string>(
               "--wait",
               [&options](const std::string& wait) { options.waitForDevice = wait == "device"; },
               "How a USB upgrade waits for the controller's restarts: 'fixed' (15 s each, the "
               "default) or 'device' (until the controller is back on its port, 15 s at most)"),
           CompletionRule::OneOf(waits))
        ->check(CLI::IsMember(waits).description(""))
        ->type_name("fixed|device");

    // The release policy. Without --trusted-key the keys are the default folder's.
    cli->Completes(app.add_option("--policy", options.policyFile,
                                  "The release policy: flash only the images that the signed "
                                  "manifest FILE approves (its signature is FILE.sig); with "
                                  "hex-check, say whether it approves the file"),
                   Completion::JsonFile)
        ->type_name("FILE");
    cli->Completes(app.add_option("--trusted-key", options.trustedKeys,
                                  std::string("A signify public key that may sign the manifest "
                                              "(repeatable; default: every *.pub in ") +
                                      DefaultTrustedKeysFolder() + ")"),
                   Completion::File)
        ->type_name("FILE")
        ->allow_extra_args(false);
    app.add_flag("--allow-downgrade", options.allowDowngrade,
                 "With --policy: flash a unit that has a newer version than the image (needs "
                 "--reason)");
    app.add_option("--reason", options.reason, "Why a policy is overridden; it is recorded")
        ->type_name("TEXT");
    app.add_flag("--reflash", options.reflash,
                 "With --policy: flash a unit that already has the image's version");

    // Units by port and by serial number, for every command that selects units: each
    // option repeated, or given a comma-separated list. Completed from a quick list, of
    // the devices of the kinds the command is for.
    const auto addUnitOptions = [&](CLI::App* command, UnitSelection& selection,
                                    bool (*kinds)(uint32_t)) {
        cli->Completes(
               command->add_option(
                   "--port,--ports", selection.ports,
                   "The units on USB port PORT, as list shows it (repeatable, or PORT,PORT)"),
               CompletionRule::Listed(Completion::Port, kinds, true))
            ->type_name("PORT")
            ->allow_extra_args(false);
        cli->Completes(command->add_option("--serial", selection.serials,
                                           "The units with serial number SERIAL, as list shows it "
                                           "(repeatable, or SERIAL,SERIAL)"),
                       CompletionRule::Listed(Completion::Serial, kinds, true))
            ->type_name("SERIAL")
            ->allow_extra_args(false);
    };
    // upgrade and calibrate: one device by its number (N), several at once (2,3,5),
    // every device the command is for (--all), or units by port or serial number.
    const auto addSelection = [&](CLI::App* command, bool (*kinds)(uint32_t)) {
        command->add_flag("--all", in.selection.all,
                          "Every device of the search the command is for");
        addUnitOptions(command, in.selection, kinds);
    };
    // The devices are named in one of those ways; upgrade's file is always required (as
    // its only positional argument once the devices are named by an option).
    const std::string devices = "N|N,M,...|--all|--port PORT,...|--serial SERIAL,...";
    if (wanted("upgrade")) {
        cli->upgrade = app.add_subcommand(
            "upgrade",
            "Upgrade the firmware of device N (or N,M,..., --all, --port, --serial) from FILE.hex");
        cli->m_synopses[cli->upgrade] = devices + " FILE.hex";
        cli->Completes(
            cli->upgrade->add_option("N", in.devices,
                                     "Device number, or numbers (2,3,5), as list shows them"),
            CompletionRule::Listed(Completion::DeviceNumber, CanUpgrade, true));
        cli->Completes(cli->upgrade->add_option("FILE.hex", in.hexPath, "Intel HEX firmware file"),
                       Completion::HexFile);
        addSelection(cli->upgrade, CanUpgrade);
    }

    if (wanted("calibrate")) {
        cli->calibrate = app.add_subcommand(
            "calibrate", "Calibrate touch device N (or N,M,..., --all, --port, --serial)");
        cli->m_synopses[cli->calibrate] = devices;
        cli->Completes(
            cli->calibrate->add_option("N", in.devices,
                                       "Device number, or numbers (2,3,5), as list shows them"),
            CompletionRule::Listed(Completion::DeviceNumber, CanCalibrate, true));
        addSelection(cli->calibrate, CanCalibrate);
    }

    if (wanted("hex-check")) {
        cli->hexCheck =
            app.add_subcommand("hex-check", "Check and parse FILE.hex as an upgrade would");
        cli->Completes(cli->hexCheck->add_option("FILE.hex", in.hexPath, "Intel HEX firmware file"),
                       Completion::HexFile)
            ->required();
        cli->Completes(cli->hexCheck->add_option("--bin", in.binPath,
                                                 "Write the bytes of the filled range to OUT"),
                       Completion::File)
            ->type_name("OUT");
    }

    if (wanted("station")) {
        cli->station = app.add_subcommand(
            "station", "Flash every unit that arrives with FILE.hex, side by side, until Ctrl+C");
        cli->Completes(
               cli->station->add_option("FILE.hex", in.station.hexPath, "Intel HEX firmware file"),
               Completion::HexFile)
            ->required();
        cli->station->add_flag("--calibrate", in.station.calibrate,
                               "Calibrate each unit after its upgrade was verified");
        cli->station->add_flag("--scan", in.station.scan,
                               "Take each unit without a serial number of its own under the label "
                               "scanned for it (a line on standard input)");
        addUnitOptions(cli->station, in.stationUnits, CanUpgrade);
        cli->station
            ->add_option("--stop-after", in.station.stopAfter,
                         "End once N units have been flashed or have failed")
            ->type_name("N")
            ->check(CLI::Range(1, std::numeric_limits<int>::max()).description(""));
        cli->Completes(cli->station->add_option("--log", in.station.logFile,
                                                "Append every unit's lines to FILE as well"),
                       Completion::File)
            ->type_name("FILE");
    }

    if (wanted("manifest")) {
        cli->manifest = app.add_subcommand("manifest", "Make a release manifest of HEX files");
        cli->manifest->require_subcommand(1);
        cli->manifestMake = cli->manifest->add_subcommand(
            "make", "Print a release manifest that approves FILE.hex ... for the kinds given");
        cli->manifestMake->fallthrough();
        ManifestMakeOptions& make = in.manifestMake;
        cli->m_synopses[cli->manifest] =
            "make --version VERSION --kind KIND [--kind KIND] [--name NAME] "
            "[--minimum KIND=VERSION] FILE.hex ...";
        cli->manifestMake
            ->add_option("--version", make.version, "The images' version, such as 1.0.0.5")
            ->type_name("VERSION")
            ->required();
        cli->manifestMake
            ->add_option("--kind", make.kinds,
                         "A kind the images are for, as list shows it (\"I2C Touch Device\"; "
                         "repeatable, one per controller family)")
            ->type_name("KIND")
            ->allow_extra_args(false)
            ->required();
        cli->manifestMake->add_option("--name", make.name, "The image's name (default: the file's)")
            ->type_name("NAME");
        cli->manifestMake
            ->add_option("--minimum", make.minimums,
                         "The oldest version a family may get (\"USB Touch Device=1.0.0.4\"; "
                         "repeatable)")
            ->type_name("KIND=VERSION")
            ->allow_extra_args(false);
        cli->Completes(
               cli->manifestMake->add_option("FILE.hex", make.hexPaths, "Intel HEX firmware files"),
               Completion::HexFile)
            ->required();
    }

    if (wanted("history")) {
        cli->history =
            app.add_subcommand("history", "List the record of every upgrade and calibration");
        cli->history->add_flag("--csv", in.history.csv, "RFC 4180 CSV with a header row");
        cli->history
            ->add_option("--since", in.history.since,
                         "Only records from DATE on (2024-05-01, or 2024-05-01T14:30 in UTC "
                         "unless an offset such as +02:00 follows)")
            ->type_name("DATE");
        cli->Completes(cli->history->add_option("--port", in.historyPort,
                                                "Only the records of the device on USB port PORT"),
                       Completion::RecordedPort)
            ->type_name("PORT");
    }

    DefineRecordOptions(*cli, wanted);
    DefineMqttOption(*cli);
    if (wanted("dashboard")) DefineDashboard(*cli);
    return cli;
}

// Whether `argument` asks for help: --help, --help-all, or -h alone or among other
// one-letter flags (-yh).
bool AsksForHelp(std::string_view argument) {
    // Deliberately broad, since a wrong match costs only the time to build every command. A value
    // such as "-batch" counts as help because of its h, and the parse that follows still treats it
    // as what it is.
    if (argument.substr(0, 6) == "--help") return true;
    return argument.size() > 1 && argument[0] == '-' && argument[1] != '-' &&
           argument.find('h') != std::string_view::npos;
}

}  // namespace

std::unique_ptr<CliDefinition> MakeCliDefinition() {
    return MakeDefinition([](std::string_view) { return true; });
}

// Builds just the commands that the arguments mention, for a quicker start. The first argument is
// taken to be the program's name and is skipped, and an empty span is accepted.
std::unique_ptr<CliDefinition> MakeCliDefinition(std::span<const std::string> arguments) {
    // Help lists every command. Otherwise a command that no argument names cannot be
    // parsed, nor change how the others are: the parse and its errors are those of the
    // whole definition.
    const std::span<const std::string> words = arguments.empty() ? arguments : arguments.subspan(1);
    if (std::any_of(words.begin(), words.end(),
                    [](const std::string& word) { return AsksForHelp(word); })) {
        return MakeCliDefinition();
    }
    // A command's name counts wherever it stands, so a file called "list" adds the list command
    // needlessly but changes nothing else. The captured span only refers to the caller's strings,
    // which is enough because MakeDefinition asks its questions before it returns.
    return MakeDefinition([words](std::string_view command) {
        return std::find(words.begin(), words.end(), command) != words.end();
    });
}

namespace {

// --port and --serial as given, each a value or a comma-separated list: an empty value
// or item (an unset variable in a script, a trailing comma) would otherwise select
// nothing, or everything; a port that is no USB port path, or a serial number that no
// USB device could have, would select nothing and leave a station waiting for good. A
// usage error (exit status 2), with the option and its rule named.
std::optional<int> CheckUnitOptions(const CLI::App& command, UnitSelection& selection,
                                    std::ostream& err) {
    const auto check = [&](const char* option, std::vector<std::string>& values, const char* what,
                           const char* rule,
                           bool (*valid)(const std::string&)) -> std::optional<int> {
        if (command.count(option) == 0) return std::nullopt;
        std::vector<std::string> items;
        bool malformed = values.empty();
        for (const std::string& value : values) {
            for (size_t start = 0;;) {
                const size_t comma = value.find(',', start);
                items.push_back(value.substr(start, comma - start));
                malformed = malformed || !valid(items.back());
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
        if (!malformed) {
            values = std::move(items);
            return std::nullopt;
        }
        err << "zelmor-tptool-cli: " << command.get_name() << ": " << option << " needs " << what
            << " as list shows it (" << rule << "), not an empty or malformed value\n";
        return EXIT_USAGE;
    };
#ifdef _WIN32
    // The system's location path of the USB device (PCIROOT(0)#PCI(1400)#USBROOT(0)#...):
    // text on one line, which never holds a blank.
    const char* portRule = "a location path, on one line, without blanks";
    const auto validPort = [](const std::string& port) {
        return !port.empty() && std::none_of(port.begin(), port.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
        });
    };
#else
    const char* portRule = "a bus and 1 to 7 port numbers, such as 1-4.2";
    const auto validPort = [](const std::string& port) { return platform::IsUsbPortPath(port); };
#endif
    if (auto refused = check("--port", selection.ports, "a USB port", portRule, validPort))
        return refused;
    return check(
        "--serial", selection.serials, "a serial number",
        "1 to 126 characters of UTF-8, no control characters",
        [](const std::string& serial) { return !platform::UsbSerialNumber(serial).empty(); });
}

// The device numbers of upgrade and calibrate: none with --all, --port or --serial
// (the one positional argument of upgrade is then the file), one or a list otherwise.
std::optional<int> ShapeSelection(const CLI::App& command, Invocation& in, bool withFile,
                                  std::ostream& err) {
    UnitSelection& selection = in.selection;
    // Comes first because the code below judges by whether the lists are empty. An option given
    // with no usable value would there look like one that was not given.
    if (auto refused = CheckUnitOptions(command, selection, err)) return refused;
    const bool byOther = selection.all || !selection.ports.empty() || !selection.serials.empty();
    // For "upgrade --all FILE.hex" the name moves from in.devices to in.hexPath and in.devices
    // becomes empty. For "upgrade --all 2 FILE.hex" the file is already in place, so the 2 stays
    // and is refused below as a second way of naming devices.
    if (byOther && withFile && in.hexPath.empty()) in.hexPath = std::exchange(in.devices, {});
    // "upgrade 2" ends here: the 2 is taken as a device number and no file is left. The missing
    // file is reported before any complaint about the devices.
    if (withFile && in.hexPath.empty()) {
        err << "zelmor-tptool-cli: upgrade: FILE.hex is required\n";
        return EXIT_USAGE;
    }
    // True when the devices are named in both ways or in neither. Numbers alone give false !=
    // false and an option alone gives true != true, and both of these pass. Several of the options
    // together also pass, as they count as one way here.
    if (in.devices.empty() != byOther) {
        err << "zelmor-tptool-cli: name the devices by number, by --port, by --serial or with "
               "--all\n";
        return EXIT_USAGE;
    }
    // No numbers at this point means that --all, ports or serial numbers select the units, so
    // there is nothing to parse.
    if (in.devices.empty()) return std::nullopt;
    std::string error;
    auto parsed = ParseDeviceNumbers(in.devices, error);
    if (!parsed) {
        err << "zelmor-tptool-cli: " << error << '\n';
        return EXIT_USAGE;
    }
    selection.numbers = *parsed;
    return std::nullopt;
}

// The release policy's options: the others only with --policy, a downgrade only with a
// reason, and a reason that a record can hold. A build that cannot check signatures
// refuses --policy rather than flash without it.
std::optional<int> CheckPolicyOptions(const CLI::App& app, const GlobalOptions& options,
                                      std::ostream& err) {
    const char* program = "zelmor-tptool-cli: ";
    if (options.policyFile.empty()) {
        // Counts the options instead of looking at their values, so one that was given an empty
        // value is still noticed. The first one found in this order is the one named in the error.
        for (const char* option : {"--trusted-key", "--allow-downgrade", "--reason", "--reflash"}) {
            if (app.count(option) > 0) {
                err << program << option << " needs --policy FILE\n";
                return EXIT_USAGE;
            }
        }
        return std::nullopt;
    }
    const bool malformed = std::any_of(options.reason.begin(), options.reason.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    // find_first_not_of gives npos for an empty text and for one of spaces alone, so neither
    // passes as a reason. Line breaks and tabs are caught by the control-character test.
    if (app.count("--reason") > 0 &&
        (options.reason.find_first_not_of(' ') == std::string::npos || malformed)) {
        err << program << "--reason needs a text, on one line\n";
        return EXIT_USAGE;
    }
    // A blank reason that was given has been refused above, so this catches a downgrade without
    // any --reason.
    if (options.allowDowngrade && options.reason.empty()) {
        err << program << "--allow-downgrade needs --reason TEXT, which is recorded\n";
        return EXIT_USAGE;
    }
    // Tested last, so mistakes in the options are reported as usage errors in every build. The
    // command line itself is valid here, hence the different exit status.
    if (!ED25519_BUILT) {
        err << program << "--policy: " << Ed25519Unavailable() << '\n';
        return EXIT_REFUSED;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> ShapeInvocation(CliDefinition& cli, std::ostream& err) {
    Invocation& in = cli.invocation;
    // "--simulate" given without a value still means the default bench.
    in.options.simulate = cli.app.count("--simulate") > 0;
    if (auto refused = CheckPolicyOptions(cli.app, in.options, err)) return refused;
    if (Parsed(cli.upgrade)) {
        if (auto refused = ShapeSelection(*cli.upgrade, in, true, err)) return refused;
    }
    if (Parsed(cli.calibrate)) {
        if (auto refused = ShapeSelection(*cli.calibrate, in, false, err)) return refused;
    }
    if (Parsed(cli.station)) {
        if (auto refused = CheckUnitOptions(*cli.station, in.stationUnits, err)) return refused;
        in.station.ports = in.stationUnits.ports;
        in.station.serials = in.stationUnits.serials;
    }
    if (Parsed(cli.history)) {
        // An empty date (an unset variable in a script) would list every record.
        if (cli.history->count("--since") > 0 && in.history.since.empty()) {
            err << "zelmor-tptool-cli: --since takes a date (2024-05-01) or a date and time "
                   "(2024-05-01T14:30, in UTC unless an offset such as +02:00 follows), not "
                   "\"\"\n";
            return EXIT_USAGE;
        }
        in.history.json = in.options.json;
        in.history.historyFile = in.options.historyFile;
        if (cli.history->count("--port") > 0) in.history.port = in.historyPort;
    }
    if (auto refused = ShapeRecordOptions(cli, err)) return refused;
    return ShapeMqttOption(cli, err);
}

}  // namespace zelmor::cli
