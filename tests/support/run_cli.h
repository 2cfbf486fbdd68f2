// Runs the command-line tool as a user would and captures what it prints. Every test
// that starts the tool starts it here.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/types.h>
#endif

namespace zelmor::test {

struct CliResult {
    int exitCode = -1;  // 128 + N when signal N ended it
    std::string out;
    std::string err;
};

// What a run of the tool may take. A tool still running after `time` is killed with
// its whole process group, and the test fails saying so: on the virtual clock every
// command ends within seconds, so only a fault that keeps it going meets the limit,
// which then ends the test instead of leaving it to hang.
struct CliLimits {
    std::chrono::milliseconds time{60'000};
#ifndef _WIN32
    // The largest file the tool may write (RLIMIT_FSIZE), its captured standard output
    // and error included; no limit by default.
    rlim_t fileSize = RLIM_INFINITY;
#endif
};

// Runs the tool with these arguments (no shell is involved) to its end: standard input
// reads `input`, standard output and error are captured.
CliResult RunCli(const std::vector<std::string>& args, const std::string& input = {},
                 const CliLimits& limits = {});

#ifndef _WIN32
// The same with standard output going to `outputPath` (a device such as /dev/full)
// instead of being captured.
CliResult RunCliWithOutput(const std::vector<std::string>& args, const std::string& outputPath,
                           const CliLimits& limits = {});
#endif

// A file in a fresh temporary folder of this test process.
std::string TempFile(const std::string& name, const std::string& contents);

// A folder of the running test's own, empty, in that temporary folder: what one test
// makes there (keys, manifests, databases) is never another's.
std::string TestFolder();

// The arguments with "{file}" replaced by `path` wherever it appears: rows of a table
// name a file that the test makes when it runs.
std::vector<std::string> WithFile(std::vector<std::string> args, const std::string& path);

#ifndef _WIN32
// The tool while it runs, for tests that act on it meanwhile: standard output comes
// through a pipe as the tool writes it, standard input is empty and standard error is
// discarded. A tool still running when this ends is killed. The time limit counts from
// the start, so that a line that never comes does not hang the test either.
class Watchdog;
class RunningCli {
public:
    // `errorPath`: where standard error goes (empty: nowhere). `readerGone`: the
    // reading end of standard output is closed before the tool writes anything, as
    // when the command it is piped into has already ended.
    explicit RunningCli(std::vector<std::string> args, const std::string& errorPath = {},
                        bool readerGone = false, const CliLimits& limits = {});
    ~RunningCli();
    RunningCli(const RunningCli&) = delete;
    RunningCli& operator=(const RunningCli&) = delete;

    bool Started() const { return m_pid > 0; }
    // The next line of standard output with its line end; false once the tool closed it.
    bool ReadLine(std::string& line);
    void Signal(int signal) const;
    // Reads the rest of standard output into `rest` and waits for the end: the exit
    // status, or nullopt when a signal ended the tool (the time limit's kill included).
    std::optional<int> Finish(std::string& rest);

private:
    pid_t m_pid = 0;  // 0 once reaped, or when it did not start
    FILE* m_out = nullptr;
    std::string m_timeLimitText;           // the failure when the time limit ends the tool
    std::unique_ptr<Watchdog> m_watchdog;  // while m_pid is not reaped
};
#endif

}  // namespace zelmor::test
