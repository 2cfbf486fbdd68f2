"""Runs the benchmarks and their peers and prints one line per figure:

    name: VALUE [MIN..MAX] (N pairs)

VALUE is the median, MIN and MAX the spread. Whole programs are timed by
zelmor_bench_pairs, which spawns them itself, in pairs, alternating which of the two
goes first; a ratio is the median of the per-pair ratios. This script only prepares
the inputs, checks that every program produced the same bytes, and prints.
"""
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

import central_bench

BIN = sys.argv[1]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGE_SIZE = 0x40000
PAIRS = 31


def tool(name):
    return os.path.join(BIN, name)


def hex_record(kind, offset, data):
    total = len(data) + (offset >> 8) + (offset & 0xFF) + kind + sum(data)
    body = "%02X%04X%02X" % (len(data), offset, kind) + data.hex().upper()
    return ":" + body + "%02X" % ((-total) & 0xFF)


def write_hex(path, chunks):
    """Writes a HEX file of (address, bytes) chunks in 16-byte records, in address order.
    Returns the lowest address, the image from there to past the highest (0xFF between
    the records) and whether there are such gaps."""
    lines = []
    base = None
    image = {}
    for address, data in sorted(chunks):
        for offset in range(0, len(data), 16):
            at = address + offset
            if at >> 16 != base:
                base = at >> 16
                lines.append(hex_record(4, 0, bytes([0, base])))
            piece = data[offset:offset + 16]
            lines.append(hex_record(0, at & 0xFFFF, piece))
            for i, b in enumerate(piece):
                image[at + i] = b
    lines.append(":00000001FF")
    with open(path, "w", newline="") as out:
        out.write("\r\n".join(lines) + "\r\n")
    low, high = min(image), max(image) + 1
    return low, bytes(image.get(a, 0xFF) for a in range(low, high)), len(image) != high - low


def pattern(size, seed):
    return bytes((i * 131 + (i >> 8) + seed) & 0xFF for i in range(size))


def hex_files(work):
    """The full image, a 4 KiB image, and records scattered over the whole image."""
    files = {}
    path = os.path.join(work, "full.hex")
    files["full"] = (path,) + write_hex(path, [(0, pattern(IMAGE_SIZE, 0))])
    path = os.path.join(work, "small.hex")
    files["small"] = (path,) + write_hex(path, [(0, pattern(0x1000, 7))])
    rng = random.Random(16)
    blocks = sorted(rng.sample(range(1, IMAGE_SIZE // 16 - 1), 400))
    scattered = [(0, pattern(16, 1))] + [(b * 16, pattern(16, b)) for b in blocks]
    scattered.append((IMAGE_SIZE - 16, pattern(16, 2)))
    path = os.path.join(work, "sparse.hex")
    files["sparse"] = (path,) + write_hex(path, scattered)
    return files


def pairs(a, b, count=PAIRS, env=None, warmup=3, sync_b=None):
    """time(b) / time(a) over `count` pairs, after `warmup` unmeasured ones. With `sync_b`,
    that file (b's output) is synced to the disk after each run of b, within its time."""
    options = ["--pairs", str(count), "--warmup", str(warmup)]
    if sync_b:
        options += ["--fsync-b", sync_b]
    out = subprocess.run([tool("zelmor_bench_pairs")] + options + ["--"] + a + ["--"] + b,
                         check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out)


def show(name, median, low, high, count, what, digits=2):
    print("%s: %.*f [%.*f..%.*f] (%d %s)" % (name, digits, median, digits, low, digits, high,
                                             count, what))


def show_pairs(name, result, digits=2):
    show(name, result["ratio_median"], result["ratio_min"], result["ratio_max"], result["pairs"],
         "pairs", digits)


def google_benchmark(binary, pattern_, repetitions=9):
    """Each repetition's results by benchmark name; repetitions of different benchmarks
    interleave, so that the i-th of each ran side by side."""
    out = subprocess.run([tool(binary), "--benchmark_filter=" + pattern_,
                          "--benchmark_repetitions=%d" % repetitions,
                          "--benchmark_enable_random_interleaving=true",
                          "--benchmark_report_aggregates_only=false",
                          "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            runs.setdefault(b["run_name"], []).append(b)
    return runs


def hex_comparisons(work):
    files = hex_files(work)
    intelhex = ["/usr/bin/python3", "-c",
                "import sys; from intelhex import IntelHex; IntelHex(sys.argv[1]).tobinfile(sys.argv[2])"]
    for name, (path, low, image, gaps) in files.items():
        outs = {k: os.path.join(work, "%s.%s.bin" % (name, k)) for k in ("ours", "srec", "intelhex")}
        ours = [tool("zelmor-tptool-cli"), "hex-check", path, "--bin", outs["ours"]]
        # srec_cat writes gaps as nothing and places the first byte at its address:
        # the fill and the offset give the bytes hex-check and intelhex give.
        srec = ["srec_cat", path, "-intel"]
        if gaps:
            srec += ["-fill", "0xFF", "0x%X" % low, "0x%X" % (low + len(image))]
        if low:
            srec += ["-offset", "-0x%X" % low]
        srec += ["-o", outs["srec"], "-binary"]
        peer = intelhex + [path, outs["intelhex"]]
        for command in (ours, srec, peer):
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for who, out in outs.items():
            with open(out, "rb") as produced:
                if produced.read() != image:
                    raise SystemExit("%s gave other bytes than the image of %s.hex" % (who, name))
        suffix = "" if name == "full" else "_" + name
        # srec_cat does not sync what it writes, and hex-check --bin does: its output is
        # synced after it, as a program run after it would.
        show_pairs("hex_check_bin_vs_srec_cat_synced" + suffix,
                   pairs(ours, srec, sync_b=outs["srec"]), 1)
        show_pairs("hex_check_bin_vs_intelhex" + suffix, pairs(ours, peer, 15), 1)

    path = files["full"][0]
    check = [tool("zelmor-tptool-cli"), "hex-check", path]
    show_pairs("hex_check_over_hash_floor",
               pairs([tool("zelmor_bench_hash_floor"), path], check, 61))
    # What --bin adds: writing the output, syncing it to the disk and renaming it.
    result = pairs(check, check + ["--bin", os.path.join(work, "full.ours.bin")])
    print("hex_check_bin_ms: %.2f (without --bin %.2f; the output's write, sync and rename "
          "%.2f)" % (result["b_median_ms"], result["a_median_ms"],
                     result["b_median_ms"] - result["a_median_ms"]))


def hex_parser():
    runs = google_benchmark("zelmor_bench_hex", "BM_(ParseFullImage|ByteSumFullImage)/16$")
    parse = [r["bytes_per_second"] for r in runs["BM_ParseFullImage/16"]]
    total = [r["bytes_per_second"] for r in runs["BM_ByteSumFullImage/16"]]
    rates = [p / 1e6 for p in parse]
    show("hex_parse_mb_per_s", statistics.median(rates), min(rates), max(rates), len(rates),
         "runs", 0)
    ratios = [p / s for p, s in zip(parse, total)]
    show("hex_parse_over_byte_sum", statistics.median(ratios), min(ratios), max(ratios),
         len(ratios), "runs")


def search():
    runs = google_benchmark("zelmor_bench_search", "BM_SearchOfTheDefaultBench$")
    unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3}
    times = [r["cpu_time"] * unit[r.get("time_unit", "ns")] for r in runs["BM_SearchOfTheDefaultBench"]]
    show("search_cpu_us", statistics.median(times), min(times), max(times), len(times), "runs", 1)


def instructions(command, env):
    """The instructions a whole run of `command` executes, every thread counted by
    callgrind; a process it forks (Qt's attempt at starting a session bus) is not."""
    with tempfile.NamedTemporaryFile(prefix="zelmor-callgrind-") as out:
        err = subprocess.run(["valgrind", "--tool=callgrind", "--child-silent-after-fork=yes",
                              "--callgrind-out-file=" + out.name] + command,
                             check=True, capture_output=True, text=True, env=env).stderr
    for line in err.splitlines():
        if "refs:" in line:
            return int(line.split()[-1].replace(",", ""))
    raise SystemExit("callgrind counted nothing for " + command[0])


class VirtualDisplay:
    """An X server of its own (Xvfb) for the desktop program, as users run it on X11."""

    def __init__(self):
        read, write = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0",
                                        "1280x1024x24", "-nolisten", "tcp"],
                                       pass_fds=(write,), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as numbers:
            number = numbers.readline().strip()
        if not number:
            self.server.kill()
            raise SystemExit("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        self.server.terminate()
        self.server.wait()


def desktop(work):
    program = tool("zelmor-tptool")
    if not os.path.exists(program):
        return
    config = os.path.join(work, "config")
    runtime = os.path.join(work, "runtime")
    os.makedirs(config, exist_ok=True)
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    ours = [program, "--simulate", "--virtual-time", "--quit-after-first-paint"]
    floor = [tool("zelmor_bench_qt_floor")]
    screen = VirtualDisplay()
    try:
        env = dict(os.environ, DISPLAY=screen.display, QT_QPA_PLATFORM="xcb",
                   XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=runtime)
        result = pairs(floor, ours, env=env)
        show_pairs("gui_first_paint_over_qt_floor", result)
        print("gui_first_paint_ms: %.1f (Qt floor %.1f; peak memory %.1f MiB, Qt floor %.1f MiB)" %
              (result["b_median_ms"], result["a_median_ms"], result["b_max_rss_kib"] / 1024.0,
               result["a_max_rss_kib"] / 1024.0))

        # Instructions do not depend on what else the machine is doing, as the times
        # above do: both programs under callgrind, every thread counted.
        counts = [instructions(command, env) for command in (floor, ours)]
        print("gui_first_paint_instructions_over_qt_floor: %.2f (%.1f M against %.1f M)" %
              (counts[1] / counts[0], counts[1] / 1e6, counts[0] / 1e6))
    finally:
        screen.close()

    log_bench = tool("zelmor_bench_log_append")
    if os.path.exists(log_bench):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=config,
                   XDG_RUNTIME_DIR=runtime)
        out = subprocess.run([log_bench, "--growth"], check=True, capture_output=True, text=True,
                             env=env).stdout
        for line in out.splitlines():
            if line.startswith("log_append_growth:"):
                print(line)


def cli_memory():
    sizes = []
    for _ in range(5):
        err = subprocess.run(["/usr/bin/time", "-f", "%M", tool("zelmor-tptool-cli"), "--simulate",
                              "--virtual-time", "list"],
                             check=True, capture_output=True, text=True).stderr
        sizes.append(int(err.strip().splitlines()[-1]) / 1024.0)
    show("cli_list_peak_rss_mb", statistics.median(sizes), min(sizes), max(sizes), len(sizes),
         "runs", 1)


def station_heap():
    """The station's heap growth per unit over 1,000 units on the simulated bench
    (virtual clock), read by mallinfo2 in the station's own process (3 runs)."""
    values = []
    details = []
    for _ in range(3):
        line = subprocess.run([tool("zelmor_bench_station_heap"),
                               os.path.join(ROOT, "res", "sample-firmware.hex")],
                              check=True, capture_output=True, text=True).stdout.strip()
        value, detail = line.split(": ", 1)[1].split(" ", 1)
        values.append(float(value))
        details.append(detail)
    show("station_heap_kib_per_unit", statistics.median(values), min(values), max(values),
         len(values), "runs", 3)
    print("station_heap: %s" % details[len(details) // 2])


def real_clock_upgrades(work):
    """The USB upgrade on the real clock: with the device waits over the fixed ones, and
    eight controllers at once over one."""
    image = os.path.join(work, "upgrade-4k.hex")
    write_hex(image, [(0, pattern(0x1000, 7))])
    cli = [tool("zelmor-tptool-cli"), "--yes", "--no-history", "--no-progress"]
    fixed = cli + ["--simulate", "upgrade", "3", image]
    device = cli + ["--simulate", "--wait=device", "upgrade", "3", image]
    # Each run takes tens of seconds on the real clock: one pair, no warm-up.
    show_pairs("usb_upgrade_device_wait_speedup", pairs(device, fixed, count=1, warmup=0))
    bench = os.path.join(work, "eight.json")
    with open(bench, "w") as out:
        json.dump({"devices": [{"kind": "usb-touch", "index": 2 * i, "path": "sim/usb-%d" % i,
                                "bootloaderIndex": 2 * i + 1, "bootloaderPath": "sim/boot-%d" % i}
                               for i in range(8)]}, out)
    one = cli + ["--simulate=" + bench, "upgrade", "--port", "1-1", image]
    eight = cli + ["--simulate=" + bench, "upgrade", "--all", image]
    show_pairs("parallel_upgrade_8_over_1", pairs(one, eight, count=1, warmup=0))


def machine():
    model = "unknown processor"
    virtual = False
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name") and model == "unknown processor":
                model = line.split(":", 1)[1].strip()
            if line.startswith("flags") and " hypervisor" in line:
                virtual = True
    print("machine: %s, %d cores%s, Linux %s" % (model, os.cpu_count(),
                                                 " (virtual machine)" if virtual else "",
                                                 platform.release()))


def install_programs(work):
    """Copies the built programs, as a package installs them. A file just written by the
    linker sits in the file cache in small pieces, and starts 5 to 10 % slower than the
    same file written whole, as the peers from Debian are."""
    global BIN
    installed = os.path.join(work, "bin")
    os.makedirs(installed)
    for name in os.listdir(BIN):
        path = os.path.join(BIN, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            shutil.copy2(path, installed)
    BIN = installed


def dashboard_update(work):
    """A unit's end (its record's commit) to its row on the line view's page in headless
    Chromium: 50 units on two simulated stations, the 95th percentile of the times."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "browser"))
    import line_view
    latencies, missing = line_view.live_latencies(tool("zelmor-tptool-cli"), work)
    values = list(latencies.values())
    print("dashboard_update_p95_ms: %.0f [%.0f..%.0f] (%d units, %d never shown)"
          % (line_view.percentile(values, 0.95), min(values), max(values), len(values),
             len(missing)))


def dashboard_keepalive(work, count=201):
    """A response of the line view to a client that keeps its connection (Python's
    http.client, which opens a new one only when the server closed the last) over one to
    a client that opens a new connection for each request: /api/recent of an empty
    history, pair after pair, alternating which goes first; the median of the ratios."""
    import http.client
    import time
    sys.path.insert(0, os.path.join(ROOT, "tests", "browser"))
    import line_view
    with line_view.Dashboard(tool("zelmor-tptool-cli"), os.path.join(work, "empty.db")) as view:
        host, port = view.url.split("//")[1].rstrip("/").split(":")
        kept = http.client.HTTPConnection(host, int(port))

        def ask(connection):
            start = time.perf_counter()
            connection.request("GET", "/api/recent")
            response = connection.getresponse()
            response.read()
            assert response.status == 200, response.status
            return time.perf_counter() - start

        def fresh():
            connection = http.client.HTTPConnection(host, int(port))
            try:
                return ask(connection)
            finally:
                connection.close()

        for _ in range(5):
            ask(kept), fresh()
        ratios, kepts, news = [], [], []
        for i in range(count):
            if i % 2:
                new = fresh()
                old = ask(kept)
            else:
                old = ask(kept)
                new = fresh()
            ratios.append(old / new)
            kepts.append(old)
            news.append(new)
        kept.close()
    show("dashboard_keepalive_over_new", statistics.median(ratios), min(ratios), max(ratios),
         count, "pairs; %.2f ms against %.2f ms; goal: at most 1.5"
         % (statistics.median(kepts) * 1000, statistics.median(news) * 1000))


def main():
    work = tempfile.mkdtemp(prefix="zelmor-bench-")
    install_programs(work)
    machine()
    hex_parser()
    hex_comparisons(work)
    search()
    print(subprocess.run([tool("zelmor_bench_upgrade_pacing"), "5"], check=True,
                         capture_output=True, text=True).stdout.strip())
    desktop(work)
    cli_memory()
    station_heap()
    real_clock_upgrades(work)
    central_bench.run(tool, work, show, pairs, show_pairs,
                      os.path.join(ROOT, "res", "sample-firmware.hex"))
    dashboard_keepalive(work)
    dashboard_update(work)


if __name__ == "__main__":
    main()
