"""The central record's figures, on a PostgreSQL 15 server of the benchmark's own (run as
the user nobody when the benchmark runs as root, since initdb refuses root):

    central_delivery_records_per_s        a journal of 100,000 records delivered
    station_unit_time_central_over_local  a station's unit time with delivery over without
    history_csv_vs_sqlite3                history --csv over sqlite3 -csv, 100,000 rows
    history_json_vs_sqlite3               history --json over sqlite3 -json, 100,000 rows
    history_serial_vs_sqlite3             history --serial X --csv over the same lookup in
                                          sqlite3, 1,000,000 rows
    history_since_vs_sqlite3              history --since (the last hour) --csv over the
                                          same in sqlite3, 1,000,000 rows
    history_peak_rss_mb                   peak memory of history --csv, 100,000 rows
"""
import json
import os
import pwd
import shutil
import socket
import sqlite3
import statistics
import subprocess
import tempfile
import time
from datetime import datetime, timedelta

PG = "/usr/lib/postgresql/15/bin"
ROWS = 100000


class Server:
    def __init__(self, work):
        self.dir = tempfile.mkdtemp(prefix="zelmor-bench-pg-")
        self.user = None
        if os.geteuid() == 0:
            entry = pwd.getpwnam("nobody")
            self.user = (entry.pw_uid, entry.pw_gid)
            os.chown(self.dir, *self.user)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        data = os.path.join(self.dir, "data")
        self.run([PG + "/initdb", "-D", data, "-U", "zelmor_admin", "-A", "trust", "-E", "UTF8",
                  "--locale=C", "--no-sync"])
        with open(os.path.join(data, "postgresql.conf"), "a") as conf:
            conf.write("listen_addresses = ''\nport = %d\nunix_socket_directories = '%s'\n" %
                       (self.port, self.dir))
        self.run([PG + "/pg_ctl", "-D", data, "-l", os.path.join(self.dir, "log"), "-w", "start"])
        self.admin("postgres", "CREATE DATABASE zelmor")
        self.admin("zelmor", 'CREATE ROLE "bench-station" LOGIN')

    def run(self, command):
        def drop():
            if self.user:
                os.setgroups([])
                os.setgid(self.user[1])
                os.setuid(self.user[0])
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, preexec_fn=drop,
                       cwd=self.dir)

    def conninfo(self, user, db="zelmor"):
        return "host=%s port=%d dbname=%s user=%s" % (self.dir, self.port, db, user)

    def admin(self, db, sql):
        subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", self.conninfo("zelmor_admin", db),
                        "-c", sql], check=True, stdout=subprocess.DEVNULL)

    def close(self):
        self.run([PG + "/pg_ctl", "-D", os.path.join(self.dir, "data"), "-m", "immediate", "-w",
                  "stop"])
        shutil.rmtree(self.dir, ignore_errors=True)


def journal(cli, path, rows, station):
    """A history of `rows` records of `station` (one made by the tool, for the layout)."""
    subprocess.run(cli + ["--simulate", "--virtual-time", "--yes", "--history", path, "--station",
                          station, "calibrate", "2"], check=True, capture_output=True)
    db = sqlite3.connect(path)
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
        " INSERT INTO records (time, host, port, operation, device_kind, vendor_id, product_id,"
        " firmware_before, firmware_after, hex_path, image_sha256, outcome, failure, seconds,"
        " serial, verified_by, simulated, uuid, station, line, operator, work_order, tool_version)"
        " SELECT strftime('%Y-%m-%dT%H:%M:%SZ', '2024-05-01', '+' || i || ' seconds'), 'host',"
        " '1-3', 'upgrade', 'USB Touch Device', 11551, 1, '1.0.0.4', '1.0.0.5', '/srv/fw.hex',"
        " 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad', 'success', '',"
        " 35.25, 'ZT-' || i, 'serial', 1, lower(hex(randomblob(4)) || '-' || hex(randomblob(2))"
        " || '-4' || substr(hex(randomblob(2)), 2) || '-a' || substr(hex(randomblob(2)), 2) ||"
        " '-' || hex(randomblob(6))), ?, 'L3', 'operator', 'WO-' || (i % 50), '1.0.0.4' FROM n",
        (rows - 1, station))
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def delivery(cli, server, work, show):
    rates = []
    for run in range(3):
        server.admin("zelmor", "TRUNCATE zelmor.records")
        path = os.path.join(work, "delivery-%d.db" % run)
        journal(cli, path, ROWS, "bench-station")
        start = time.monotonic()
        subprocess.run(cli + ["--history", path, "--central", server.conninfo("bench-station"),
                              "central", "sync"], check=True, capture_output=True)
        rates.append(ROWS / (time.monotonic() - start))
    show("central_delivery_records_per_s", statistics.median(rates), min(rates), max(rates),
         len(rates), "runs", 0)


def unit_seconds(cli, args):
    out = subprocess.run(cli + ["--json"] + args, check=True, capture_output=True, text=True).stdout
    units = json.loads(out)["units"]
    return statistics.mean(u["elapsedSeconds"] for u in units)


def station(cli, server, work, show, hex_path):
    """The default bench's two units on the real clock, with the central record and
    without; each pair takes about a minute."""
    ratios = []
    for run in range(2):
        local = os.path.join(work, "station-local-%d.db" % run)
        central = os.path.join(work, "station-central-%d.db" % run)
        base = ["--simulate", "--yes", "--no-progress", "--station", "bench-station"]
        tail = ["station", hex_path, "--stop-after", "2"]
        runs = [base + ["--history", local] + tail,
                base + ["--history", central, "--central", server.conninfo("bench-station")] + tail]
        if run % 2:
            runs.reverse()
        times = [unit_seconds(cli, args) for args in runs]
        if run % 2:
            times.reverse()
        ratios.append(times[1] / times[0])
    show("station_unit_time_central_over_local", statistics.median(ratios), min(ratios),
         max(ratios), len(ratios), "pairs", 4)


def history(cli, work, show, pairs, show_pairs):
    path = os.path.join(work, "history.db")
    journal(cli, path, ROWS, "bench-station")
    show_pairs("history_csv_vs_sqlite3",
               pairs(["sqlite3", "-csv", "-header", path, "SELECT * FROM records"],
                     cli + ["--history", path, "history", "--csv"], 15))
    show_pairs("history_json_vs_sqlite3",
               pairs(["sqlite3", "-json", path, "SELECT * FROM records"],
                     cli + ["--history", path, "--json", "history"], 15))
    for form in ("--csv", "--json", "table"):
        sizes = []
        for _ in range(3):
            args = cli + ["--history", path, "history"] + ([] if form == "table" else [form])
            err = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, check=True,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 text=True).stderr
            sizes.append(int(err.strip().splitlines()[-1]) / 1024.0)
        name = "history_peak_rss_mb" + ("" if form == "--csv" else "_" + form.strip("-"))
        show(name, statistics.median(sizes), min(sizes), max(sizes), len(sizes), "runs", 1)


def lookups(cli, work, pairs, show_pairs, rows=1000000):
    """One unit's records and the last hour's in a history of a million, made once."""
    path = os.path.join(work, "history-1m.db")
    journal(cli, path, rows, "bench-station")
    def compare(name, where, option, value, expected):
        peer = ["sqlite3", "-csv", "-header", path,
                "SELECT * FROM records WHERE %s '%s' ORDER BY time, id" % (where, value)]
        ours = cli + ["--history", path, "history", "--csv", option, value]
        for command in (peer, ours):
            out = subprocess.run(command, check=True, capture_output=True).stdout
            if out.count(b"\n") != expected + 1:
                raise SystemExit("%s listed %d records, not %d" % (command[0], out.count(b"\n") - 1,
                                                                  expected))
        show_pairs(name, pairs(peer, ours, 15))

    compare("history_serial_vs_sqlite3", "serial =", "--serial", "ZT-%d" % (rows // 2), 1)
    # The journal's records are a second apart from 2024-05-01 on; the one the tool made
    # to lay the database out is at the clock's time, after them.
    since = (datetime(2024, 5, 1) + timedelta(seconds=rows - 3600)).strftime("%Y-%m-%dT%H:%M:%SZ")
    compare("history_since_vs_sqlite3", "time >=", "--since", since, 3601)
    os.remove(path)


def run(tool, work, show, pairs, show_pairs, hex_path):
    cli = [tool("zelmor-tptool-cli")]
    history(cli, work, show, pairs, show_pairs)
    lookups(cli, work, pairs, show_pairs)
    server = Server(work)
    try:
        server.admin("zelmor", "SELECT 1")
        subprocess.run(cli + ["--central", server.conninfo("zelmor_admin"), "central", "init"],
                       check=True, capture_output=True)
        server.admin("zelmor", 'GRANT zelmor_station TO "bench-station"')
        delivery(cli, server, work, show)
        station(cli, server, work, show, hex_path)
    finally:
        server.close()
