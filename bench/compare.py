"""Runs the benchmarks and their peers; prints one "name: value" line per figure."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1]
IMAGE_SIZE = 0x40000


def hex_record(kind, offset, data):
    total = len(data) + (offset >> 8) + (offset & 0xFF) + kind + sum(data)
    body = "%02X%04X%02X" % (len(data), offset, kind) + data.hex().upper()
    return ":" + body + "%02X" % ((-total) & 0xFF)


def full_image_hex(path):
    """A HEX file that fills the whole image with 16-byte records."""
    image = bytes((i * 131 + (i >> 8)) & 0xFF for i in range(IMAGE_SIZE))
    lines = []
    for address in range(0, IMAGE_SIZE, 16):
        if address % 0x10000 == 0:
            lines.append(hex_record(4, 0, bytes([0, address >> 16])))
        lines.append(hex_record(0, address & 0xFFFF, image[address:address + 16]))
    lines.append(":00000001FF")
    with open(path, "w", newline="") as out:
        out.write("\r\n".join(lines) + "\r\n")
    return image


UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def google_benchmark(binary, name, field):
    """The median of a Google Benchmark figure; times in seconds."""
    out = subprocess.run([os.path.join(BIN, binary), "--benchmark_filter=" + name,
                          "--benchmark_repetitions=5", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            if field.endswith("_time"):
                return b[field] * UNIT_SECONDS[b.get("time_unit", "ns")]
            return b[field]
    raise RuntimeError("no median for " + name)


def wall(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    work = tempfile.mkdtemp(prefix="zelmor-bench-")
    hex_path = os.path.join(work, "full.hex")
    image = full_image_hex(hex_path)
    cli = os.path.join(BIN, "zelmor-tptool-cli")

    # The HEX reader in process.
    rate = google_benchmark("zelmor_bench_hex", "BM_ParseFullImage/16$", "bytes_per_second")
    print("hex_parse_mb_per_s: %.0f" % (rate / 1e6))

    # Whole processes, the same file, the same bytes out.
    ours = [cli, "hex-check", hex_path, "--bin", os.path.join(work, "ours.bin")]
    peers = {
        "srec_cat": ["srec_cat", hex_path, "-intel", "-o", os.path.join(work, "srec.bin"), "-binary"],
        "intelhex": ["/usr/bin/python3", "-c",
                     "import sys; from intelhex import IntelHex; IntelHex(sys.argv[1]).tobinfile(sys.argv[2])",
                     hex_path, os.path.join(work, "intelhex.bin")],
    }
    for command in [ours] + list(peers.values()):
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for name in ["ours", "srec", "intelhex"]:
        with open(os.path.join(work, name + ".bin"), "rb") as produced:
            if produced.read() != image:
                raise SystemExit(name + " produced other bytes than the image")
    for name, peer in peers.items():
        ratios = []
        for _ in range(15):
            ratios.append(wall(peer) / wall(ours))
        print("hex_check_vs_%s: %.1f" % (name, statistics.median(ratios)))

    search = google_benchmark("zelmor_bench_search", "BM_SearchOfTheDefaultBench$", "cpu_time")
    print("search_cpu_us: %.1f" % (search * 1e6))

    pacing = subprocess.run([os.path.join(BIN, "zelmor_bench_upgrade_pacing")], check=True,
                            capture_output=True, text=True).stdout.strip()
    print(pacing)

    log_bench = os.path.join(BIN, "zelmor_bench_log_append")
    if os.path.exists(log_bench):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        out = subprocess.run([log_bench, "--growth"], check=True, capture_output=True, text=True,
                             env=env).stdout
        for line in out.splitlines():
            if line.startswith("log_append_growth:"):
                print(line)

    rss = subprocess.run(["/usr/bin/time", "-f", "%M", cli, "--simulate", "--virtual-time", "list"],
                         check=True, capture_output=True, text=True).stderr.strip().splitlines()[-1]
    print("cli_list_peak_rss_mb: %.1f" % (int(rss) / 1024.0))


if __name__ == "__main__":
    main()
