#pragma once

#include <iosfwd>
#include <string>

namespace zelmor::cli {

// Exit statuses.
enum : int { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

struct GlobalOptions {
    bool simulate = false;
    std::string benchFile;
    bool virtualTime = false;
    bool trace = false;
    std::string profileFile;
    bool json = false;
};

int RunList(const GlobalOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zelmor::cli
