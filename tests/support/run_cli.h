// Runs the command-line tool as a user would and captures what it prints.
#pragma once

#include <string>
#include <vector>

namespace zelmor::test {

struct CliResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the tool with these arguments (no shell is involved).
CliResult RunCli(const std::vector<std::string>& args, const std::string& input = {});

// A file in a fresh temporary folder of this test process.
std::string TempFile(const std::string& name, const std::string& contents);

}  // namespace zelmor::test
