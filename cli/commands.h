// The commands of the command-line tool that run no procedure on a unit.
#pragma once

#include <iosfwd>
#include <string>

#include "cli/options.h"

namespace zelmor::cli {

int RunList(const GlobalOptions& options, std::ostream& out, std::ostream& err);
int RunHexCheck(const GlobalOptions& options, const std::string& hexPath,
                const std::string& binPath, std::ostream& out, std::ostream& err);

}  // namespace zelmor::cli
