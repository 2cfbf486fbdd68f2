/*
 * Starts the signify-openbsd program as a child process to make key pairs and sign files, one run
 * per call. Both public functions build an argument list for the shared helper, which waits for
 * the child and turns a failed run into a test failure.
 */
#include "support/signify_keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace zelmor::test {

namespace {

// Runs signify with these arguments, its output into a log beside the files; the test
// fails with the log (signify's messages, never a key) when it does not succeed.
void Signify(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv{const_cast<char*>("signify-openbsd")};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these in order: standard output must be on the log before descriptor 2 is
    // duplicated from it, or messages on standard error would miss the log.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "signify-openbsd cannot be started (scripts/setup installs it)";
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::stringstream said;
    said << std::ifstream(log).rdbuf();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "signify-openbsd " << args.front() << " failed: " << said.str();
}

}  // namespace

SignifyKeyFiles MakeSignifyKey(const std::string& folder, const std::string& name) {
    const SignifyKeyFiles files{folder + "/" + name + ".pub", folder + "/" + name + ".sec"};
    // A failed ASSERT leaves only the helper, so the paths come back even when no key was made.
    Signify({"-G", "-n", "-p", files.publicKey, "-s", files.secretKey}, folder + "/signify.log");
    return files;
}

void SignWithSignify(const std::string& secretKey, const std::string& file) {
    Signify({"-S", "-s", secretKey, "-m", file}, file + ".signify.log");
}

}  // namespace zelmor::test
