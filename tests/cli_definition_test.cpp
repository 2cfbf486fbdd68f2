// The definition a start makes with only the commands its arguments name parses every
// argument list as the whole definition does: the same command, values and errors.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/definition.h"

namespace zelmor::cli {
namespace {

// Each argument list is parsed twice, by a definition built for those arguments and by one built
// with none given, and the two outcomes are compared as text. ParseResult makes that text: the
// exit code and output when the parse throws, otherwise the parsed commands and the invocation's
// fields. Join puts a comma after each word, so an empty word still shows: a list of one empty
// string gives "," and an empty list gives nothing. A second test checks which command pointers
// are set and that --version builds no command at all.
std::string Join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words)
        text += word + ",";
    return text;
}

// Everything a parse gives the program: what it prints and returns when it ends there
// (help, version, usage errors), otherwise the command and what the invocation holds.
std::string ParseResult(CliDefinition& cli, const std::vector<std::string>& arguments) {
    // The pointers borrow the strings' own buffers, so arguments has to stay unchanged until parse
    // returns.
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    std::ostringstream result;
    try {
        cli.app.parse(static_cast<int>(pointers.size()), pointers.data());
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        // Given its own streams, exit puts help and error text here and not on the test's console,
        // so text and code are both compared.
        const int code = cli.app.exit(e, out, err);
        result << "exit " << code << "\nout:\n" << out.str() << "err:\n" << err.str();
        return result.str();
    }
    std::ostringstream shaped;
    // Reached only when the parse did not throw; its code and its message both go into the result.
    const std::optional<int> refused = ShapeInvocation(cli, shaped);
    // Without a filter, get_subcommands gives the commands this parse met, not those that are
    // defined, so a different choice of command shows here.
    for (const CLI::App* command : cli.app.get_subcommands())
        result << "command " << command->get_name() << '\n';
    const Invocation& in = cli.invocation;
    const GlobalOptions& o = in.options;
    // A field missing from this text is not compared, so a new option needs an entry here. Bars
    // and labels keep neighbouring strings apart: hexPath "a.hex" and binPath "b.bin" print as
    // a.hex|b.bin. Of the selected numbers just the count is printed.
    result << "refused " << refused.value_or(-1) << ' ' << shaped.str() << '\n'
           << "options " << o.simulate << o.benchFile << '|' << o.virtualTime << o.trace
           << o.profileFile << '|' << o.json << o.yes << o.noProgress << o.historyFile << '|'
           << o.noHistory << o.waitForDevice << '\n'
           << "files " << in.devices << '|' << in.hexPath << '|' << in.binPath << '\n'
           << "selection " << in.selection.all << Join(in.selection.ports)
           << Join(in.selection.serials) << in.selection.numbers.size() << '\n'
           << "station " << in.station.hexPath << in.station.calibrate << in.station.stopAfter
           << Join(in.station.ports) << Join(in.station.serials) << '\n'
           << "history " << in.history.csv << in.history.since << in.history.port.value_or("-")
           << '\n'
           << "policy " << o.policyFile << Join(o.trustedKeys) << o.allowDowngrade << o.reason
           << o.reflash << '\n'
           << "record " << o.record.station << o.record.line << o.record.unitSerial << '|'
           << o.central << '\n'
           << "scan " << in.station.scan << in.station.logFile << '\n';
    return result.str();
}

TEST(CliDefinition, OnlyTheNamedCommandsParseAsTheWholeDefinition) {
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {},
        {"hex-check", "a.hex", "--bin", "b.bin"},
        {"--json", "hex-check", "a.hex"},
        {"hex-check"},
        {"hex-check", "a.hex", "extra"},
        {"hex-check", "a.hex", "--csv"},
        {"list"},
        {"--simulate", "--virtual-time", "--trace", "-y", "--no-history", "list"},
        {"--simulate=bench.json", "upgrade", "2,3", "a.hex"},
        {"upgrade", "--all", "a.hex", "--wait=device"},
        {"upgrade", "--port", "1-1,1-2", "a.hex"},
        {"upgrade", "2"},
        {"upgrade", "--wait", "never", "2", "a.hex"},
        {"calibrate", "--serial", "", "--json"},
        {"station", "a.hex", "--calibrate", "--stop-after", "0"},
        {"station", "a.hex", "--port", "1-1", "--stop-after", "3"},
        {"history", "--since", "2024-05-01", "--port", "1-2", "--csv"},
        {"--history", "list"},
        {"--history", "list", "hex-check", "a.hex"},
        {"list", "hex-check", "a.hex"},
        {"frobnicate"},
        {"--frobnicate", "list"},
        {"list", "--"},
        {"hex-check", "--", "upgrade"},
        {"--help"},
        {"upgrade", "--help"},
        {"-yh", "calibrate"},
        {"--help-all"},
        {"manifest", "make", "--version", "1.0.0.5", "--kind", "I2C Touch Device", "a.hex"},
        {"manifest", "make", "--kind", "USB Touch Device", "a.hex"},
        {"manifest"},
        {"--policy", "m.json", "--trusted-key", "k.pub", "hex-check", "a.hex"},
        {"--policy", "m.json", "--allow-downgrade", "upgrade", "2", "a.hex"},
        {"central", "sync"},
        {"central", "frobnicate"},
        {"--station", "s1", "--line", "L3", "upgrade", "2", "a.hex", "--unit-serial", "U-7"},
        {"history", "--serial", "U-7", "--work-order", "WO-1"},
        {"station", "a.hex", "--scan", "--log", "station.log"},
    };
    for (std::vector<std::string> arguments : cases) {
        // parse takes the first element as the program's name and skips it, as with argv.
        arguments.insert(arguments.begin(), PROGRAM_NAME);
        SCOPED_TRACE(Join(arguments));
        // Both are made anew for each case, because a parse leaves its values in the definition.
        const std::unique_ptr<CliDefinition> whole = MakeCliDefinition();
        const std::unique_ptr<CliDefinition> named = MakeCliDefinition(arguments);
        EXPECT_EQ(ParseResult(*named, arguments), ParseResult(*whole, arguments));
    }
}

TEST(CliDefinition, BuildsOnlyTheCommandsTheArgumentsName) {
    const std::vector<std::string> check = {PROGRAM_NAME, "hex-check", "a.hex"};
    const std::unique_ptr<CliDefinition> cli = MakeCliDefinition(check);
    EXPECT_NE(cli->hexCheck, nullptr);
    // Pointers of commands that were not built are null, so code using one has to know that its
    // command was named.
    for (const CLI::App* other :
         {cli->list, cli->upgrade, cli->calibrate, cli->station, cli->history}) {
        EXPECT_EQ(other, nullptr);
    }
    const std::vector<std::string> version = {PROGRAM_NAME, "--version"};
    // An empty filter makes get_subcommands return every defined command; the call without
    // arguments would be empty before a parse in any case.
    EXPECT_TRUE(MakeCliDefinition(version)->app.get_subcommands({}).empty());
}

}  // namespace
}  // namespace zelmor::cli
