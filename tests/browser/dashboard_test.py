"""The line view as a person sees it, in headless Chromium: the page, its charts, units
that end on simulated stations appearing live, a record's texts shown as text, and the
access token. Run by CTest: dashboard_test.py CLI"""
import os
import secrets
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_view  # noqa: E402
from line_view import Dashboard, request, wait_for  # noqa: E402

CLI = None
XSS = "<img src=x onerror=alert(1)>"


def token_file(folder, mode=0o600):
    path = os.path.join(folder, "token")
    with open(path, "w") as out:
        out.write(secrets.token_urlsafe(32) + "\n")
    os.chmod(path, mode)
    with open(path) as f:
        return path, f.readline().strip()


class Page(unittest.TestCase):
    """A history of one station's shift, a unit flashed again, a failure, and a record
    whose HEX path is markup."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.history = os.path.join(cls.work, "history.db")
        bench = os.path.join(cls.work, "bench.json")
        line_view.station_bench(bench, 9, "ZT-", failing=(4,))
        shutil.copy(line_view.SAMPLE_HEX, os.path.join(cls.work, "fw-1005.hex"))
        for station in ("station-1", "station-2"):
            # The same units on the second station: none of them is a first pass there.
            line_view.run_station(CLI, bench, cls.history, station, 9, hex_path="fw-1005.hex",
                                  virtual=True, status=1, cwd=cls.work)
        hostile = os.path.join(cls.work, XSS)
        shutil.copy(line_view.SAMPLE_HEX, hostile)
        subprocess.run([CLI, "--simulate", "--virtual-time", "--yes", "--history", cls.history,
                        "--station", "<b>bold</b>", "upgrade", "2", XSS], cwd=cls.work,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.token, cls.secret = token_file(cls.work)
        cls.dashboard = Dashboard(CLI, cls.history, "--token-file", cls.token)
        cls.driver = line_view.browser()
        cls.driver.get(cls.dashboard.url + "?token=" + cls.secret)
        wait_for(lambda: cls.driver.execute_script(
            "return document.querySelectorAll('#recent tbody tr').length"))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.dashboard.stop()
        shutil.rmtree(cls.work)

    def test_loads_with_no_console_error_and_draws_each_chart(self):
        self.assertEqual(self.driver.current_url, self.dashboard.url,
                         "the token leaves the address bar")
        wait_for(lambda: self.driver.execute_script(
            "return Chart.getChart('chart-hours').data.labels.length > 0"))
        for chart in ("chart-hours", "chart-yield", "chart-failures", "chart-firmware"):
            drawn = self.driver.execute_script("""
                const canvas = document.getElementById(arguments[0]);
                const chart = Chart.getChart(canvas);
                if (!chart || !chart.data.datasets.length) return 0;
                const pixels = canvas.getContext('2d')
                    .getImageData(0, 0, canvas.width, canvas.height).data;
                let painted = 0;
                for (let i = 3; i < pixels.length; i += 4) if (pixels[i]) ++painted;
                return painted;""", chart)
            self.assertGreater(drawn, 1000, chart)
        errors = [entry for entry in self.driver.get_log("browser")
                  if entry["level"] in ("SEVERE", "WARNING")]
        self.assertEqual(errors, [])

    def test_summary_counts_first_passes_failures_and_firmware(self):
        status, _, body = request(self.dashboard.url + "api/summary",
                                  {"Authorization": "Bearer " + self.secret})
        self.assertEqual(status, 200)
        summary = __import__("json").loads(body)
        yields = {y["station"]: (y["units"], y["firstPass"]) for y in summary["yield"]}
        # Station 1: 9 first passes, one failed. Station 2 flashed the same units: only the
        # three without a serial number are first passes of their own there.
        self.assertEqual(yields["station-1"], (9, 8))
        self.assertEqual(yields["station-2"], (3, 3))
        self.assertEqual(summary["failures"][0], {"reason": "Write signature failed", "count": 2})
        firmware = {(f["kind"], f["version"]): f["units"] for f in summary["firmware"]}
        # Five USB units with a serial number, each counted once; every bridge record is a
        # unit of its own.
        self.assertEqual(firmware[("USB Touch Device", "1.0.0.5")], 5)
        self.assertEqual(firmware[("I2C Touch Device", "1.0.0.5")], 7)
        self.assertEqual(sum(h["passed"] + h["failed"] for h in summary["hours"]), 19)

    def test_record_texts_show_as_text_and_run_nothing(self):
        cells = self.driver.execute_script(
            "return [...document.querySelectorAll('#recent td')].map(td => td.textContent)")
        self.assertIn(XSS, cells)
        self.assertIn("<b>bold</b>", cells)
        self.assertEqual(self.driver.execute_script(
            "return document.querySelectorAll('main img, main b').length"), 0)
        from selenium.common.exceptions import NoAlertPresentException
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text

    def test_stations_and_ports_are_listed_in_the_order_of_their_numbers(self):
        shown = self.driver.execute_script("""
            const summary = JSON.parse(arguments[0]);
            drawPorts(summary.ports);
            return [...document.querySelectorAll('#ports tbody tr')]
                .map(tr => tr.cells[0].textContent + ' ' + tr.cells[1].textContent);""",
            __import__("json").dumps({"ports": [
                {"station": s, "port": p, "outcome": "success"}
                for s, p in (("station-10", "1-1"), ("station-2", "1-10"), ("station-2", "1-9"),
                             ("station-2", "1-1.2"), ("station-2", "1-1"))]}))
        self.assertEqual(shown, ["station-2 1-1", "station-2 1-1.2", "station-2 1-9",
                                 "station-2 1-10", "station-10 1-1"])

    def test_finds_a_unit_by_its_serial_number(self):
        from selenium.webdriver.common.by import By
        field = self.driver.find_element(By.ID, "serial")
        field.clear()
        field.send_keys("ZT-0004\n")
        status = wait_for(lambda: "record" in self.driver.find_element(By.ID, "unit-status").text
                          and self.driver.find_element(By.ID, "unit-status").text)
        self.assertEqual(status, "Unit ZT-0004: 2 records")
        outcomes = self.driver.execute_script(
            "return [...document.querySelectorAll('#unit tbody tr')]"
            ".map(tr => tr.cells[1].textContent + ' ' + tr.cells[6].textContent)")
        self.assertEqual(outcomes, ["station-1 failed", "station-2 failed"])


class Live(unittest.TestCase):
    def test_units_that_end_on_simulated_stations_appear_within_a_second(self):
        with tempfile.TemporaryDirectory() as work:
            latencies, missing = line_view.live_latencies(CLI, work)
        self.assertEqual(missing, [])
        self.assertEqual(len(latencies), 50)
        p95 = line_view.percentile(latencies.values(), 0.95)
        print("dashboard update: p95 %.0f ms, slowest %.0f ms over %d units"
              % (p95, max(latencies.values()), len(latencies)))
        self.assertLessEqual(max(latencies.values()), 1000)


def port_rows(driver):
    """The rows of the ports' table as their texts, read at once (the table is redrawn
    as statuses come)."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#ports tbody tr')].map(r => [...r.cells].map(c => c.textContent).join(' '))")


class Statuses(unittest.TestCase):
    def test_ports_show_the_stations_retained_statuses_from_a_broker_that_comes_late(self):
        with tempfile.TemporaryDirectory() as work:
            port = line_view.free_port()
            # The line view starts before the broker is there, and connects once it is.
            with Dashboard(CLI, os.path.join(work, "history.db"), "--mqtt",
                           "mqtt://127.0.0.1:%d" % port) as dashboard:
                driver = line_view.browser()
                try:
                    driver.get(dashboard.url)
                    with line_view.Broker(os.path.join(work, "broker"), port) as broker:
                        topic = "zelmor/L3/station-9/status"
                        broker.publish(topic, '{"state": "online", "ports": [{"port": "1-4", '
                                       '"state": "flashing", "percent": 42, "serial": "ZT-77"}]}')
                        rows = lambda: port_rows(driver)
                        self.assertTrue(wait_for(lambda: any(
                            "station-9 1-4 flashing 42% ZT-77" in r for r in rows()), 10), rows())
                        broker.publish(topic, '{"state": "offline"}')
                        self.assertTrue(wait_for(lambda: any(
                            "station-9 1-4 offline" in r for r in rows()), 5), rows())
                finally:
                    driver.quit()

    def test_a_status_of_the_wrong_shape_leaves_the_others_shown(self):
        # Whoever may publish on the broker can retain anything there: a status whose
        # fields have other types, or ports that are no objects.
        hostile = ('{"state": 1, "ports": [{"port": "1-1", "state": ["x"], "percent": "50"}, '
                   '7, {"port": {"a": 1}, "state": null}, {"state": "idle"}]}')
        with tempfile.TemporaryDirectory() as work, \
                line_view.Broker(os.path.join(work, "broker")) as broker, \
                Dashboard(CLI, os.path.join(work, "history.db"), "--mqtt",
                          broker.url()) as dashboard:
            broker.publish("zelmor/L3/station-8/status", hostile)
            broker.publish("zelmor/L3/station-9/status",
                           '{"state": "online", "ports": [{"port": "1-4", "state": "idle"}]}')

            def summary():
                status, _, body = request(dashboard.url + "api/summary")
                return status, (__import__("json").loads(body) if status == 200 else body)

            def both_heard():
                status, shown = summary()
                return status != 200 or len(shown["stations"]) == 2

            self.assertTrue(wait_for(both_heard, 10), summary())
            status, shown = summary()
            self.assertEqual(status, 200, shown)
            ports = {(p["station"], str(p["port"])): p.get("state") for p in shown["ports"]}
            self.assertEqual(ports[("station-9", "1-4")], "idle")
            self.assertEqual(sorted(s["station"] for s in shown["stations"]),
                             ["station-8", "station-9"])

    def test_a_station_shows_its_ports_flashing_then_offline(self):
        with tempfile.TemporaryDirectory() as work:
            history = os.path.join(work, "history.db")
            bench = os.path.join(work, "bench.json")
            line_view.station_bench(bench, 2, "MQ-", spacing_ms=300)
            with line_view.Broker(os.path.join(work, "broker")) as broker, \
                    Dashboard(CLI, history, "--mqtt", broker.url()) as dashboard:
                driver = line_view.browser()
                try:
                    driver.get(dashboard.url)
                    station = line_view.run_station(CLI, bench, history, "station-7", 2,
                                                    wait=False, mqtt=broker.url())
                    rows = lambda: port_rows(driver)
                    flashing = wait_for(lambda: [r for r in rows()
                                                 if r.startswith("station-7 1-1 flashing")], 20)
                    self.assertTrue(flashing, rows())
                    self.assertEqual(station.wait(60), 0)
                    self.assertTrue(wait_for(lambda: any(
                        r.startswith("station-7 1-1 offline") for r in rows()), 10), rows())
                finally:
                    driver.quit()

    def test_every_record_reaches_a_persistent_consumer_across_a_broker_restart(self):
        with tempfile.TemporaryDirectory() as work:
            history = os.path.join(work, "history.db")
            bench = os.path.join(work, "bench.json")
            line_view.station_bench(bench, 9, "RS-", spacing_ms=400, failing=(4,))
            received = os.path.join(work, "received")
            with line_view.Broker(os.path.join(work, "broker")) as broker:
                # A consumer with a kept session, as a factory's MES would be.
                with open(received, "w") as out:
                    consumer = subprocess.Popen(
                        ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-c", "-i",
                         "line-mes", "-q", "1", "-t", "zelmor/L3/station-7/records"],
                        stdout=out, stderr=subprocess.DEVNULL)
                try:
                    time.sleep(0.5)
                    station = line_view.run_station(CLI, bench, history, "station-7", 9,
                                                    wait=False, mqtt=broker.url())
                    time.sleep(2.5)
                    broker.stop()
                    time.sleep(1)
                    broker.start()
                    self.assertEqual(station.wait(60), 1)  # one unit failed
                    import sqlite3
                    db = sqlite3.connect("file:%s?mode=ro" % history, uri=True)
                    journal = {row[0] for row in db.execute("SELECT uuid FROM records")}
                    delivered = db.execute(
                        "SELECT count(*) FROM deliveries WHERE sink = 'mqtt'").fetchone()[0]
                    db.close()
                    self.assertEqual(len(journal), 9)
                    self.assertEqual(delivered, 9)

                    def uuids():
                        with open(received) as f:
                            return [__import__("json").loads(line)["uuid"] for line in f
                                    if line.strip()]
                    wait_for(lambda: set(uuids()) >= journal, 20)
                    self.assertEqual(set(uuids()), journal)
                finally:
                    consumer.terminate()
                    consumer.wait(10)

    def test_names_that_would_change_the_topic_are_refused(self):
        for arguments, says in (
                (["--line", "L3/east", "--station", "s1"], "would change the topic"),
                (["--line", "L3", "--station", "s#1"], "would change the topic"),
                (["--station", "s1"], "--line NAME"),
                (["--line", "L3", "--station", "s1"], None)):
            url = "http://broker" if says is None else "mqtt://127.0.0.1:1"
            result = subprocess.run(
                [CLI, "--simulate", "--virtual-time", "--yes", "--mqtt", url]
                + arguments + ["station", line_view.SAMPLE_HEX, "--stop-after", "1"],
                capture_output=True, text=True, timeout=20)
            self.assertEqual(result.returncode, 2, arguments)
            self.assertIn(says or "mqtt://HOST", result.stderr)
        result = subprocess.run([CLI, "--mqtt", "mqtt://127.0.0.1:1", "history"],
                                capture_output=True, text=True, timeout=20)
        self.assertEqual(result.returncode, 2)


class Live(unittest.TestCase):
    def test_a_history_that_cannot_be_read_is_not_live_and_says_why(self):
        from selenium.webdriver.common.by import By
        with tempfile.TemporaryDirectory() as work:
            history = os.path.join(work, "history.db")
            os.mkdir(history)  # no database the line view can read
            with Dashboard(CLI, history) as dashboard:
                driver = line_view.browser()
                try:
                    driver.get(dashboard.url)

                    def banner():
                        return driver.execute_script(
                            "const b = document.querySelector('[role=alert]');"
                            "return b && !b.hidden ? b.textContent : ''")

                    self.assertTrue(wait_for(lambda: "is not a regular file" in banner(), 10),
                                    banner())
                    self.assertEqual(driver.find_element(By.ID, "live").text, "not live")
                    self.assertFalse(driver.find_element(By.ID, "ports-empty").is_displayed())
                    self.assertNotIn("regular file", driver.find_element(By.ID, "window").text)
                    # Once it can be read, the page is live again and the banner goes.
                    os.rmdir(history)
                    self.assertTrue(wait_for(lambda: driver.find_element(
                        By.ID, "live").text == "live", 10), banner())
                    self.assertEqual(banner(), "")
                    self.assertTrue(driver.find_element(By.ID, "ports-empty").is_displayed())
                finally:
                    driver.quit()


class Access(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.history = os.path.join(self.work, "history.db")

    def tearDown(self):
        shutil.rmtree(self.work)

    def start(self, *arguments):
        return subprocess.run([CLI, "dashboard", "--history", self.history] + list(arguments),
                              capture_output=True, text=True, timeout=20)

    def test_a_request_without_the_right_token_is_refused(self):
        token, secret = token_file(self.work)
        with Dashboard(CLI, self.history, "--token-file", token) as dashboard:
            url = dashboard.url
            # The cases are named, never shown with a token.
            for case, path, headers in (
                    ("the page", "", {}), ("the summary", "api/summary", {}),
                    ("the events", "events", {}),
                    ("a shorter bearer", "api/recent", {"Authorization": "Bearer " + secret[:-1]}),
                    ("another token", "?token=" + secret[::-1], {}),
                    ("a longer cookie", "api/recent", {"Cookie": "zelmor_token=" + secret + "x"})):
                status = request(url + path, headers)[0]
                self.assertEqual(status, 401, case)
            status, headers, _ = request(url + "?token=" + secret)
            self.assertEqual(status, 303)
            cookie = headers["Set-Cookie"].split(";")[0]
            self.assertIn("HttpOnly", headers["Set-Cookie"])
            status, headers, body = request(url, {"Cookie": cookie})
            self.assertEqual(status, 200)
            policy = headers["Content-Security-Policy"]
            self.assertIn("script-src 'self'", policy)
            self.assertNotIn("unsafe", policy)
            self.assertEqual(request(url + "api/recent", {"Authorization": "Bearer " + secret})[0],
                             200)
            # Only GET, and no request line longer than the server takes.
            self.assertEqual(request(url, {"Cookie": cookie}, "POST")[0], 405)
            self.assertEqual(request(url + "api/recent?" + "x" * 5000, {"Cookie": cookie})[0],
                             414)

    def test_refuses_to_start_where_others_reach_it_without_token_and_tls(self):
        token, _ = token_file(self.work)
        for arguments, says in (
                (["--listen", "0.0.0.0:0"], "--token-file"),
                (["--listen", "[::]:0", "--token-file", token], "--tls-cert"),
                (["--listen", "127.0.0.1:0", "--tls-cert", token], "go together"),
                (["--listen", "localhost:8080"], "numeric address"),
                (["--listen", "127.0.0.1:99999"], "port"),
                (["--shift", "6-14"], "HH:MM-HH:MM")):
            result = self.start(*arguments)
            self.assertEqual(result.returncode, 2, arguments)
            self.assertIn(says, result.stderr)
        os.chmod(token, 0o640)
        result = self.start("--token-file", token)
        self.assertEqual(result.returncode, 2)
        self.assertIn("chmod 600", result.stderr)

    def test_serves_https_with_a_certificate(self):
        cert, key = os.path.join(self.work, "cert.pem"), os.path.join(self.work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        token, secret = token_file(self.work)
        # A key that others may read is refused, as the token file is.
        for mode in (0o640, 0o604):
            os.chmod(key, mode)
            result = self.start("--token-file", token, "--tls-cert", cert, "--tls-key", key)
            self.assertEqual(result.returncode, 2, oct(mode))
            self.assertIn("the TLS key %s can be read or written by others than its owner: "
                          "chmod 600 it" % key, result.stderr)
        os.chmod(key, 0o600)
        with Dashboard(CLI, self.history, "--token-file", token, "--tls-cert", cert,
                       "--tls-key", key) as dashboard:
            self.assertTrue(dashboard.url.startswith("https://127.0.0.1:"))
            context = ssl.create_default_context(cafile=cert)
            import urllib.request
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                 urllib.request.HTTPSHandler(context=context))
            with opener.open(urllib.request.Request(
                    dashboard.url + "api/recent",
                    headers={"Authorization": "Bearer " + secret}), timeout=10) as response:
                self.assertEqual(response.status, 200)
                self.assertIn("max-age", response.headers["Strict-Transport-Security"])


if __name__ == "__main__":
    CLI = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
