// The station's heap over a long run: a simulated station on the virtual clock takes
// unit after unit on one port (each a bridge taken off the bus a second after its
// upgrade), and the heap in use (every arena, mapped chunks included) is read as each
// unit's end is counted. The figure is the growth from the end of the first units to
// the end of the last, per unit: what the station and the bench keep of units that
// have left.
//
//     zelmor_bench_station_heap HEX [UNITS [WARMUP]]
//
// prints "station_heap_kib_per_unit: X (...)".
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "cli/definition.h"
#include "cli/station.h"

namespace {

size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Takes the station's lines and reads the heap at each count of ended units
// ("N done, M failed, K running").
class CountingLines final : public std::streambuf {
public:
    std::vector<size_t> heapAtEnd;  // by ended units, from the first

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return 0;
        std::lock_guard lock(m_lock);
        if (c == '\n') {
            if (m_line.find(" done, ") != std::string::npos) heapAtEnd.push_back(HeapInUse());
            m_line.clear();
        } else {
            m_line.push_back(static_cast<char>(c));
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i)
            overflow(static_cast<unsigned char>(s[i]));
        return n;
    }

private:
    std::mutex m_lock;
    std::string m_line;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace zelmor::cli;
    if (argc < 2) {
        std::cerr << "usage: zelmor_bench_station_heap HEX [UNITS [WARMUP]]\n";
        return 2;
    }
    const std::string hex = argv[1];
    const int units = argc > 2 ? std::atoi(argv[2]) : 1024;  // the bench's most arrivals
    const int warmup = argc > 3 ? std::atoi(argv[3]) : 24;
    if (units <= warmup || warmup < 1) {
        std::cerr << "zelmor_bench_station_heap: UNITS must be above WARMUP, and WARMUP above 0\n";
        return 2;
    }

    const std::filesystem::path bench =
        std::filesystem::temp_directory_path() /
        ("zelmor-station-heap-" + std::to_string(getpid()) + ".json");
    {
        std::ofstream out(bench);
        out << R"({"devices": [], "arrivals": [)";
        for (int i = 0; i < units; ++i) {
            out << (i ? "," : "") << R"({"at": )" << 1000 + i * 20000
                << R"(, "device": {"kind": "bridge", "path": "sim/bridge-)" << i
                << R"(", "port": "1-3", "controller": {}, "unplugAfterUpgradeMs": 1000}})";
        }
        out << "]}\n";
        if (!out) {
            std::cerr << "zelmor_bench_station_heap: cannot write " << bench << '\n';
            return 1;
        }
    }

    const std::vector<std::string> arguments = {"zelmor-tptool-cli", "--simulate=" + bench.string(),
                                                "--virtual-time",    "--yes",
                                                "--no-history",      "--no-progress",
                                                "station",           hex,
                                                "--stop-after",      std::to_string(units)};
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    std::unique_ptr<CliDefinition> cli = MakeCliDefinition(arguments);
    cli->app.parse(static_cast<int>(pointers.size()), pointers.data());
    if (auto refused = ShapeInvocation(*cli, std::cerr)) return *refused;

    CountingLines errLines;
    std::ostream err(&errLines);
    // Standard output goes nowhere, as to a terminal: only the line being written is held.
    CountingLines outLines;
    std::ostream out(&outLines);
    std::istringstream in;
    const int code = RunStation(cli->invocation.options, cli->invocation.station, in, out, err);
    std::filesystem::remove(bench);
    const std::vector<size_t>& heap = errLines.heapAtEnd;
    if (code != 0 || heap.size() != static_cast<size_t>(units)) {
        std::cerr << "zelmor_bench_station_heap: the station ended with " << code << " after "
                  << heap.size() << " of " << units << " units\n";
        return 1;
    }
    const double first = static_cast<double>(heap[static_cast<size_t>(warmup - 1)]) / 1024.0;
    const double last = static_cast<double>(heap.back()) / 1024.0;
    const double perUnit = (last - first) / (units - warmup);
    std::printf(
        "station_heap_kib_per_unit: %.3f (heap %.0f KiB after %d units, %.0f KiB after %d)\n",
        perUnit, first, warmup, last, units);
    return 0;
}
