// Runs the command-line tool as a user would and captures what it prints. Every test
// that starts the tool starts it here.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace zelmor::test {

struct CliResult {
    int exitCode = -1;  // 128 + N when signal N ended it
    std::string out;
    std::string err;
};

// Runs the tool with these arguments (no shell is involved) to its end: standard input
// reads `input`, standard output and error are captured.
CliResult RunCli(const std::vector<std::string>& args, const std::string& input = {});

#ifndef _WIN32
// The same with standard output going to `outputPath` (a device such as /dev/full)
// instead of being captured.
CliResult RunCliWithOutput(const std::vector<std::string>& args, const std::string& outputPath);
#endif

// A file in a fresh temporary folder of this test process.
std::string TempFile(const std::string& name, const std::string& contents);

// The arguments with "{file}" replaced by `path` wherever it appears: rows of a table
// name a file that the test makes when it runs.
std::vector<std::string> WithFile(std::vector<std::string> args, const std::string& path);

#ifndef _WIN32
// The tool while it runs, for tests that act on it meanwhile: standard output comes
// through a pipe as the tool writes it, standard input is empty and standard error is
// discarded. A tool still running when this ends is killed.
class RunningCli {
public:
    // `errorPath`: where standard error goes (empty: nowhere). `readerGone`: the
    // reading end of standard output is closed before the tool writes anything, as
    // when the command it is piped into has already ended.
    explicit RunningCli(std::vector<std::string> args, const std::string& errorPath = {},
                        bool readerGone = false);
    ~RunningCli();
    RunningCli(const RunningCli&) = delete;
    RunningCli& operator=(const RunningCli&) = delete;

    bool Started() const { return m_pid > 0; }
    // The next line of standard output with its line end; false once the tool closed it.
    bool ReadLine(std::string& line);
    void Signal(int signal) const;
    // Reads the rest of standard output into `rest` and waits for the end: the exit
    // status, or nullopt when a signal ended the tool.
    std::optional<int> Finish(std::string& rest);

private:
    pid_t m_pid = 0;  // 0 once reaped, or when it did not start
    FILE* m_out = nullptr;
};
#endif

}  // namespace zelmor::test
