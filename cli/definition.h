// The command-line tool's commands and options, defined once: the program parses its
// arguments with this definition, and the build generates the shell completions from it.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/dashboard.h"
#include "cli/history.h"
#include "cli/manifest.h"
#include "cli/record_options.h"
#include "cli/station.h"
#include "cli/station_feed.h"
#include "cli/units.h"

namespace zelmor::cli {

// What a shell offers for an option's value or a positional argument. An option that
// is not marked gets nothing but its name completed.
enum class Completion {
    None,
    DeviceNumber,  // the numbers a quick list shows
    Port,          // the USB ports a quick list shows
    Serial,        // the serial numbers a quick list shows
    RecordedPort,  // the USB ports the history holds
    HexFile,       // Intel HEX files (*.hex)
    JsonFile,      // *.json
    File,          // any file
    Choice,        // one of a fixed set of words
};

// How a value or argument is completed.
struct CompletionRule {
    Completion completion = Completion::None;
    // DeviceNumber, Port, Serial: only the devices of the kinds the command is for
    // (CanUpgrade, CanCalibrate); every device without one.
    bool (*kinds)(uint32_t kind) = nullptr;
    // Choice: the words.
    std::vector<std::string> choices;
    // A comma-separated list ("2,3,5", "1-1,1-2"): its last item is completed.
    bool list = false;

    // A plain completion, as the definition names it: Completes(option, Completion::File).
    CompletionRule(Completion c = Completion::None) : completion(c) {}
    // Values a quick list shows, of the devices of `kinds`.
    static CompletionRule Listed(Completion c, bool (*kinds)(uint32_t), bool list) {
        CompletionRule rule(c);
        rule.kinds = kinds;
        rule.list = list;
        return rule;
    }
    static CompletionRule OneOf(std::vector<std::string> words) {
        CompletionRule rule(Completion::Choice);
        rule.choices = std::move(words);
        return rule;
    }
};

// What the parse fills in.
struct Invocation {
    GlobalOptions options;
    // upgrade and calibrate: the device number or numbers ("3", "2,3,5"), and the file;
    // with --all or --port the one positional argument given is the file.
    std::string devices;
    std::string hexPath;
    UnitSelection selection;
    std::string binPath;
    StationOptions station;
    UnitSelection stationUnits;  // --port and --serial of the station
    HistoryOptions history;
    std::string historyPort;
    ManifestMakeOptions manifestMake;
    RecordArguments records;
    DashboardOptions dashboard;
};

struct CliDefinition {
    CLI::App app;
    Invocation invocation;
    // The commands; null for one that the definition was made without.
    CLI::App* list = nullptr;
    CLI::App* upgrade = nullptr;
    CLI::App* calibrate = nullptr;
    CLI::App* hexCheck = nullptr;
    CLI::App* history = nullptr;
    CLI::App* station = nullptr;
    CLI::App* manifest = nullptr;
    CLI::App* manifestMake = nullptr;  // manifest's one command
    CLI::App* central = nullptr;
    CLI::App* dashboard = nullptr;

    // What follows the command in its usage line and the manual page's synopsis, where
    // the arguments alone would not tell what is required ("N|N,M,...|--all|... FILE.hex");
    // empty for a command whose arguments tell it.
    std::string SynopsisOf(const CLI::App* command) const;

    // How an option's value, or a positional argument, is completed.
    CompletionRule CompletionOf(const CLI::Option* option) const;
    // Marks what `option` completes to; returns it to go on defining it.
    CLI::Option* Completes(CLI::Option* option, CompletionRule rule);

    CliDefinition(std::string description, std::string name)
        : app(std::move(description), std::move(name)) {}

    std::map<const CLI::App*, std::string> m_synopses;

private:
    std::map<const CLI::Option*, CompletionRule> m_completions;
};

// What each exit status means, as --help and the manual page say it.
struct ExitStatusMeaning {
    int status;
    const char* meaning;
};
inline constexpr ExitStatusMeaning EXIT_STATUS_MEANINGS[] = {
    {EXIT_OK, "success"},
    {EXIT_FAILED,
     "the operation failed (a stop included, or a search that could not enumerate the HID "
     "devices)"},
    {EXIT_USAGE,
     "usage error, a device number that is not listed, or a device kind the command is not for"},
    {EXIT_NOT_VERIFIED,
     "the firmware was written, but the controller is not back in application mode (through "
     "the USB bootloader or the bridge)"},
    {EXIT_REFUSED,
     "refused by the release policy (--policy): an image it does not approve for the unit, or "
     "a manifest that cannot be read or whose signature no trusted key verifies"},
};

// The program name as the shell sees it.
inline constexpr const char* PROGRAM_NAME = "zelmor-tptool-cli";

// Whether `command` is defined and was parsed.
inline bool Parsed(const CLI::App* command) {
    return command != nullptr && command->parsed();
}

// The whole definition, with every option bound to `invocation`.
std::unique_ptr<CliDefinition> MakeCliDefinition();
// The definition that parses `arguments` (the program's name first) as the whole one
// does, made with only the commands they name: every command when they ask for help.
std::unique_ptr<CliDefinition> MakeCliDefinition(std::span<const std::string> arguments);

// After a parse: makes the invocation whole for the command that was parsed (the
// devices and the file of a selection, the station's units, the history's filters).
// A usage error is said on `err` and its exit status returned.
std::optional<int> ShapeInvocation(CliDefinition& cli, std::ostream& err);

}  // namespace zelmor::cli
