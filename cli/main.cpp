// zelmor-tptool-cli: the touch panel tool for terminals, scripts and production lines.
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/central.h"
#include "cli/commands.h"
#include "cli/definition.h"
#include "cli/record_options.h"
#include "platform/native_path.h"

// The project's headers first: windows.h defines names (WM_USER, INVALID_HANDLE_VALUE)
// as macros that the core's headers declare as constants.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "platform/windows_api.h"
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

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
    // Nor must a file size limit (ulimit -f): a write past it fails with EFBIG, and what
    // could not be written is handled as any failed write (a unit's record then goes to
    // standard error).
    std::signal(SIGXFSZ, SIG_IGN);
#endif
#ifdef _WIN32
    ConsoleUtf8 console;
#endif
    const std::vector<std::string> arguments = Utf8Arguments(argc, argv);
    std::vector<const char*> argumentPointers;
    for (const std::string& argument : arguments)
        argumentPointers.push_back(argument.c_str());
    // Only the commands the arguments name are built: a start needs no more.
    std::unique_ptr<CliDefinition> cli = MakeCliDefinition(arguments);
    CLI::App& app = cli->app;
    Invocation& in = cli->invocation;
    GlobalOptions& options = in.options;

    // Output that was lost (standard output closed, a full disk, a reader gone) makes
    // the run a failure, after the command has ended as it would have.
    const auto withOutputChecked = [](int code) {
        std::cout.flush();
        if (!std::cout) {
            std::cerr << "zelmor-tptool-cli: standard output could not be written\n";
            return static_cast<int>(EXIT_FAILED);
        }
        return code;
    };

    try {
        app.parse(static_cast<int>(argumentPointers.size()), argumentPointers.data());
    } catch (const CLI::ParseError& e) {
        // --help and --version print to standard output and end with 0; errors go to
        // standard error.
        const int code = app.exit(e);
        return code == 0 ? withOutputChecked(EXIT_OK) : static_cast<int>(EXIT_USAGE);
    }
    options.inputIsTerminal = IsTerminal(0);
    options.errorIsTerminal = IsTerminal(2);

    // What the options say, made whole: the devices of a selection, the file, the
    // history's filters; a usage error ends the run here.
    if (auto refused = ShapeInvocation(*cli, std::cerr)) return *refused;
    const UnitSelection& selection = in.selection;
    const int code = [&] {
        if (Parsed(cli->list)) return RunList(options, std::cout, std::cerr);
        if (Parsed(cli->upgrade)) {
            return RunUpgradeUnits(options, selection, in.hexPath, std::cin, std::cout, std::cerr);
        }
        if (Parsed(cli->calibrate)) {
            return RunCalibrateUnits(options, selection, std::cin, std::cout, std::cerr);
        }
        if (Parsed(cli->dashboard)) return RunDashboard(options, in.dashboard, std::cerr);
        if (Parsed(cli->hexCheck)) {
            return RunHexCheck(options, in.hexPath, in.binPath, std::cout, std::cerr);
        }
        if (Parsed(cli->station)) {
            return RunStation(options, in.station, std::cin, std::cout, std::cerr);
        }
        if (Parsed(cli->manifestMake)) {
            return RunManifestMake(options, in.manifestMake, std::cout, std::cerr);
        }
        if (Parsed(cli->history)) {
#ifdef _WIN32
            // CSV ends its lines in CR LF itself.
            if (in.history.csv) _setmode(_fileno(stdout), _O_BINARY);
#endif
            return RunHistory(in.history, std::cout, std::cerr);
        }
        if (Parsed(cli->central)) {
            return RunCentral(options, in.records.centralAction, in.records.retryRefused, std::cout,
                              std::cerr);
        }
        std::cerr << "zelmor-tptool-cli: a command is required: list, upgrade, calibrate, "
                     "hex-check, station, manifest, history or central\nRun with --help for "
                     "more information.\n";
        return static_cast<int>(EXIT_USAGE);
    }();
    // A one-shot command's records go to the central record, if one is set, before it ends.
    DeliverAtEnd(*cli, std::cerr);
    DeliverToBrokerAtEnd(*cli, std::cerr);
    // A record that was refused fails a run that would have succeeded.
    return withOutputChecked(code == EXIT_OK && RecordRefused() ? EXIT_FAILED : code);
}
