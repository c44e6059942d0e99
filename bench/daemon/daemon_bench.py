"""Whole-daemon benchmarks; run through daemon-bench.sh (private namespace).

Each figure is printed with its reference. The daemon's standard output is
read line by line and stamped on arrival with the monotonic clock.
"""
import os
import queue
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT, BUILD = sys.argv[1], sys.argv[2]
DAEMON = os.path.join(BUILD, "main/TRQDevice")
SIM = os.path.join(BUILD, "tools/serial-sim/trq-serial-sim")
PLUGIN = os.path.join(BUILD, "tests/plugins/plugin_simmodbus.so")
KEY_PASS = "2604trqdevkey"
CACHE_IP = "127.0.0.51"
READY = "Load 3rd controller none failed!"  # printed right after the devices are built
REPORT = "DriverManager::SendSP send to cache server "


class Site:
    """A working directory: both database files, TLS files, the plug-in."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="trq-bench-")
        schema = open(os.path.join(ROOT, "db/schema.sql")).read()
        for name in ("TRQDevice.db", "TRQDevice_history.db"):
            with sqlite3.connect(os.path.join(self.dir, name)) as db:
                db.executescript(schema)
        subprocess.run(["bash", os.path.join(ROOT, "scripts/make-unit-certs.sh"), self.dir, KEY_PASS],
                       check=True, stdout=subprocess.DEVNULL)
        os.mkdir(os.path.join(self.dir, "SPPlugins"))
        shutil.copy(PLUGIN, os.path.join(self.dir, "SPPlugins/simmodbus.so"))
        self.sims = []
        self.nodes = {}

    def keys(self):
        """The configuration keys a first start creates, as on a unit that ran before."""
        keys = ["b_mode", "device_no", "SUId"] + ["sp%d" % i for i in range(1, 27)]
        with sqlite3.connect(os.path.join(self.dir, "TRQDevice.db")) as db:
            db.executemany("INSERT INTO config(key, value) VALUES (?, '')", [(k,) for k in keys])

    def line(self, port, slaves):
        """A simulator on serial index port with slaves 1..slaves."""
        args = [SIM]
        for a in range(1, slaves + 1):
            args += ["-e", "reg %d 0 const %d" % (a, a)]
        sim = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.nodes[port] = sim.stdout.readline().split()[1]
        self.sims.append(sim)

    def board(self):
        sp = ",".join('{"index":%d,"dev":"%s"}' % p for p in sorted(self.nodes.items()))
        with open(os.path.join(self.dir, "trq818q_config.json"), "w") as f:
            f.write('{"SP":[%s]}\n' % sp)

    def devices(self, rows):
        """rows: (data_id, port 1-based, slave address)."""
        with sqlite3.connect(os.path.join(self.dir, "TRQDevice.db")) as db:
            db.executemany(
                "INSERT INTO device (data_id, dev_type, port, device_name, model, device_id, extra_para,"
                " threshold_setting) VALUES (?, 2, ?, 'n', 'simmodbus', 'd', ?, '')",
                [(d, p, '{"addr":%d}' % a) for d, p, a in rows])

    def close(self):
        for sim in self.sims:
            sim.kill()
            sim.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Daemon:
    """The daemon with its output lines stamped as they arrive."""

    def __init__(self, site, extra=()):
        args = [DAEMON, "--key_pass", KEY_PASS, "--cache_server_ip", CACHE_IP, "--controller", "none",
                "--web_port", "1"] + list(extra)
        self.start = time.monotonic()
        self.proc = subprocess.Popen(args, cwd=site.dir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, errors="replace", bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line))
        self.lines.put((time.monotonic(), None))

    def wait_for(self, pred, limit):
        """(time since start, line) of the first line meeting pred."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            try:
                at, line = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if line is None:
                break
            if pred(line):
                return at - self.start, line
        raise RuntimeError("daemon did not print what was awaited")

    def status(self, field):
        for line in open("/proc/%d/status" % self.proc.pid):
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
        return 0.0

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def start_up(rows, runs=5, first=False):
    times = []
    for _ in range(runs):
        site = Site()
        if not first:
            site.keys()
        site.board()
        site.devices([(1000 + i, 1 + i % 16, 1 + i % 200) for i in range(rows)])
        d = Daemon(site)
        times.append(d.wait_for(lambda l: l.startswith(READY), 60)[0])
        d.stop()
        site.close()
    return statistics.median(times), min(times), max(times)


def memory(devices=200, ports=10, settle=40):
    site = Site()
    site.keys()
    per_port = devices // ports
    for p in range(ports):
        site.line(p, per_port)
    site.board()
    site.devices([(2000 + p * 100 + a, p + 1, a) for p in range(ports) for a in range(1, per_port + 1)])
    d = Daemon(site, ["--refresh_interval", "1"])
    seen = set()
    d.wait_for(lambda l: l.startswith(REPORT) and (seen.add(l.split()[5]) or len(seen) == devices), 120)
    end = time.monotonic() + settle
    while time.monotonic() < end:  # keep reading so the daemon never waits on its output
        try:
            d.lines.get(timeout=0.5)
        except queue.Empty:
            pass
    rss, hwm, threads = d.status("VmRSS"), d.status("VmHWM"), d.status("Threads") * 1024
    d.stop()
    site.close()
    return rss, hwm, int(threads), len(seen)


def chain(devices=10, chains=6, refresh=1):
    site = Site()
    site.keys()
    site.line(0, devices)
    site.board()
    site.devices([(3000 + a, 1, a) for a in range(1, devices + 1)])
    d = Daemon(site, ["--refresh_interval", str(refresh)])
    first, last = [], []
    while len(last) < chains:
        at, line = d.wait_for(lambda l: l.startswith(REPORT), 60)
        data_id = int(line.split()[5])
        if data_id == 3001:
            first.append(at)
        elif data_id == 3000 + devices and first:
            last.append(at)
    d.stop()
    site.close()
    spans = [b - a for a, b in zip(first, last)]
    periods = [b - a for a, b in zip(first, first[1:])]
    return statistics.median(spans), statistics.median(periods)


def main():
    cache = subprocess.Popen(["memcached", "-u", "root", "-l", CACHE_IP, "-p", "11211", "-U", "0"])
    time.sleep(0.3)
    try:
        print("== start-up to devices ready (median of 5, min..max)")
        for rows in (0, 500):
            med, lo, hi = start_up(rows)
            print("  %3d device rows: %.3f s (%.3f..%.3f)   target under 1 s" % (rows, med, lo, hi))
        med, lo, hi = start_up(500, runs=1, first=True)
        print("  500 device rows, first start on a new file: %.3f s   reference: 29 missing configuration"
              " keys x 0.5 s pause = 14.5 s" % med)
        print("== resident memory with 200 devices polling (10 ports x 20, refresh 1 s, default threads)")
        rss, hwm, threads, seen = memory()
        print("  VmRSS %.1f MB, VmHWM %.1f MB, %d threads, %d devices reported   target under 30 MB"
              % (rss, hwm, threads, seen))
        print("== chain of 10 devices on one port (median of 5 chains, refresh 1 s)")
        # Each round pauses 50 ms before its request is written, 200 ms after
        # the answer is received and 500 ms before the next device starts.
        span, period = chain()
        print("  first to last report: %.3f s   mandated pauses between them: 9 x 0.75 = 6.750 s" % span)
        print("  per round beyond its pauses: %.1f ms" % ((span - 6.75) / 9 * 1000))
        print("  chain period: %.3f s   mandated pauses: 10 x 0.75 = 7.500 s, then the next 1 s refresh tick"
              % period)
    finally:
        cache.kill()
        cache.wait()


main()
