"""Whole-daemon benchmarks; run through daemon-bench.sh (private namespace).

Each figure is printed with its reference. The daemon's standard output is
read line by line and stamped on arrival with the monotonic clock.

A tree may hold its output and write it in batches, so a line arrives up to
a batch's spacing after it was printed. Figures that time events therefore
take their times from the daemon's peers, which see every tree alike: the
simulator's log (each request it framed and each answer it wrote, stamped on
the same monotonic clock), the front end's notification as a listener of
ours receives it, and the alarm rows as a reader of the database sees them.
Each figure's function says which. Output lines only say when to stop
waiting, and count readings over windows of 30 s and more, where a batch's
spacing is a fraction of a per cent.
Usage: daemon_bench.py ROOT BUILD [FIGURE...]; with no figure named, all run.
"""
import os
import queue
import socket
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT, BUILD = sys.argv[1], sys.argv[2]
DAEMON = os.path.join(BUILD, "main/TRQDevice")
# The simulator, like the floor program, comes from this tree's build (or
# TRQ_SIM): its log times the polls, and a tree before it may have none.
SIM = os.environ.get("TRQ_SIM") or os.path.join(ROOT, "build/tools/serial-sim/trq-serial-sim")
PLUGIN = os.path.join(BUILD, "tests/plugins/plugin_simmodbus.so")
# The floor program always comes from this tree's build, whichever tree's
# daemon is measured (a tree before it may not have one).
FLOOR = os.environ.get("TRQ_FLOOR") or os.path.join(ROOT, "build/bench/daemon/floor/reading_floor")
KEY_PASS = "2604trqdevkey"
CACHE_IP = "127.0.0.51"
READY = "Load 3rd controller none failed!"  # printed right after the devices are built
REPORT = "DriverManager::SendSP send to cache server "


LIVE = set()  # sites and daemons not yet closed or stopped, ended on the way out whatever happens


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
        self.lines = {}
        self.logs = {}
        LIVE.add(self)

    def keys(self):
        """The configuration keys a first start creates, as on a unit that ran before."""
        keys = ["b_mode", "device_no", "SUId"] + ["sp%d" % i for i in range(1, 27)]
        with sqlite3.connect(os.path.join(self.dir, "TRQDevice.db")) as db:
            db.executemany("INSERT INTO config(key, value) VALUES (?, '')", [(k,) for k in keys])

    def line(self, port, slaves, late_ms=0, script=None, log=False):
        """A simulator on serial index port with slaves 1..slaves, each answering late_ms late.
        script: its start lines instead, and the simulator then takes more from write().
        log: it logs its requests and answers (read them with events())."""
        args = [SIM]
        if log:
            self.logs[port] = SimLog(os.path.join(self.dir, "sim-%d.log" % port))
            args += ["--log", self.logs[port].path]
        if script is not None:
            args.append("--stdin")
            for l in script:
                args += ["-e", l]
        for a in range(1, slaves + 1 if script is None else 1):
            args += ["-e", "reg %d 0 const %d" % (a, a)]
            if late_ms:
                args += ["-e", "slave %d late %d" % (a, late_ms)]
        sim = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.PIPE if script is not None else None,
                               text=True)
        self.nodes[port] = sim.stdout.readline().split()[1]
        self.sims.append(sim)
        self.lines[port] = sim

    def events(self, port):
        """Every request and answer the simulator of port logged so far."""
        return self.logs[port].read()

    def write(self, port, lines):
        """Script lines for the simulator of a port, applied at once."""
        sim = self.lines[port]
        sim.stdin.write("".join(l + "\n" for l in lines))
        sim.stdin.flush()

    def board(self):
        sp = ",".join('{"index":%d,"dev":"%s"}' % p for p in sorted(self.nodes.items()))
        with open(os.path.join(self.dir, "trq818q_config.json"), "w") as f:
            f.write('{"SP":[%s]}\n' % sp)

    def devices(self, rows, regs=None, thresholds=""):
        """rows: (data_id, port 1-based, slave address); regs: registers each reads."""
        extra = '{"addr":%d}' if regs is None else '{"addr":%%d,"reg_count":%d}' % regs
        with sqlite3.connect(os.path.join(self.dir, "TRQDevice.db")) as db:
            db.executemany(
                "INSERT INTO device (data_id, dev_type, port, device_name, model, device_id, extra_para,"
                " threshold_setting) VALUES (?, 2, ?, 'n', 'simmodbus', 'd', ?, ?)",
                [(d, p, extra % a, thresholds) for d, p, a in rows])

    def close(self):
        for sim in self.sims:
            sim.kill()
            sim.wait()
        self.sims = []
        shutil.rmtree(self.dir, ignore_errors=True)
        LIVE.discard(self)


class SimLog:
    """A simulator's log: (monotonic seconds, "rx" or "tx", slave address, function, (values...)) per
    request framed ("rx") and answer written ("tx"), the values those of a read's answer."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.events = []

    def read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                text = f.read()
        except FileNotFoundError:
            return self.events
        whole = text[:text.rfind(b"\n") + 1]  # a line still being written waits for the next read
        self.offset += len(whole)
        for row in whole.decode().splitlines():
            f = row.split()
            self.events.append((int(f[0]) / 1e9, f[1], int(f[2]), int(f[3]), tuple(int(v) for v in f[4:])))
        return self.events


def polls(site, ports, want, kind, limit):
    """{(port, address): [times]} of the read requests ("rx") or answers ("tx") the simulators of ports
    logged, once every (port, address) in want has its count of them (or limit passed: an error)."""
    end = time.monotonic() + limit
    while True:
        seen = {}
        for p in ports:
            for at, event, addr, fn, _ in site.events(p):
                if event == kind and fn == 3:
                    seen.setdefault((p, addr), []).append(at)
        if all(len(seen.get(k, ())) >= n for k, n in want.items()):
            return seen
        if time.monotonic() > end:
            raise RuntimeError("devices were not polled as often as awaited")
        time.sleep(0.5)


class FrontEnd:
    """The web front end as the daemon reaches it: takes each GET and answers at once, keeping
    (monotonic seconds when the request had come in whole, path)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.requests = queue.Queue()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                at = time.monotonic()
                try:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                except OSError:
                    pass
            words = data.split(b" ", 2)
            self.requests.put((at, words[1].decode(errors="replace") if len(words) > 1 else ""))

    def next(self, limit=30):
        return self.requests.get(timeout=limit)

    def clear(self):
        while not self.requests.empty():
            self.requests.get_nowait()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.sock.close()


class Daemon:
    """The daemon with its output lines stamped as they arrive."""

    def __init__(self, site, extra=(), quiet=False, wrap=(), web_port=1):
        """quiet: the output goes to /dev/null and is not read; wrap: a command the daemon runs under;
        web_port: where its front end listens (by default nothing does)."""
        args = list(wrap) + [DAEMON, "--key_pass", KEY_PASS, "--cache_server_ip", CACHE_IP, "--controller", "none",
                             "--web_port", str(web_port)] + list(extra)
        self.start = time.monotonic()
        # A group of its own, so a stop ends a wrapper and the daemon under it
        # alike: the daemon outlives a reader of its output that goes away.
        self.proc = subprocess.Popen(args, cwd=site.dir, stdout=subprocess.DEVNULL if quiet else subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, errors="replace", bufsize=1,
                                     start_new_session=True)
        LIVE.add(self)
        self.lines = queue.Queue()
        if not quiet:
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

    def drain(self, seconds):
        """Keeps reading for seconds (so the daemon never waits on its output); the lines read."""
        end = time.monotonic() + seconds
        lines = []
        while time.monotonic() < end:
            try:
                item = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if item[1] is None:
                break
            lines.append(item)
        return lines

    def reports(self, want, limit):
        """{data_id: [arrival times]} until every id in want has its count of reports."""
        seen = {}
        end = time.monotonic() + limit
        while any(len(seen.get(i, ())) < n for i, n in want.items()):
            if time.monotonic() > end:
                raise RuntimeError("devices did not report as often as awaited")
            at, line = self.wait_for(lambda l: l.startswith(REPORT), max(1.0, end - time.monotonic()))
            seen.setdefault(int(line.split()[5]), []).append(at)
        return seen

    def status(self, field):
        for line in open("/proc/%d/status" % self.proc.pid):
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
        return 0.0

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        LIVE.discard(self)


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
    site = lines_site(ports, devices // ports, 2000)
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


def chain(devices=10, chains=6, refresh=1, late_ms=0):
    """Timed by the output lines as they arrive, so a tree that writes its output in batches shows
    its spans and periods up to a batch's spacing off."""
    site = Site()
    site.keys()
    site.line(0, devices, late_ms)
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


def lines_site(ports, per_port, base, late_ms=0, log=False):
    """A site with ports lines of per_port devices each; data_id base + port * 100 + address.
    log: the simulators log their requests and answers."""
    site = Site()
    site.keys()
    for p in range(ports):
        site.line(p, per_port, late_ms, log=log)
    site.board()
    site.devices([(base + p * 100 + a, p + 1, a) for p in range(ports) for a in range(1, per_port + 1)])
    return site


def port_periods(ports, threads=None, periods=8):
    """One device per port, refresh 1 s: (median, max) over the devices of each one's median period.
    Timed by the requests as each port's simulator framed them: a device's period is the time from one
    of its polls to the next."""
    site = lines_site(ports, 1, 4000, log=True)
    extra = ["--refresh_interval", "1"] + (["--sample_thread_num", str(threads)] if threads else [])
    d = Daemon(site, extra)
    keys = [(p, 1) for p in range(ports)]
    seen = polls(site, range(ports), {k: periods + 2 for k in keys}, "rx", 60 + 10 * periods)
    d.stop()
    site.close()
    # The first poll comes from the start, not from a tick: periods from the second on.
    medians = [statistics.median([b - a for a, b in zip(seen[k][1:], seen[k][2:])]) for k in keys]
    return statistics.median(medians), max(medians)


def rounds(ports=26, per_port=3, chains=5):
    """Each round of a line, timed by the requests as each port's simulator framed them: from one
    device's request to the next device's on the same line. A request the chain makes from a received
    answer has its answer taken when the port's reader has rested 200 ms after the write, so from it
    to the next request is a whole round (the rest, the report, 500 ms, 50 ms, the wire), as from one
    report to the next; the first request of a chain comes from the tick and its answer is taken as
    it comes, so its round has no rest (0.550 s mandated): (whole rounds, first rounds), each
    (median, 90th, longest, count); and the threads and VmRSS with the 26 lines polling."""
    site = lines_site(ports, per_port, 5000, log=True)
    d = Daemon(site, ["--refresh_interval", "1"])
    seen = polls(site, range(ports), {(p, a): chains for p in range(ports) for a in range(1, per_port + 1)},
                 "rx", 120 + 10 * chains)
    # Each line has a thread of its own for its device calls: the count and
    # the memory with 26 lines.
    rss, threads = d.status("VmRSS"), int(d.status("Threads") * 1024)
    d.stop()
    site.close()
    whole, first_rounds = [], []
    for p in range(ports):
        for a in range(1, per_port):
            first, second = seen[(p, a)], seen[(p, a + 1)]
            # Pair each request with the next device's first request after it.
            for t in first:
                later = [u for u in second if u > t]
                if later and later[0] - t < 30:
                    (first_rounds if a == 1 else whole).append(later[0] - t)

    def summary(spans):
        spans.sort()
        return statistics.median(spans), spans[int(0.9 * (len(spans) - 1))], spans[-1], len(spans)
    return summary(whole), summary(first_rounds), rss, threads


def idle_cpu(ports, per_port, quiet, window=60, settle=30):
    """% of one core the daemon spends over window once every device has reported
    (quiet: its output to /dev/null, and a chain's worth of waiting in place of the reports)."""
    site = lines_site(ports, per_port, 6000) if ports else Site()
    if not ports:
        site.keys()
        site.board()
    d = Daemon(site, ["--refresh_interval", "1"], quiet)
    ids = [6000 + p * 100 + a for p in range(ports) for a in range(1, per_port + 1)]
    if quiet:
        time.sleep(0.8 * per_port + 5)
    elif ids:
        d.reports({i: 1 for i in ids}, 60 + 1.0 * len(ids))
    else:
        d.wait_for(lambda l: l.startswith(READY), 60)
    d.drain(settle)
    before, t0 = run_seconds(d.proc.pid), time.monotonic()
    d.drain(window)
    used, elapsed = run_seconds(d.proc.pid) - before, time.monotonic() - t0
    d.stop()
    site.close()
    return 100.0 * used / elapsed


class Floor(Daemon):
    """The floor program on a site's lines, its output lines stamped as the daemon's are."""

    def __init__(self, site, per_port, mode, rate, pace="even"):
        args = [FLOOR, "--cache", CACHE_IP + ":11211", "--mode", mode, "--pace", pace, "--devices", str(per_port),
                "--base", "6000", "--rate", "%.3f" % rate] + [site.nodes[p] for p in sorted(site.nodes)]
        self.start = time.monotonic()
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     errors="replace", bufsize=1, start_new_session=True)
        LIVE.add(self)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()


def task_sum(pid, value):
    """value(a thread's /proc folder) summed over every thread of pid; a thread that ends meanwhile
    counts nothing."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            total += value("/proc/%d/task/%s" % (pid, task))
        except (OSError, IndexError, ValueError):
            pass
    return total


def run_seconds(pid):
    """CPU seconds of every thread of pid so far, to the nanosecond (a tick is 10 ms)."""
    return task_sum(pid, lambda task: int(open(task + "/schedstat").read().split()[0])) / 1e9


def count_reports(lines, since, until):
    return sum(1 for at, line in lines if since <= at <= until and line.startswith(REPORT))


def context_switches(pid):
    """Context switches of every thread of pid so far, voluntary or not: its threads' wake-ups."""
    def switches(task):
        return sum(int(row.split()[1]) for row in open(task + "/status")
                   if row.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
    return task_sum(pid, switches)


def cpu_and_switches(prog, window):
    """(CPU seconds per reading, readings per second, context switches per reading) over window, the
    output read all along."""
    pid = prog.proc.pid
    before, switches, t0 = run_seconds(pid), context_switches(pid), time.monotonic()
    lines = prog.drain(window)
    used, switched, t1 = run_seconds(pid) - before, context_switches(pid) - switches, time.monotonic()
    readings = count_reports(lines, t0, t1)
    return used / max(readings, 1), readings / (t1 - t0), switched / max(readings, 1)


def cpu_window(prog, window):
    """(CPU seconds per reading, readings per second) over window, the output read all along."""
    return cpu_and_switches(prog, window)[:2]


def strace_window(prog, window):
    """System calls of every thread over window, per reading: (total, {call: count}, readings)."""
    out = tempfile.mktemp(prefix="trq-readings-strace-")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(prog.proc.pid), "-o", out],
                              stderr=subprocess.PIPE, text=True)
    tracer.stderr.readline()  # the first thread attached: the count starts
    t0 = time.monotonic()
    threading.Thread(target=tracer.stderr.read, daemon=True).start()
    lines = prog.drain(window)
    t1 = time.monotonic()
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    lines += prog.drain(0.5)
    readings = count_reports(lines, t0, t1)
    calls = strace_counts(open(out).read())
    os.unlink(out)
    return sum(calls.values()) / max(readings, 1), calls, readings


def strace_counts(text):
    """{call: count} of an strace -c table (its total row left out)."""
    calls = {}
    for row in text.splitlines():
        f = row.split()
        if len(f) < 5 or row.startswith("%") or row.startswith("-") or f[-1] == "total":
            continue
        calls[f[-1]] = calls.get(f[-1], 0) + int(f[3])
    return calls


def perf_window(prog, window, names):
    """The same count without ptrace, which stops every thread at every call and so adds hand-offs
    (futex) of its own: perf stat of the system call tracepoints over window. (total, {call: count},
    readings), or None where perf cannot count them."""
    events = ["raw_syscalls:sys_enter"] + ["syscalls:sys_enter_" + n for n in names]
    out = tempfile.mktemp(prefix="trq-readings-perf-")
    try:
        counter = subprocess.Popen(["perf", "stat", "-x", ",", "-o", out, "-e", ",".join(events),
                                    "-p", str(prog.proc.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return None
    t0 = time.monotonic()
    lines = prog.drain(window)
    t1 = time.monotonic()
    counter.send_signal(signal.SIGINT)
    counter.wait()
    lines += prog.drain(0.5)
    counts = {}
    for row in open(out).read().splitlines() if os.path.exists(out) else ():
        f = row.split(",")
        if len(f) > 2 and f[0].isdigit():
            counts[f[2].replace("syscalls:sys_enter_", "")] = int(f[0])
    if os.path.exists(out):
        os.unlink(out)
    total = counts.pop("raw_syscalls:sys_enter", None)
    if total is None:
        return None
    return total, counts, count_reports(lines, t0, t1)


# The floor program's kinds: (name, --mode, --pace).
FLOOR_KINDS = (("sync", "sync", "even"), ("pipelined", "pipelined", "even"), ("pauses", "pipelined", "pauses"))


def polling_daemon(site, ports, per_port, settle):
    """The daemon on a lines_site (refresh 1 s), once every device has reported and settle has passed."""
    d = Daemon(site, ["--refresh_interval", "1"])
    d.reports({6000 + p * 100 + a: 1 for p in range(ports) for a in range(1, per_port + 1)},
              60 + 1.0 * ports * per_port)
    d.drain(settle)
    return d


def paced_floors(site, per_port, rate):
    """Each floor kind in turn on the site's lines, paced at rate and past its start: ("floor " + kind,
    program), each stopped once the caller goes on to the next; none without the floor program."""
    for name, mode, pace in FLOOR_KINDS if os.path.exists(FLOOR) else ():
        f = Floor(site, per_port, mode, rate, pace)
        f.drain(3)
        try:
            yield "floor " + name, f
        finally:
            f.stop()


def reading_costs(ports=10, per_port=20, settle=10, cpu=60, trace=30):
    """The daemon's cost per reading and the floor program's at the daemon's rate, on the same lines:
    {name: (cpu per reading, rate, calls per reading, {call: count}, readings traced, perf count or None)}."""
    site = lines_site(ports, per_port, 6000)
    d = polling_daemon(site, ports, per_port, settle)
    costs = {"daemon": measure_costs(d, cpu, trace)}
    d.stop()
    for name, floor in paced_floors(site, per_port, costs["daemon"][1]):
        costs[name] = measure_costs(floor, cpu, trace)
    site.close()
    return costs


def interleaved_cpu(rounds, window, ports=10, per_port=20, settle=10):
    """The daemon and each floor kind measured in turn, rounds times over, on the same lines: a floor's
    CPU moves with the machine's state far more than the daemon's, so only floors measured between
    the daemon's own windows make a fair ratio. [{name: (cpu per reading, rate, switches per reading)}]"""
    site = lines_site(ports, per_port, 6000)
    rows = []
    for _ in range(rounds):
        d = polling_daemon(site, ports, per_port, settle)
        row = {"daemon": cpu_and_switches(d, window)}
        d.stop()
        for name, floor in paced_floors(site, per_port, row["daemon"][1]):
            row[name] = cpu_and_switches(floor, window)
        rows.append(row)
    site.close()
    return rows


def measure_costs(prog, cpu, trace):
    costs = cpu_window(prog, cpu) + strace_window(prog, trace)
    top = [name for name, _ in sorted(costs[3].items(), key=lambda kv: -kv[1])[:8]]
    return costs + (perf_window(prog, trace, top) if shutil.which("perf") else None,)


def load():
    return "load average %s" % " ".join(open("/proc/loadavg").read().split()[:3])


def register_rules(regs, level=2):
    """Each register above 50 raises its own alarm at once."""
    return "{%s}" % ",".join('"reg%d":[{"type":"upper","level":%d,"value":50,"msg":"high","signal_id":"01%05d",'
                             '"timeout":0}]' % (r, level, r + 1) for r in range(regs))


def alarm_site(ports, per_port, regs, base):
    """Every simulator logs its requests and answers: the readings that decide alarms are timed there.
    The first device of a line answers at once and its answer is taken as it comes (its request comes
    from the tick); the others' requests come from a received answer, and the daemon takes their
    answers only when the port's reader has rested 200 ms after the write, so they answer 201 ms late:
    every answer is then taken as it comes, and its time in the log is the reading's."""
    site = Site()
    site.keys()
    for p in range(ports):
        site.line(p, per_port, script=["reg %d %d const 20" % (a, r) for a in range(1, per_port + 1)
                                       for r in range(regs)] +
                  ["slave %d late 201" % a for a in range(2, per_port + 1)], log=True)
    site.board()
    site.devices([(base + p * 100 + a, p + 1, a) for p in range(ports) for a in range(1, per_port + 1)], regs,
                 register_rules(regs))
    return site


def deciding_answer(site, port, addr, reg, crossed, since, limit=30):
    """The time of the first answer from slave addr on port, written after since, whose register reg
    meets crossed: the reading that decides the change."""
    end = time.monotonic() + limit
    while True:
        for at, event, a, fn, values in site.events(port):
            if at >= since and event == "tx" and a == addr and len(values) > reg and crossed(values[reg]):
                return at
        if time.monotonic() > end:
            raise RuntimeError("no answer carried the crossing")
        time.sleep(0.05)


def alarm_episodes(site, daemon, front, episodes, port=0, addr=1):
    """Raises and ends one device's alarm; per change, from the simulator's answer that decided it to
    the front end's notification of its stored row, as our listener received it:
    ([raise latencies], [end latencies])."""
    polls(site, [port], {(port, addr): 1}, "tx", 60)
    raised, ended = [], []
    for _ in range(episodes):
        for value, out in ((80, raised), (20, ended)):
            front.clear()
            since = time.monotonic()
            site.write(port, ["reg %d 0 const %d" % (addr, value)])
            notified, path = front.next(30)
            reading = deciding_answer(site, port, addr, 0, lambda v: v == value, since)
            if not path.startswith("/welcome/upload_alert/id/") or notified < reading:
                raise RuntimeError("a notification %s came before its reading" % path)
            out.append(notified - reading)
    return raised, ended


def alarm_latency(episodes=30):
    site = alarm_site(1, 1, 1, 7000)
    front = FrontEnd()
    d = Daemon(site, ["--refresh_interval", "1", "--log_database"], web_port=front.port)
    raised, ended = alarm_episodes(site, d, front, episodes)
    d.stop()
    front.close()
    site.close()
    return raised, ended


def alarm_syncs(episodes=10):
    """Syncs the daemon made per stored alarm change, by kind."""
    site = alarm_site(1, 1, 1, 7000)
    trace = os.path.join(site.dir, "syncs.trace")
    front = FrontEnd()
    d = Daemon(site, ["--refresh_interval", "1", "--log_database"], wrap=SYNC_TRACE + [trace],
               web_port=front.port)
    polls(site, [0], {(0, 1): 1}, "tx", 60)
    time.sleep(2)
    before = len(open(trace).readlines())
    alarm_episodes(site, d, front, episodes)
    time.sleep(1)
    lines = open(trace).readlines()[before:]
    d.stop()
    front.close()
    site.close()
    kinds = sync_calls(lines)
    return sum(kinds.values()) / (2.0 * episodes), kinds, 2 * episodes


SYNC_TRACE = ["strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=fsync,fdatasync,sync_file_range", "-o"]


def sync_calls(lines):
    """{call name: count} of strace lines."""
    kinds = {}
    for l in lines:
        if "(" in l and "resumed" not in l:
            name = l.split()[1].split("(")[0]
            kinds[name] = kinds.get(name, 0) + 1
    return kinds


def alarm_storm(ports=26, per_port=4, regs=16, trace=None):
    """Every register of every device crosses at once: (alarms, how far the writer ended behind the last
    reading that decided one, the per-alarm lags from reading to row). trace: a file for strace's lines.
    Each alarm is timed from the simulator's first answer that carried its register's crossing (the
    reading that decided it) to when a reader of the database, polling every 5 ms, first saw its row."""
    site = alarm_site(ports, per_port, regs, 8000)
    d = Daemon(site, ["--refresh_interval", "1"], wrap=SYNC_TRACE + [trace] if trace else ())
    polls(site, range(ports), {(p, a): 2 for p in range(ports) for a in range(1, per_port + 1)}, "tx", 120)
    d.drain(3)
    traced = len(open(trace).readlines()) if trace else 0
    total = ports * per_port * regs
    seen = {}  # row id -> (time first seen, data_id, register)
    done = threading.Event()

    def poll():
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(site.dir, "TRQDevice.db"), uri=True, timeout=5)
        last = 0
        while not done.is_set():
            try:
                rows = db.execute("SELECT id, data_id, signal_index FROM alert WHERE id > ?", (last,)).fetchall()
            except sqlite3.OperationalError:
                rows = []
            now = time.monotonic()
            for rid, data_id, reg in rows:
                seen[rid] = (now, data_id, reg)
                last = max(last, rid)
            if len(seen) >= total:
                done.set()
            time.sleep(0.005)

    poller = threading.Thread(target=poll, daemon=True)
    poller.start()
    since = time.monotonic()
    for p in range(ports):
        site.write(p, ["reg %d %d const 80" % (a, r) for a in range(1, per_port + 1) for r in range(regs)])
    done.wait(120)
    done.set()
    poller.join()
    d.stop()
    if trace:
        kinds = sync_calls(open(trace).readlines()[traced:])
        site.close()
        return len(seen), kinds
    # (data_id, register) -> the answer that decided its alarm; a script line may reach the
    # simulator between two answers, so a device's registers may cross in different readings.
    reading = {}
    for p in range(ports):
        for at, event, a, fn, values in site.events(p):
            if at < since or event != "tx" or fn != 3:
                continue
            for r, v in enumerate(values):
                if v > 50:
                    reading.setdefault((8000 + p * 100 + a, r), at)
    site.close()
    if not seen:
        return 0, -1.0, []
    lags = sorted(t - reading[(data_id, reg)] for t, data_id, reg in seen.values())
    return len(seen), max(t for t, _, _ in seen.values()) - max(reading.values()), lags


def quantile(values, q):
    return values[int(q * (len(values) - 1))]


def figure_startup():
    print("== start-up to devices ready (median of 5, min..max)")
    for rows in (0, 500):
        med, lo, hi = start_up(rows)
        print("  %3d device rows: %.3f s (%.3f..%.3f)   target under 1 s" % (rows, med, lo, hi))
    med, lo, hi = start_up(500, runs=1, first=True)
    print("  500 device rows, first start on a new file: %.3f s   reference: 29 missing configuration"
          " keys x 0.5 s pause = 14.5 s" % med)


def figure_memory():
    print("== resident memory with the devices polling (10 ports, refresh 1 s, default threads)")
    for devices in (200, 500):
        rss, hwm, threads, seen = memory(devices)
        print("  %d devices: VmRSS %.1f MB, VmHWM %.1f MB, %d threads, %d devices reported   target under 30 MB"
              % (devices, rss, hwm, threads, seen))


def print_chain(span, period, refresh, rounds_figure, late=0.0):
    # Each round pauses 50 ms before its request is written, 200 ms after
    # the answer is received and 500 ms before the next device starts.
    excess = (span - 6.75) / 9
    print("  first to last report: %.3f s   mandated pauses between them: 9 x 0.75 = 6.750 s" % span)
    if rounds_figure:
        print("  per round beyond its pauses: %.1f ms (%.2f%% of the pauses)   target within 1%%; before: 0.15%%"
              % (excess * 1000, 100 * excess / 0.75))
    # The chain, from the tick that starts it to the end of its last 500 ms
    # pause, on a grid of ticks counted from that tick. A tick that falls in
    # the last pause should start the chain again as the pause ends;
    # otherwise the first tick after it does.
    # The first request goes out 50 ms after the tick and its answer is read
    # as it comes; the rounds after it are the span measured.
    end = 0.05 + late + span + 0.5
    tick_in_pause = any(end - 0.5 < k * refresh <= end for k in range(1, 100))
    ideal = end if tick_in_pause else refresh * -(-end // refresh)
    lost = max(0, round((period - ideal) / refresh))
    print("  chain period (device 1): %.3f s   chain with its pauses %.3f s; a refresh tick %s its last"
          " pause; expected period %.3f s; ticks lost: %d"
          % (period, end, "falls in" if tick_in_pause else "does not fall in", ideal, lost))


def figure_chain():
    print("== chain of 10 devices on one port (median of 5 chains, refresh 1 s, %s)" % load())
    span, period = chain()
    print_chain(span, period, 1, True)
    # Answers 265 ms late lengthen each round so that the last pause holds
    # the tick 8 s after the chain started.
    print("== the same chain with answers 265 ms late, so that a refresh tick falls in the last pause")
    span, period = chain(late_ms=265)
    print_chain(span, period, 1, False, late=0.265)


def figure_ports():
    print("== ports in parallel: one device per port, refresh 1 s, median period of each device (%s)" % load())
    for threads in (None, 2):
        base = None
        for n in (1, 2, 4, 8, 16, 26):
            med, worst = port_periods(n, threads)
            base = base or med
            print("  sample_thread_num %-7s N=%2d: median %.3f s, slowest device %.3f s (%+.1f%% of N=1)"
                  "   target within 5%% of N=1; before: 1.051 s at N=1, 2.307 s at N=26"
                  % (threads or "default", n, med, worst, 100 * (worst / base - 1)))


def figure_rounds():
    print("== 26 ports x 3 devices, default sample_thread_num: each round, request to request at the"
          " simulators (%s)" % load())
    whole, first, rss, threads = rounds()
    print("  round: median %.3f s, 90th %.3f s, longest %.3f s (%d rounds)   mandated 0.750 s + wire time;"
          " before: 1.50 s" % whole)
    print("  a chain's first round (its answer taken as it comes): median %.3f s, 90th %.3f s, longest %.3f s"
          " (%d rounds)   mandated 0.550 s + wire time" % first)
    print("  with the 26 lines polling: %d threads, VmRSS %.1f MB" % (threads, rss))


IDLE_ROWS = {0: ("0 devices", 0, 0, "reference"),
             200: ("200 devices (10 lines x 20)", 10, 20, "target 0.5%, before 0.57%"),
             500: ("500 devices (10 lines x 50)", 10, 50, "target 0.6%, before 0.67%")}


def idle_row(devices):
    name, ports, per_port, target = IDLE_ROWS[devices]
    read, quiet = idle_cpu(ports, per_port, False), idle_cpu(ports, per_port, True)
    print("  %-28s %.2f%% of one core with its output read, %.2f%% with it to /dev/null   %s"
          % (name, read, quiet, target))


def idle_header():
    print("== idle CPU (the scheduler's run time of every thread) over 60 s after 30 s settling, refresh 1 s,"
          " default threads, daemons measured one after the other (%s)" % load())


def figure_idle():
    idle_header()
    for devices in sorted(IDLE_ROWS):
        idle_row(devices)


def figure_idle_at(devices):
    def figure():
        idle_header()
        idle_row(devices)
    return figure


def figure_readings():
    print("== the cost of one reading at 200 devices (10 lines x 20, refresh 1 s): the daemon, and the floor"
          " program (request, answer, the value and its :time key, one output line) paced at the daemon's"
          " rate on the same lines (floor pauses: keeping a polling line's pauses, a thread a line); CPU over"
          " 60 s, system calls over 30 s (%s)" % load())
    print("   targets: the daemon at most 10 system calls a reading, its CPU a reading within 1.2x the floor's")
    if not shutil.which("strace"):
        print("  not measured: strace is missing (apt-get install strace)")
        return
    costs = reading_costs()
    if len(costs) == 1:
        print("  floor program not measured: build reading_floor (%s) or name it in TRQ_FLOOR" % FLOOR)
    daemon_cpu = costs["daemon"][0]
    for name, (cpu, rate, per, calls, traced, perf) in costs.items():
        ratio = "" if name == "daemon" else " (daemon / floor %.2f)" % (daemon_cpu / cpu if cpu else 0)
        print("  %-16s %.1f readings/s; CPU %.3f ms a reading%s" % (name, rate, 1000 * cpu, ratio))
        top = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
        print("  %-16s strace -c -f: %.1f system calls a reading (%d readings): %s"
              % ("", per, traced, ", ".join("%s %.2f" % (c, n / max(traced, 1)) for c, n in top)))
        if perf:
            total, counts, readings = perf
            print("  %-16s perf stat:    %.1f system calls a reading (%d readings): %s"
                  % ("", total / max(readings, 1), readings,
                     ", ".join("%s %.2f" % (c, counts.get(c, 0) / max(readings, 1)) for c, _ in top)))


def figure_readings_cpu(rounds=5, window=30):
    print("== CPU a reading at 200 devices (10 lines x 20, refresh 1 s): the daemon and each floor program"
          " measured in turn, %d rounds of %d s each; the daemon against each floor by the median of the"
          " rounds' ratios (%s)" % (rounds, window, load()))
    rows = interleaved_cpu(rounds, window)
    for i, row in enumerate(rows, 1):
        daemon = row["daemon"][0]
        print("  round %d: %s" % (i, "; ".join(
            "%s %.3f ms, %.1f wake-ups%s" % (name, 1000 * cpu, switches,
                                            "" if name == "daemon" else " (%.2fx)" % (daemon / cpu))
            for name, (cpu, _, switches) in row.items())))
    if len(rows[0]) == 1:
        print("  floor program not measured: build reading_floor (%s) or name it in TRQ_FLOOR" % FLOOR)
    for name in rows[0]:
        cpus = [row[name][0] for row in rows]
        line = "  %-16s median CPU %.3f ms a reading (%.3f-%.3f), %.1f wake-ups a reading" % (
            name, 1000 * statistics.median(cpus), 1000 * min(cpus), 1000 * max(cpus),
            statistics.median(row[name][2] for row in rows))
        if name != "daemon":
            line += "; daemon / floor, median of the rounds %.2fx" % statistics.median(
                row["daemon"][0] / row[name][0] for row in rows if row[name][0])
        print(line)


def figure_alarm_latency():
    print("== alarm changes, each from the simulator's answer that decides it to the front end's receipt of"
          " the notification of its stored row (one device, 30 raises and 30 ends, refresh 1 s, %s)" % load())
    raised, ended = alarm_latency()
    for name, v, target in (("crossing -> row      ", raised, 2.7), ("end -> row ended     ", ended, 2.1)):
        v = sorted(v)
        print("  %s median %.2f ms, p90 %.2f ms, max %.2f ms   target %.1f ms (median and max)"
              % (name, 1000 * statistics.median(v), 1000 * quantile(v, 0.9), 1000 * v[-1], target))


def figure_alarm_storm():
    print("== a storm: 26 lines x 4 devices x 16 registers cross at once (%s)" % load())
    n, behind, lags = alarm_storm()
    print("  %d alarms stored; the writer ended %.3f s behind the last reading   target 0.4 s"
          % (n, behind))
    if lags:
        print("  per alarm, answer -> row seen (5 ms polls): median %.3f s, p90 %.3f s, max %.3f s"
              % (statistics.median(lags), quantile(lags, 0.9), lags[-1]))


def figure_alarm_syncs():
    print("== syncs per stored alarm change (strace of fsync, fdatasync, sync_file_range; %s)" % load())
    if not shutil.which("strace"):
        print("  not measured: strace is missing (apt-get install strace)")
        return
    per, kinds, changes = alarm_syncs()
    print("  one alarm at a time: %.2f syncs per change over %d changes (%s)"
          % (per, changes, ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
    trace = tempfile.mktemp(prefix="trq-storm-syncs-")
    n, kinds = alarm_storm(trace=trace)
    os.unlink(trace)
    print("  the storm of %d alarms: %.2f syncs per alarm (%s)"
          % (n, sum(kinds.values()) / max(n, 1), ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))


def figure_alarms():
    figure_alarm_latency()
    figure_alarm_storm()
    figure_alarm_syncs()


FIGURES = {"startup": figure_startup, "memory": figure_memory, "chain": figure_chain,
           "ports": figure_ports, "rounds": figure_rounds, "idle": figure_idle, "idle-200": figure_idle_at(200),
           "idle-500": figure_idle_at(500), "readings": figure_readings, "readings-cpu": figure_readings_cpu,
           "alarms": figure_alarms,
           "alarm-latency": figure_alarm_latency, "alarm-storm": figure_alarm_storm, "alarm-syncs": figure_alarm_syncs}


# What a run with no figure named measures: each figure once.
DEFAULT = ["startup", "memory", "chain", "ports", "rounds", "idle", "readings", "alarms"]


def main():
    names = sys.argv[3:] or DEFAULT
    unknown = [n for n in names if n not in FIGURES]
    if unknown:
        sys.exit("unknown figure %s; figures: %s" % (" ".join(unknown), " ".join(FIGURES)))
    cache = subprocess.Popen(["memcached", "-u", "root", "-l", CACHE_IP, "-p", "11211", "-U", "0"])
    time.sleep(0.3)
    try:
        print("== %s, %d cores" % (load(), os.cpu_count()))
        for name in names:
            FIGURES[name]()
    finally:
        for thing in list(LIVE):
            thing.stop() if isinstance(thing, Daemon) else thing.close()
        cache.kill()
        cache.wait()


main()
