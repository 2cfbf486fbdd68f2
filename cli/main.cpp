// zelmor-tptool-cli: the touch panel tool for terminals, scripts and production lines.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include "cli/commands.h"
#include "cli/definition.h"
#include "platform/native_path.h"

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
#ifdef _WIN32
    ConsoleUtf8 console;
#endif
    const std::vector<std::string> arguments = Utf8Arguments(argc, argv);
    std::vector<const char*> argumentPointers;
    for (const std::string& argument : arguments)
        argumentPointers.push_back(argument.c_str());
    std::unique_ptr<CliDefinition> cli = MakeCliDefinition();
    CLI::App& app = cli->app;
    Invocation& in = cli->invocation;
    GlobalOptions& options = in.options;

    try {
        app.parse(static_cast<int>(argumentPointers.size()), argumentPointers.data());
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : EXIT_USAGE;
    }
    // "--simulate" given without a value still means the default bench.
    options.simulate = app.count("--simulate") > 0;
    options.inputIsTerminal = IsTerminal(0);
    options.errorIsTerminal = IsTerminal(2);

    if (cli->list->parsed()) return RunList(options, std::cout, std::cerr);
    if (cli->upgrade->parsed()) {
        return RunUpgrade(options, in.number, in.hexPath, std::cin, std::cout, std::cerr);
    }
    if (cli->calibrate->parsed()) {
        return RunCalibrate(options, in.number, std::cin, std::cout, std::cerr);
    }
    if (cli->hexCheck->parsed()) {
        return RunHexCheck(options, in.hexPath, in.binPath, std::cout, std::cerr);
    }
    std::cerr << "zelmor-tptool-cli: a command is required: list, upgrade, calibrate or "
                 "hex-check\nRun with --help for more information.\n";
    return EXIT_USAGE;
}
