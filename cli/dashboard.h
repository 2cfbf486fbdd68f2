// The dashboard command: the line view's server, a program of its own
// (zelmor-tptool-dashboard) that this command runs in its place, so that the web
// server and TLS are loaded by it alone and never by the tool's other commands.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace zelmor::cli {

struct CliDefinition;

struct DashboardOptions {
    std::string listen;     // ADDRESS:PORT; empty: the server's default, 127.0.0.1:8080
    std::string tokenFile;  // the access token's file
    std::string tlsCert;
    std::string tlsKey;
    std::string shift;                    // HH:MM-HH:MM
    std::vector<std::string> allowHosts;  // names a request's Host may give besides the address
    std::string requestTimeout;           // SECONDS; empty: the server's default, 10
};

// Adds the command and its options to the definition.
void DefineDashboard(CliDefinition& cli);

// Runs the line view's program with the options; returns only when it cannot be run.
int RunDashboard(const GlobalOptions& options, const DashboardOptions& dashboard,
                 std::ostream& err);

}  // namespace zelmor::cli
