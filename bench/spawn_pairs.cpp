// Times two commands as whole processes, side by side in one run: pair after pair,
// the order alternating (A then B, then B then A), each process spawned directly
// with its output thrown away. Prints one JSON object: the median, lowest and highest
// of the per-pair ratios time(B) / time(A), each command's median wall time, and
// each command's largest peak resident memory.
//
//   zelmor_bench_pairs [--pairs N] [--warmup N] [--fsync-a FILE] [--fsync-b FILE]
//                      -- A [ARGS...] -- B [ARGS...]
//
// --fsync-a and --fsync-b: once the command has ended, FILE (what it wrote) is synced
// to the disk, and that time counts as the command's, for a peer that does not sync
// what it writes: as if it had been followed by a program that does, without that
// program's start.
//
// Every run must exit with status 0; the first that does not ends the benchmark.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
    double seconds = 0;
    long maxRssKiB = 0;
};

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Syncs `path` to the disk; the benchmark ends when it cannot.
void SyncFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        std::fprintf(stderr, "zelmor_bench_pairs: cannot sync %s: %s\n", path,
                     std::strerror(errno));
        std::exit(1);
    }
    close(fd);
}

Run Spawn(const std::vector<char*>& argv, const char* sync = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const double start = Now();
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "zelmor_bench_pairs: cannot run %s: %s\n", argv[0],
                     std::strerror(error));
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("zelmor_bench_pairs: wait4");
        std::exit(1);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "zelmor_bench_pairs: %s failed (status %d)\n", argv[0], status);
        std::exit(1);
    }
    if (sync != nullptr) SyncFile(sync);
    const double end = Now();
    return {end - start, usage.ru_maxrss};
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: zelmor_bench_pairs [--pairs N] [--warmup N] [--fsync-a FILE] "
                 "[--fsync-b FILE] -- A [ARGS...] -- B [ARGS...]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 31;
    int warmup = 3;
    const char* syncA = nullptr;
    const char* syncB = nullptr;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (i + 1 >= argc) Usage();
        if (std::strcmp(argv[i], "--pairs") == 0) {
            pairs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--warmup") == 0) {
            warmup = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--fsync-a") == 0) {
            syncA = argv[++i];
        } else if (std::strcmp(argv[i], "--fsync-b") == 0) {
            syncB = argv[++i];
        } else {
            Usage();
        }
    }
    std::vector<char*> a, b;
    std::vector<char*>* current = nullptr;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            current = current == nullptr ? &a : &b;
            continue;
        }
        if (current == nullptr) Usage();
        current->push_back(argv[i]);
    }
    if (a.empty() || b.empty() || pairs < 1 || warmup < 0) Usage();
    a.push_back(nullptr);
    b.push_back(nullptr);

    // Page cache, dynamic loader caches and the processor's clock settle first.
    for (int w = 0; w < warmup; ++w) {
        Spawn(a, syncA);
        Spawn(b, syncB);
    }
    std::vector<double> ratios, timesA, timesB;
    long rssA = 0, rssB = 0;
    for (int p = 0; p < pairs; ++p) {
        Run runA, runB;
        if (p % 2 == 0) {
            runA = Spawn(a, syncA);
            runB = Spawn(b, syncB);
        } else {
            runB = Spawn(b, syncB);
            runA = Spawn(a, syncA);
        }
        ratios.push_back(runB.seconds / runA.seconds);
        timesA.push_back(runA.seconds);
        timesB.push_back(runB.seconds);
        rssA = std::max(rssA, runA.maxRssKiB);
        rssB = std::max(rssB, runB.maxRssKiB);
    }
    std::printf(
        "{\"pairs\": %d, \"ratio_median\": %.4f, \"ratio_min\": %.4f, \"ratio_max\": %.4f, "
        "\"a_median_ms\": %.3f, \"b_median_ms\": %.3f, \"a_max_rss_kib\": %ld, "
        "\"b_max_rss_kib\": %ld}\n",
        pairs, Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()), Median(timesA) * 1e3, Median(timesB) * 1e3,
        rssA, rssB);
    return 0;
}
