#include "support/run_cli.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include "platform/windows_api.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace zelmor::test {

namespace {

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

pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err) {
    TempDir();  // which also gives the tool a history folder of this test's own
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);

    std::vector<std::string> argvStrings{ZELMOR_CLI_PATH};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawn(&pid, ZELMOR_CLI_PATH, &actions, nullptr, argv.data(), environ) != 0) pid = 0;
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
int SpawnAndWait(const std::vector<std::string>& args, int in, int out, int err) {
    const pid_t pid = in >= 0 && out >= 0 && err >= 0 ? Spawn(args, in, out, err) : 0;
    for (int fd : {in, out, err})
        if (fd >= 0) close(fd);
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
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

CliResult RunCli(const std::vector<std::string>& args, const std::string& input) {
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
        WaitForSingleObject(process.hProcess, INFINITE);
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
                                   OpenCloseOnExec(errPath, O_WRONLY | O_CREAT | O_TRUNC));
    result.out = Slurp(outPath);
    result.err = Slurp(errPath);
    return result;
#endif
}

#ifndef _WIN32
CliResult RunCliWithOutput(const std::vector<std::string>& args, const std::string& outputPath) {
    static int run = 0;
    const std::string errPath =
        (TempDir() / ("run-output-" + std::to_string(++run) + ".err")).string();
    CliResult result;
    result.exitCode = SpawnAndWait(args, OpenCloseOnExec("/dev/null", O_RDONLY),
                                   OpenCloseOnExec(outputPath, O_WRONLY),
                                   OpenCloseOnExec(errPath, O_WRONLY | O_CREAT | O_TRUNC));
    result.err = Slurp(errPath);
    return result;
}

RunningCli::RunningCli(std::vector<std::string> args, const std::string& errorPath,
                       bool readerGone) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    if (readerGone) close(pipeFds[0]);
    const int in = OpenCloseOnExec("/dev/null", O_RDONLY);
    const int err = errorPath.empty() ? OpenCloseOnExec("/dev/null", O_WRONLY)
                                      : OpenCloseOnExec(errorPath, O_WRONLY | O_CREAT | O_TRUNC);
    if (in >= 0 && err >= 0) m_pid = Spawn(args, in, pipeFds[1], err);
    for (int fd : {in, err, pipeFds[1]})
        if (fd >= 0) close(fd);
    if (!readerGone) m_out = fdopen(pipeFds[0], "r");
}

RunningCli::~RunningCli() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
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
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = 0;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}
#endif

}  // namespace zelmor::test
