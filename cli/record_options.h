// The options of who records, where and for what (--station, --line, --operator,
// --work-order, --unit-serial), of the central record (--central, the central command,
// history --central and its filters), and the station's settings file behind them.
#pragma once

#include <functional>
#include <string_view>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zelmor::cli {

struct CliDefinition;

// What the parse fills in besides GlobalOptions.
struct RecordArguments {
    std::vector<std::string> central;  // --central's values, one per --central that has one
    std::string centralAction;         // the central command's: "init" or "sync"
    bool retryRefused = false;         // central sync --retry-refused
    // history's filters
    std::string station;
    std::string line;
    std::string serial;
    std::string workOrder;
};

// Adds the options to the definition, once its commands are there.
// `wanted`: whether a command is defined (see MakeCliDefinition).
void DefineRecordOptions(CliDefinition& cli, const std::function<bool(std::string_view)>& wanted);

// After a parse: the station's settings file read under what the command line says (it
// wins), the defaults, and the checks: a usage error is said on `err` and its exit
// status returned.
std::optional<int> ShapeRecordOptions(CliDefinition& cli, std::ostream& err);

// Whether a record this process made was refused (RecordUnit): a command that would
// have succeeded ends with EXIT_FAILED. Here, away from the device headers, which the
// Windows build's main must not meet after the system's.
bool RecordRefused();

}  // namespace zelmor::cli
