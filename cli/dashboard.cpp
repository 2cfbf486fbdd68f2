/*
 * Declares the dashboard command's options and hands them on to a separate server program. Parsing
 * fills the DashboardOptions inside the definition's invocation; RunDashboard turns those and some
 * global options back into an argument list and replaces the current process with the server. The
 * values are passed on as the text that was given, with no check of their form here. A Windows
 * build declares the same options, but running the command only prints an error.
 */
#include "cli/dashboard.h"

#include <cerrno>
#include <cstring>
#include <vector>

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>
#endif

#include "cli/definition.h"

namespace zelmor::cli {

void DefineDashboard(CliDefinition& cli) {
    // The options below are bound to this object by reference and written during the parse, so it
    // has to stay in place as long as cli.app may parse.
    DashboardOptions& options = cli.invocation.dashboard;
    cli.dashboard = cli.app.add_subcommand(
        "dashboard",
        "Serve the line view: a page with each station's ports, units per hour, first-pass "
        "yield, failures and firmware in the field, updated as units end"
#ifdef _WIN32
        ". The line view needs the Linux build: this Windows build has no web server"
#endif
    );
    CLI::App* command = cli.dashboard;
    command
        ->add_option("--listen", options.listen,
                     "Where to listen (default: 127.0.0.1:8080; [::1]:8080 for IPv6). Any "
                     "other address needs --token-file and --tls-cert/--tls-key")
        ->type_name("ADDRESS:PORT");
    // Completes records how a shell completes the value and returns the same option, which is why
    // type_name can follow it.
    cli.Completes(command->add_option("--token-file", options.tokenFile,
                                      "The page's access token, the first line of FILE (only its "
                                      "owner may read it): required off loopback"),
                  Completion::File)
        ->type_name("FILE");
    cli.Completes(command->add_option("--tls-cert", options.tlsCert,
                                      "Serve HTTPS with this certificate (PEM); with --tls-key"),
                  Completion::File)
        ->type_name("FILE");
    cli.Completes(command->add_option(
                      "--tls-key", options.tlsKey,
                      "The certificate's private key (PEM; only its owner may read the file)"),
                  Completion::File)
        ->type_name("FILE");
    command
        ->add_option("--shift", options.shift,
                     "Chart the shift HH:MM-HH:MM in local time (22:00-06:00 runs over "
                     "midnight) instead of the last 8 hours")
        ->type_name("HH:MM-HH:MM");
    command
        ->add_option("--allow-host", options.allowHosts,
                     "Answer requests that name the line view NAME (its address, a name the "
                     "factory's DNS gives it) besides the address it listens on; repeatable. "
                     "Others are answered 421")
        ->type_name("NAME");
    command
        ->add_option("--request-timeout", options.requestTimeout,
                     "Close a connection whose request (headers and body) has not arrived "
                     "whole within SECONDS (default: 10)")
        ->type_name("SECONDS");
}

#ifdef _WIN32

int RunDashboard(const GlobalOptions&, const DashboardOptions&, std::ostream& err) {
    err << "zelmor-tptool-cli: dashboard: the line view needs the Linux build; this Windows "
           "build has no web server\n";
    return EXIT_FAILED;
}

#else

namespace {

// The line view's program: beside this one (a build tree), else where the package
// installs it.
std::string DashboardProgram() {
    namespace fs = std::filesystem;
    // With an error code, a link that cannot be read does not throw; the search falls through to
    // the built-in path.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = self.parent_path() / "zelmor-tptool-dashboard";
        // The neighbour is chosen only if this user may execute it; otherwise the installed
        // program is used.
        if (access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    // Returned without a check: if nothing can be run there, execv fails and RunDashboard reports
    // the path.
    return ZELMOR_DASHBOARD_PROGRAM;
}

}  // namespace

int RunDashboard(const GlobalOptions& options, const DashboardOptions& dashboard,
                 std::ostream& err) {
    const std::string program = DashboardProgram();
    // The first element becomes the server's argv[0], by convention the program's own path.
    std::vector<std::string> arguments = {program};
    // Adds an option and its value as two separate arguments, so blanks in a value need no
    // quoting. An empty value means the option was not given and is left out, which lets the
    // server apply its own default: listen set to "[::1]:8080" adds "--listen" and "[::1]:8080",
    // while an empty one adds nothing.
    const auto pass = [&](const char* option, const std::string& value) {
        if (value.empty()) return;
        arguments.push_back(option);
        arguments.push_back(value);
    };
    pass("--listen", dashboard.listen);
    pass("--history", options.historyFile);
    pass("--central", options.central);
    pass("--token-file", dashboard.tokenFile);
    pass("--tls-cert", dashboard.tlsCert);
    pass("--tls-key", dashboard.tlsKey);
    pass("--shift", dashboard.shift);
    // The option is repeated for each name: two names add four arguments.
    for (const std::string& name : dashboard.allowHosts)
        pass("--allow-host", name);
    pass("--request-timeout", dashboard.requestTimeout);
    pass("--mqtt", options.mqtt);
    pass("--mqtt-user", options.mqttUser);
    pass("--mqtt-password-file", options.mqttPasswordFile);
    // These pointers lead into the strings of `arguments`, so they are taken only once the list is
    // complete: a later push_back could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    // A successful execv discards whatever is still buffered in this process, so pending text is
    // written out first.
    err.flush();
    // On success this never returns, and no destructor of this process runs. The path is used as
    // it is, without a search of PATH, and the environment is inherited. The lines below are
    // therefore reached only after a failure.
    execv(program.c_str(), argv.data());
    err << "zelmor-tptool-cli: dashboard: cannot run the line view's program " << program << ": "
        << std::strerror(errno) << '\n';
    return EXIT_FAILED;
}

#endif

}  // namespace zelmor::cli
