"""What the line view's browser tests and its benchmark share: the server started as a
user starts it, simulated stations that end units into a history, headless Chromium
driven through Debian's chromedriver, and the time from a record's commit to its row on
the page."""
import json
import os
import random
import signal
import sqlite3
import subprocess
import threading
import time
import urllib.request

SAMPLE_HEX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "res",
                          "sample-firmware.hex")


class Dashboard:
    """`zelmor-tptool-cli dashboard` on a free port of 127.0.0.1; `url` once it listens."""

    def __init__(self, cli, history, *extra):
        self.process = subprocess.Popen(
            [cli, "dashboard", "--listen", "127.0.0.1:0", "--history", history] + list(extra),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        line = self.process.stdout.readline()
        if not line.startswith("Line view on "):
            self.process.wait(10)
            raise RuntimeError("the line view did not start: " + line + self.process.stderr.read())
        self.url = line.split()[3]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                return self.process.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                raise
            finally:
                self.process.stdout.close()
                self.process.stderr.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


_PORTS = random.Random(os.getpid())  # each call's ports, another order in each process


def free_port():
    """A free port for a broker, below the system's range of ephemeral ports (32768 and
    up): there no client's own end of a connection can take it while the broker is away,
    and a client connecting to it cannot be connected to itself."""
    import socket
    for port in _PORTS.sample(range(20000, 32000), 1000):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below 32000")


class Broker:
    """A mosquitto broker of the test's own on 127.0.0.1, its persistence in `folder`;
    with `passwords` ({user: password}) only those logins are let in."""

    def __init__(self, folder, port=None, passwords=None):
        import pwd
        self.folder = folder
        self.port = port or free_port()
        self.passwords = passwords
        os.makedirs(folder, exist_ok=True)
        config = os.path.join(folder, "mosquitto.conf")
        lines = ["listener %d 127.0.0.1" % self.port, "persistence true",
                 "persistence_location %s/" % folder, "autosave_interval 1",
                 "user %s" % pwd.getpwuid(os.getuid()).pw_name]
        if passwords:
            password_file = os.path.join(folder, "passwords")
            open(password_file, "w").close()
            for user, password in passwords.items():
                subprocess.run(["mosquitto_passwd", "-b", password_file, user, password],
                               check=True, capture_output=True)
            os.chmod(password_file, 0o600)
            lines += ["allow_anonymous false", "password_file " + password_file]
        else:
            lines.append("allow_anonymous true")
        with open(config, "w") as out:
            out.write("\n".join(lines) + "\n")
        self.config = config
        self.process = None
        self.start()

    def start(self):
        log = open(os.path.join(self.folder, "broker.log"), "a")
        # In /usr/sbin, which a user's PATH may not hold.
        self.process = subprocess.Popen(["/usr/sbin/mosquitto", "-c", self.config], stdout=log,
                                        stderr=log)
        log.close()
        import socket
        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                return False
        if not wait_for(listening, 10):
            raise RuntimeError("mosquitto did not start")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port

    def publish(self, topic, payload, retain=True):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-q", "1",
                        "-t", topic, "-m", payload] + (["-r"] if retain else []),
                       check=True, capture_output=True, timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def request(url, headers=None, method="GET"):
    """(status, headers, body) of a request that goes to the server itself, never through a
    proxy of the environment, and is never redirected."""
    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), NoRedirect)
    try:
        with opener.open(urllib.request.Request(url, headers=headers or {}, method=method),
                         timeout=10) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def browser():
    """Headless Chromium, its console kept for the test to read."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-proxy-server",
                     "--disable-dev-shm-usage", "--window-size=1400,1900",
                     "--disable-background-networking", "--no-first-run"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def live_page(dashboard):
    """A browser on the line view's page once the page follows its live events."""
    driver = browser()
    try:
        driver.get(dashboard.url)
        wait_for(lambda: driver.execute_script(
            "return document.getElementById('live').textContent === 'live'"))
    except BaseException:
        driver.quit()
        raise
    return driver


def station_bench(path, units, serial_prefix, spacing_ms=150, failing=()):
    """A bench on which `units` units arrive `spacing_ms` apart, each on a port of its own:
    USB controllers with serial numbers and, every third, a controller behind a bridge
    without one; the units numbered in `failing` fail (their bootloader takes no write)."""
    arrivals = []
    for i in range(units):
        if i % 3 == 2:
            device = {"kind": "bridge", "port": "2-%d" % (i + 1)}
        else:
            device = {"kind": "usb-touch", "port": "1-%d" % (i + 1), "restartMs": 200,
                      "serial": "%s%04d" % (serial_prefix, i)}
            if i in failing:
                device["bootloader"] = {"faults": {"failOutput": True}}
        arrivals.append({"at": spacing_ms * i, "device": device})
    with open(path, "w") as out:
        json.dump({"devices": [], "arrivals": arrivals}, out)


def run_station(cli, bench, history, station, units, hex_path=SAMPLE_HEX, virtual=False,
                wait=True, status=0, cwd=None, mqtt=None):
    """Runs a station until `units` units ended; with `wait`, checks its exit status. With
    `mqtt` (a broker's URL) it publishes there."""
    command = [cli, "--simulate=" + bench, "--yes", "--wait=device", "--no-progress",
               "--history", history, "--station", station, "--line", "L3"]
    if virtual:
        command.append("--virtual-time")
    if mqtt:
        command += ["--mqtt", mqtt]
    command += ["station", hex_path, "--stop-after", str(units)]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               cwd=cwd)
    if wait:
        if process.wait(120) != status:
            raise RuntimeError("the station %s ended with %d" % (station, process.returncode))
    return process


class CommitWatch:
    """When each record was first seen committed, read from the history every few
    milliseconds: an upper bound of its commit time that errs by at most that much."""

    def __init__(self, history):
        self.history = history
        self.seen = {}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        db = None
        last = 0
        while not self.stopping.is_set():
            try:
                if db is None and os.path.exists(self.history):
                    db = sqlite3.connect("file:%s?mode=ro" % self.history, uri=True)
                if db is not None:
                    rows = db.execute("SELECT id, uuid FROM records WHERE id > ?",
                                      (last,)).fetchall()
                    now = time.time() * 1000
                    for row_id, uuid in rows:
                        self.seen.setdefault(uuid, now)
                        last = max(last, row_id)
            except sqlite3.Error:
                db = None
            time.sleep(0.003)

    def stop(self):
        self.stopping.set()
        self.thread.join()


# Records the time (Date.now()) each row of the latest units first appears on the page.
WATCH_ROWS = """
window.zelmorArrivals = {};
const body = document.querySelector('#recent tbody');
new MutationObserver(() => {
  const now = Date.now();
  for (const row of body.rows) {
    const uuid = row.dataset.uuid;
    if (uuid && !(uuid in window.zelmorArrivals)) window.zelmorArrivals[uuid] = now;
  }
}).observe(body, {childList: true});
"""


def wait_for(predicate, timeout=10.0, interval=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def live_latencies(cli, work, units_per_station=25, stations=2):
    """Runs `stations` simulated stations of `units_per_station` units each into an empty
    history while the page is open; returns each record's time from its commit to its
    row on the page, in milliseconds, by UUID, and the UUIDs that never appeared."""
    history = os.path.join(work, "live.db")
    benches = []
    for s in range(stations):
        bench = os.path.join(work, "live-%d.json" % s)
        station_bench(bench, units_per_station, "LV%d-" % s, failing=(4,))
        benches.append(bench)
    with Dashboard(cli, history) as dashboard:
        driver = live_page(dashboard)
        try:
            driver.execute_script(WATCH_ROWS)
            watch = CommitWatch(history)
            processes = [run_station(cli, bench, history, "station-%c" % (ord("A") + s),
                                     units_per_station, wait=False)
                         for s, bench in enumerate(benches)]
            for process in processes:
                process.wait(180)
            total = units_per_station * stations
            wait_for(lambda: len(watch.seen) >= total, 5)
            wait_for(lambda: driver.execute_script(
                "return Object.keys(window.zelmorArrivals).length") >= total, 3)
            watch.stop()
            arrivals = driver.execute_script("return window.zelmorArrivals")
        finally:
            driver.quit()
    latencies = {uuid: arrivals[uuid] - seen for uuid, seen in watch.seen.items()
                 if uuid in arrivals}
    missing = [uuid for uuid in watch.seen if uuid not in arrivals]
    return latencies, missing


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def screenshot(cli, png):
    """The page for the README: three stations' units, one of them found by its serial
    number."""
    import shutil
    import tempfile

    work = tempfile.mkdtemp()
    try:
        history = os.path.join(work, "history.db")
        shutil.copy(SAMPLE_HEX, os.path.join(work, "fw-1005.hex"))
        for number, (units, failing) in enumerate(((12, (4,)), (9, ()), (12, (1, 7)))):
            bench = os.path.join(work, "bench-%d.json" % number)
            station_bench(bench, units, "ZT-%d" % number, failing=failing)
            run_station(cli, bench, history, "station-%d" % (number + 1), units,
                        hex_path="fw-1005.hex", virtual=True, status=1 if failing else 0,
                        cwd=work)
        with Dashboard(cli, history) as dashboard:
            driver = live_page(dashboard)
            try:
                from selenium.webdriver.common.by import By
                driver.find_element(By.ID, "serial").send_keys("ZT-20001\n")
                wait_for(lambda: "Unit ZT-20001" in driver.find_element(By.ID, "unit-status").text)
                driver.execute_script("window.scrollTo(0, 0)")
                time.sleep(0.5)
                driver.save_screenshot(png)
            finally:
                driver.quit()
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    import sys

    if sys.argv[1:2] != ["screenshot"] or len(sys.argv) != 4:
        sys.exit("usage: line_view.py screenshot CLI OUT.png")
    screenshot(os.path.abspath(sys.argv[2]), sys.argv[3])
