// The command-line tool's commands and options, defined once: the program parses its
// arguments with this definition, and the build generates the shell completions from it.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "cli/commands.h"
#include "cli/history.h"
#include "cli/station.h"
#include "cli/units.h"

namespace zelmor::cli {

// What a shell offers for an option's value or a positional argument. An option that
// is not marked gets nothing but its name completed.
enum class Completion {
    None,
    DeviceNumber,  // the numbers a quick list shows
    HexFile,       // Intel HEX files (*.hex)
    JsonFile,      // *.json
    File,          // any file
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
};

struct CliDefinition {
    CLI::App app;
    Invocation invocation;
    CLI::App* list = nullptr;
    CLI::App* upgrade = nullptr;
    CLI::App* calibrate = nullptr;
    CLI::App* hexCheck = nullptr;
    CLI::App* history = nullptr;
    CLI::App* station = nullptr;

    // How an option's value, or a positional argument, is completed.
    Completion CompletionOf(const CLI::Option* option) const;
    // Marks what `option` completes to; returns it to go on defining it.
    CLI::Option* Completes(CLI::Option* option, Completion completion);

    CliDefinition(std::string description, std::string name)
        : app(std::move(description), std::move(name)) {}

private:
    std::map<const CLI::Option*, Completion> m_completions;
};

// What each exit status means, as --help and the manual page say it.
struct ExitStatusMeaning {
    int status;
    const char* meaning;
};
inline constexpr ExitStatusMeaning EXIT_STATUS_MEANINGS[] = {
    {EXIT_OK, "success"},
    {EXIT_FAILED, "the operation failed (a stop included)"},
    {EXIT_USAGE,
     "usage error, a device number that is not listed, or a device kind the command is not for"},
    {EXIT_NOT_VERIFIED,
     "the firmware was written, but the controller did not come back in application mode"},
};

// The program name as the shell sees it.
inline constexpr const char* PROGRAM_NAME = "zelmor-tptool-cli";

// The whole definition, with every option bound to `invocation`.
std::unique_ptr<CliDefinition> MakeCliDefinition();

// After a parse: makes the invocation whole for the command that was parsed (the
// devices and the file of a selection, the station's units, the history's filters).
// A usage error is said on `err` and its exit status returned.
std::optional<int> ShapeInvocation(CliDefinition& cli, std::ostream& err);

}  // namespace zelmor::cli
