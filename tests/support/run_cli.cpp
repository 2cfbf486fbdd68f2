#include "support/run_cli.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include "platform/windows_api.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

namespace zelmor::test {

#ifndef _WIN32
// Kills the tool's process group once the tool has run for its time limit, and reaps
// the tool. The kill never reaches another process: the tool's end is waited for
// without reaping it (WNOWAIT), so its process ID stays its own until the watchdog has
// stopped.
class Watchdog {
public:
    Watchdog(pid_t pid, std::chrono::milliseconds limit)
        : m_pid(pid), m_thread([this, limit] { Watch(limit); }) {}
    ~Watchdog() { Stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Waits for the tool's end and reaps it: its wait status.
    int Wait() {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        Stop();
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    // Whether the tool was killed for running too long.
    bool Fired() {
        std::lock_guard lock(m_mutex);
        return m_fired;
    }

private:
    void Watch(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        if (m_changed.wait_for(lock, limit, [this] { return m_ended; })) return;
        kill(-m_pid, SIGKILL);
        m_fired = true;
    }

    void Stop() {
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    const pid_t m_pid;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;  // the tool has ended (or is being killed by its owner)
    bool m_fired = false;
    std::thread m_thread;  // last: it starts once the rest is there
};
#endif

namespace {

// "the tool did not end within 60 s: zelmor-tptool-cli list", for the failure.
std::string TimeLimitText(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    const long long ms = limit.count();
    std::string text =
        "the tool did not end within " +
        (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
        ": zelmor-tptool-cli";
    for (const std::string& arg : args)
        text += " " + arg;
    return text;
}

#ifdef _WIN32
std::filesystem::path TempDir() {
    static const std::filesystem::path dir = [] {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        const std::string stem = "zelmor-test-" + std::to_string(GetCurrentProcessId()) + "-";
        for (unsigned attempt = 0; attempt < 1000; ++attempt) {
            std::filesystem::path candidate = base / (stem + std::to_string(attempt));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) return candidate;
        }
        throw std::runtime_error("cannot make a temporary folder");
    }();
    return dir;
}

std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    const int count =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), count);
    return wide;
}

// One argument quoted the way the C runtime's command-line parser splits it again.
void AppendQuoted(std::wstring& commandLine, const std::wstring& argument) {
    if (!commandLine.empty()) commandLine += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        commandLine += argument;
        return;
    }
    commandLine += L'"';
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double only before a quote.
        commandLine.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        commandLine += c;
    }
    commandLine.append(2 * backslashes, L'\\');
    commandLine += L'"';
}

// The tool writes text mode, so its lines end in CR LF here; the tests read lines.
std::string WithoutCarriageReturns(std::string text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        result += text[i];
    }
    return result;
}
#else
// Starts the tool with its standard input, output and error on these descriptors.
// The child gets only those three: everything here is opened close-on-exec. 0 when it
// cannot start.
std::filesystem::path TempDir();

// The tool leads a process group of its own, so that the time limit ends whatever it
// started as well.
pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err,
            const CliLimits& limits) {
    TempDir();  // which also gives the tool a history folder of this test's own
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
    // A file size limit ends a program with SIGXFSZ unless the program ignores it; the
    // tool starts with the signal's default action, whatever this process inherited.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    if (limits.fileSize != RLIM_INFINITY) {
        flags |= POSIX_SPAWN_SETSIGDEF;
        posix_spawnattr_setsigdefault(&attributes, &defaults);
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<std::string> argvStrings{ZELMOR_CLI_PATH};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child takes its limits from this process: the file size limit is this
    // process's own while the child is made (this process writes nothing meanwhile).
    rlimit saved{};
    const bool limitFileSize =
        limits.fileSize != RLIM_INFINITY && getrlimit(RLIMIT_FSIZE, &saved) == 0;
    if (limitFileSize) {
        rlimit small = saved;
        small.rlim_cur = limits.fileSize;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, ZELMOR_CLI_PATH, &actions, &attributes, argv.data(), environ) != 0)
        pid = 0;
    if (limitFileSize) setrlimit(RLIMIT_FSIZE, &saved);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int OpenCloseOnExec(const std::string& path, int flags) {
    return open(path.c_str(), flags | O_CLOEXEC, 0600);
}

std::filesystem::path TempDir() {
    static const std::filesystem::path dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zelmor-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        // The tool's history of units goes to this test's own folder, never the user's.
        setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
        return std::filesystem::path(pattern);
    }();
    return dir;
}

// Runs the tool on these descriptors (closed here, -1 when one could not be opened) to
// its end: its exit status, or 128 + N when signal N ended it; -1 when it did not start.
// A tool that outlives its time limit fails the test.
int SpawnAndWait(const std::vector<std::string>& args, int in, int out, int err,
                 const CliLimits& limits) {
    const pid_t pid = in >= 0 && out >= 0 && err >= 0 ? Spawn(args, in, out, err, limits) : 0;
    for (int fd : {in, out, err})
        if (fd >= 0) close(fd);
    if (pid <= 0) return -1;
    Watchdog watchdog(pid, limits.time);
    const int status = watchdog.Wait();
    if (watchdog.Fired()) ADD_FAILURE() << TimeLimitText(args, limits.time);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string TestFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const auto folder = std::filesystem::path(TempFile("folder", "")).parent_path() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    return folder.string();
}

std::string TempFile(const std::string& name, const std::string& contents) {
    const auto path = TempDir() / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
}

std::vector<std::string> WithFile(std::vector<std::string> args, const std::string& path) {
    static const std::string placeholder = "{file}";
    for (std::string& arg : args) {
        for (size_t at = arg.find(placeholder); at != std::string::npos;
             at = arg.find(placeholder, at + path.size())) {
            arg.replace(at, placeholder.size(), path);
        }
    }
    return args;
}

CliResult RunCli(const std::vector<std::string>& args, const std::string& input,
                 const CliLimits& limits) {
    static int run = 0;
    const std::string base = "run-" + std::to_string(++run);
    const std::string inPath = TempFile(base + ".in", input);
    const std::string outPath = (TempDir() / (base + ".out")).string();
    const std::string errPath = (TempDir() / (base + ".err")).string();

#ifdef _WIN32
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    auto open = [&inherit](const std::string& path, bool write) {
        return CreateFileW(Widen(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE in = open(inPath, false);
    HANDLE out = open(outPath, true);
    HANDLE err = open(errPath, true);

    const std::wstring program = Widen(ZELMOR_CLI_PATH);
    std::wstring commandLine;
    AppendQuoted(commandLine, program);
    for (const std::string& a : args)
        AppendQuoted(commandLine, Widen(a));

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    CliResult result;
    if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
        CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &startup, &process)) {
        const DWORD limit = static_cast<DWORD>(limits.time.count());
        if (WaitForSingleObject(process.hProcess, limit) == WAIT_TIMEOUT) {
            TerminateProcess(process.hProcess, 128 + 9);
            WaitForSingleObject(process.hProcess, INFINITE);
            ADD_FAILURE() << TimeLimitText(args, limits.time);
        }
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) result.exitCode = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    for (HANDLE h : {in, out, err})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    result.out = WithoutCarriageReturns(Slurp(outPath));
    result.err = WithoutCarriageReturns(Slurp(errPath));
    return result;
#else
    CliResult result;
    result.exitCode = SpawnAndWait(args, OpenCloseOnExec(inPath, O_RDONLY),
                                   OpenCloseOnExec(outPath, O_WRONLY | O_CREAT | O_TRUNC),
                                   OpenCloseOnExec(errPath, O_WRONLY | O_CREAT | O_TRUNC), limits);
    result.out = Slurp(outPath);
    result.err = Slurp(errPath);
    return result;
#endif
}

#ifndef _WIN32
CliResult RunCliWithOutput(const std::vector<std::string>& args, const std::string& outputPath,
                           const CliLimits& limits) {
    static int run = 0;
    const std::string errPath =
        (TempDir() / ("run-output-" + std::to_string(++run) + ".err")).string();
    CliResult result;
    result.exitCode = SpawnAndWait(args, OpenCloseOnExec("/dev/null", O_RDONLY),
                                   OpenCloseOnExec(outputPath, O_WRONLY),
                                   OpenCloseOnExec(errPath, O_WRONLY | O_CREAT | O_TRUNC), limits);
    result.err = Slurp(errPath);
    return result;
}

RunningCli::RunningCli(std::vector<std::string> args, const std::string& errorPath, bool readerGone,
                       const CliLimits& limits)
    : m_timeLimitText(TimeLimitText(args, limits.time)) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    if (readerGone) close(pipeFds[0]);
    const int in = OpenCloseOnExec("/dev/null", O_RDONLY);
    const int err = errorPath.empty() ? OpenCloseOnExec("/dev/null", O_WRONLY)
                                      : OpenCloseOnExec(errorPath, O_WRONLY | O_CREAT | O_TRUNC);
    if (in >= 0 && err >= 0) m_pid = Spawn(args, in, pipeFds[1], err, limits);
    if (m_pid > 0) m_watchdog = std::make_unique<Watchdog>(m_pid, limits.time);
    for (int fd : {in, err, pipeFds[1]})
        if (fd >= 0) close(fd);
    if (!readerGone) m_out = fdopen(pipeFds[0], "r");
}

RunningCli::~RunningCli() {
    if (m_pid > 0) {
        kill(-m_pid, SIGKILL);
        m_watchdog->Wait();
        if (m_watchdog->Fired()) ADD_FAILURE() << m_timeLimitText;
    }
    if (m_out) fclose(m_out);
}

bool RunningCli::ReadLine(std::string& line) {
    line.clear();
    if (!m_out) return false;
    char* buffer = nullptr;
    size_t size = 0;
    const ssize_t length = getline(&buffer, &size, m_out);
    if (length > 0) line.assign(buffer, static_cast<size_t>(length));
    free(buffer);
    return length > 0;
}

void RunningCli::Signal(int signal) const {
    if (m_pid > 0) kill(m_pid, signal);
}

std::optional<int> RunningCli::Finish(std::string& rest) {
    std::string line;
    while (ReadLine(line))
        rest += line;
    if (m_pid <= 0) return std::nullopt;
    const int status = m_watchdog->Wait();
    m_pid = 0;
    if (m_watchdog->Fired()) {
        ADD_FAILURE() << m_timeLimitText;
        return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}
#endif

}  // namespace zelmor::test
