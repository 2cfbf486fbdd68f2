// The commands of the command-line tool that act on one device or none.
#pragma once

#include <iosfwd>
#include <string>

#include "cli/options.h"

namespace zelmor::cli {

int RunList(const GlobalOptions& options, std::ostream& out, std::ostream& err);
int RunUpgrade(const GlobalOptions& options, int number, const std::string& hexPath,
               std::istream& in, std::ostream& out, std::ostream& err);
int RunCalibrate(const GlobalOptions& options, int number, std::istream& in, std::ostream& out,
                 std::ostream& err);
int RunHexCheck(const GlobalOptions& options, const std::string& hexPath,
                const std::string& binPath, std::ostream& out, std::ostream& err);

}  // namespace zelmor::cli
