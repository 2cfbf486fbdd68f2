/*
 * Declares the options that describe a record and the central database, and settles their values
 * after the parse. DefineRecordOptions binds each option to a field of the invocation;
 * ShapeRecordOptions then works on those same fields. Values from the command line come first, the
 * station settings fill what is still empty, and the checks on the central connection run on the
 * merged result. The first check that fails ends the shaping with EXIT_USAGE, while an empty
 * optional lets the command go on.
 */
#include "cli/record_options.h"

#include <algorithm>

#include "cli/definition.h"
#include "factory/conninfo.h"
#include "platform/usb_serial.h"
#include "record/station_settings.h"

namespace zelmor::cli {

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
// compare below 0x20 and get an accented name refused.
bool HasControlCharacters(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

void DefineRecordOptions(CliDefinition& cli, const std::function<bool(std::string_view)>& wanted) {
    CLI::App& app = cli.app;
    Invocation& in = cli.invocation;
    RecordContext& context = in.options.record;
    app.add_option("--station", context.station,
                   "The station's name in every record (default: the station file's, else the "
                   "host name)")
        ->type_name("NAME");
    app.add_option("--line", context.line, "The production line in every record")
        ->type_name("NAME");
    app.add_option("--operator", context.operatorName,
                   "Who runs the station, in every record (default: the login name)")
        ->type_name("NAME");
    app.add_option("--work-order", context.workOrder, "The work order in every record")
        ->type_name("ID");
    // The value is optional and take_all keeps every occurrence, so ShapeRecordOptions can pick
    // the last one that is not empty.
    app.add_option("--central", in.records.central,
                   "Deliver every record to the central PostgreSQL database at CONNINFO too (a "
                   "libpq connection string or URI, or the station file's 'central' when "
                   "given alone); passwords only from ~/.pgpass, PGPASSFILE or a service file"
#ifdef _WIN32
                   ". Central records need the Linux build: this Windows build has no libpq"
#endif
                   )
        ->expected(0, 1)
        ->take_all()
        ->type_name("[CONNINFO]");

    if (wanted("central")) {
        cli.central = app.add_subcommand(
            "central",
            "Set up the central record (init: create or bring up its schema) or deliver "
            "what waits for it (sync)");
        cli.Completes(cli.central->add_option("ACTION", in.records.centralAction,
                                              "init: create or migrate the central schema and its "
                                              "roles; sync: deliver every record waiting for it"),
                      CompletionRule::OneOf({"init", "sync"}))
            ->required()
            ->check(CLI::IsMember({"init", "sync"}).description(""));
        cli.central->add_flag("--retry-refused", in.records.retryRefused,
                              "sync: try the records the server refused again (once their "
                              "cause is mended)");
    }

    for (CLI::App* command : {cli.upgrade, cli.calibrate}) {
        // A command left out of this definition is null and gets no option.
        if (!command) continue;
        command
            ->add_option("--unit-serial", context.unitSerial,
                         "The unit's serial number for the record, for one unit without a "
                         "serial number of its own (a controller behind a bridge)")
            ->type_name("TEXT");
    }

    if (!cli.history) return;
    // These share names with the app's own options but are stored in in.records, so filtering the
    // history by a station does not change the station name in options.record.
    cli.history->add_option("--station", in.records.station, "Only the records of station NAME")
        ->type_name("NAME");
    cli.history->add_option("--line", in.records.line, "Only the records of line NAME")
        ->type_name("NAME");
    cli.history->add_option("--serial", in.records.serial, "Only the records of unit SERIAL")
        ->type_name("SERIAL");
    cli.history
        ->add_option("--work-order", in.records.workOrder, "Only the records of work order ID")
        ->type_name("ID");
}

std::optional<int> ShapeRecordOptions(CliDefinition& cli, std::ostream& err) {
    Invocation& in = cli.invocation;
    GlobalOptions& options = in.options;
    const auto usage = [&](const std::string& text) -> std::optional<int> {
        err << "zelmor-tptool-cli: " << text << '\n';
        return EXIT_USAGE;
    };
    const bool records = Parsed(cli.upgrade) || Parsed(cli.calibrate) || Parsed(cli.station);
    // Counted instead of read from the values, since --central may come without one.
    const bool centralGiven = cli.app.count("--central") > 0;

    // Runs before the settings file is read, so only what the command line gave is tested here.
    for (const auto& [option, value] : {std::pair{"--station", &options.record.station},
                                        {"--line", &options.record.line},
                                        {"--operator", &options.record.operatorName},
                                        {"--work-order", &options.record.workOrder},
                                        {"--unit-serial", &options.record.unitSerial}}) {
        if (HasControlCharacters(*value))
            return usage(std::string(option) + " takes a line of text");
    }
    // Falls back to calibrate even when neither command ran, and may then be null, so it is used
    // only behind the test that follows.
    const CLI::App* one = Parsed(cli.upgrade) ? cli.upgrade : cli.calibrate;
    if ((Parsed(cli.upgrade) || Parsed(cli.calibrate)) && one->count("--unit-serial") > 0) {
        const UnitSelection& s = in.selection;
        // Where IsSingleNumber does not hold, exactly one port must stand alone: two ports, or one
        // port plus a serial, could mean several units sharing one serial number.
        const bool single = s.IsSingleNumber() || (!s.all && s.numbers.empty() &&
                                                   s.serials.empty() && s.ports.size() == 1);
        if (!single) {
            return usage(one->get_name() +
                         ": --unit-serial names one unit: give one device number or one --port");
        }
        // Recorded as the unit's own serial number is: held to what a USB device can hold.
        if (platform::UsbSerialNumber(options.record.unitSerial).empty()) {
            return usage(
                "--unit-serial needs a serial number (1 to 126 characters of UTF-8, no control "
                "characters)");
        }
    }

    // The settings file matters to what records, and to what reads the central record.
    if (!records && !Parsed(cli.history) && !Parsed(cli.central) && !Parsed(cli.dashboard)) {
        // The remaining commands leave before the settings file is read, so a file that cannot be
        // read does not stop them.
        return std::nullopt;
    }
    StationSettings settings;
    std::string error;
    if (!ReadStationSettings(settings, error)) return usage(error);
    // An empty value counts as not given: with a line set in the file, --line "" still takes the
    // file's, while --line A keeps A.
    const auto fill = [](std::string& value, const std::optional<std::string>& setting) {
        if (value.empty() && setting) value = *setting;
    };
    fill(options.record.station, settings.station);
    fill(options.record.line, settings.line);
    fill(options.record.operatorName, settings.operatorName);
    fill(options.record.workOrder, settings.workOrder);

    // The central record: --central CONNINFO, or the settings file's for --central alone;
    // without --central the settings file's for runs on real devices only, so that a
    // demonstration on the simulated bench never reaches the factory's record.
    if (centralGiven) {
        // The last value given: `--central X history --central` lists X.
        for (const std::string& value : in.records.central)
            if (!value.empty()) options.central = value;
        // A 'central' that is present in the file but empty counts as none.
        if (options.central.empty()) {
            if (!settings.central || settings.central->empty()) {
                return usage(
                    "--central alone takes the station file's 'central', and none is set; give "
                    "--central CONNINFO");
            }
            options.central = *settings.central;
        }
    } else if (settings.central && !options.simulate && !Parsed(cli.history) &&
               !Parsed(cli.dashboard)) {
        // History and the dashboard take the file's database only through an explicit --central.
        // The central command follows the simulate rule too: simulated and without --central, it
        // ends at the check for an empty connection below.
        options.central = *settings.central;
    }
#ifdef _WIN32
    // Tests the merged value, so on Windows a 'central' in the station file is enough to refuse an
    // upgrade on real devices, even without --central on the command line.
    if (!options.central.empty() || Parsed(cli.central)) {
        return usage(
            "central records need the Linux build: this Windows build has no "
            "PostgreSQL client library, and keeps its records on the station");
    }
#endif
    // Placed after the merge to cover both sources. The message goes to the terminal, so it
    // carries the masked connection instead of the one given.
    if (!options.central.empty() && ConninfoHasPassword(options.central)) {
        return usage("the central connection " + MaskedConninfo(options.central) +
                     " holds a password: passwords are taken only from ~/.pgpass, PGPASSFILE "
                     "or a service file, never from the command line or the station file");
    }
    // Asking for delivery while keeping no history is a contradiction, so it is refused. A
    // simulated run with --central and a history file passes.
    if (records && centralGiven &&
        (options.noHistory || (options.simulate && options.historyFile.empty()))) {
        return usage(
            "--central delivers the records of the history, and this run keeps none (" +
            std::string(options.noHistory ? "--no-history" : "a simulated run without --history") +
            ")");
    }
    // A database that came only from the station file is dropped quietly under --no-history,
    // because the user did not ask for it in this run. Simulated runs need no such step: the
    // file's value was never taken for them.
    if (records && !centralGiven && (options.noHistory)) options.central.clear();

    if (Parsed(cli.central) && options.central.empty()) {
        return usage(
            "central: give the central database with --central CONNINFO, or 'central' "
            "in the station file");
    }
    if (Parsed(cli.central) && in.records.retryRefused && in.records.centralAction != "sync") {
        return usage("central: --retry-refused is for central sync");
    }
    if (Parsed(cli.history)) {
        HistoryOptions& history = in.history;
        // Each filter is copied only when it was given on the history command itself, so the
        // others keep what HistoryOptions already holds.
        if (cli.history->count("--station")) history.station = in.records.station;
        if (cli.history->count("--line")) history.line = in.records.line;
        if (cli.history->count("--serial")) history.serial = in.records.serial;
        if (cli.history->count("--work-order")) history.workOrder = in.records.workOrder;
        // By now the connection is resolved and has passed the password check, so history gets the
        // final value, not the raw argument.
        if (centralGiven) history.central = options.central;
    }
    return std::nullopt;
}

}  // namespace zelmor::cli
