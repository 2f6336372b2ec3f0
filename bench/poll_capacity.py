#!/usr/bin/env python3
"""Poll capacity and cost of the built gateway with dialling simulators.

Runs the `quillon` binary as its users do (its own folder, config.json, the
instrument server on) and `quillon-sim --count N` processes dialling its
instrument port, all on 127.0.0.1:

  ramp     64 -> 256 -> 1,024 instruments, each step in a fresh gateway held
           for --hold seconds (no step carries the departed instruments of
           the step before): the gateway's CPU from /proc/<pid>/stat over the hold, and from its own
           buffer.db the lost seconds and the instrument-seconds without a row
           of their own. With --bare, the bare poller (bench/bare_poller: the
           gateway's polling design and nothing else, the same commands and
           pauses) polls as many instruments of its own at the same time, for
           the first --bare-hold seconds of the step; both CPUs over those
           seconds, measured the same way, and their ratio are printed,
           then the gateway's part split by thread (each thread's schedstat):
           the threads that came with the instruments and the rest.
  storm    --storm instruments with a full hour of history each drop for
           --drop seconds and dial in again: the longest getResultsHistory
           probe while they do, the gap seconds written beyond the true
           silence, and how far the history writer fell behind.
  fdlimit  the gateway under `prlimit --nofile`, its descriptors used up by
           idle connections: its CPU while exhausted, and how soon the API
           answers once they are freed.

The gateway and the bare poller run pinned to --poller-cores, the simulators
to --sim-cores, so both are measured with the same cross-core wake-ups.

The hour of history is seeded into buffer.db before the storm: a short first
run lets the gateway write real rows, and each instrument's own row is then
copied to every second of the hour before the restart, so the rows are the
gateway's own encoding.

Prints one "figure | measured | value" row per figure, as bench/run's table.
"""
import argparse
import json
import os
import resource
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TICKS = os.sysconf("SC_CLK_TCK")
GAP_ROW_BYTES = 4  # a gap row's value is a 4-byte marker; real rows are longer


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; fields[0] here is field 3.
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_cpu_seconds(pid):
    """tid -> CPU seconds of each living thread, from its schedstat (exact run
    time, where /proc/<pid>/task/<tid>/stat counts ticks)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[int(tid)] = int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass  # the thread ended meanwhile
    return out


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wait_until(done, limit, step=0.2):
    """Checks `done` until it holds or `limit` seconds pass (a bound on
    failure); a check that fails (a request timed out) counts as not yet."""
    def holds():
        try:
            return done()
        except Exception:
            return False
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if holds():
            return True
        time.sleep(step)
    return holds()


class Gateway:
    """The gateway in a folder of its own, as a user runs it."""

    def __init__(self, binary, cores, nofile=None, env=None):
        self.binary = os.path.abspath(binary)
        self.cores = cores
        self.env = env or {}  # for the gateway alone
        self.folder = tempfile.mkdtemp(prefix="quillon-bench-")
        self.nofile = nofile
        self.proc = None
        try:
            os.link(self.binary, os.path.join(self.folder, "quillon"))
        except OSError:
            shutil.copy2(self.binary, os.path.join(self.folder, "quillon"))
        shutil.copytree(os.path.join(os.path.dirname(self.binary), "assets"), os.path.join(self.folder, "assets"))
        self.api_port, self.ws_port, self.instrument_port = free_port(), free_port(), free_port()
        app = {"tcpPort": self.api_port, "wsPort": self.ws_port, "wsEnabled": False,
               "deviceTcpServer": True, "deviceTcpPort": self.instrument_port, "activeUI": False,
               "nerida": False, "echo": False, "disabledExternalLogin": False,
               "mqtt": {"enabled": False, "username": "", "port": 1883, "host": "", "ssl": False}}
        with open(os.path.join(self.folder, "config.json"), "w") as f:
            json.dump({"app": app}, f, indent=4)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    @property
    def db(self):
        return os.path.join(self.folder, "buffer.db")

    def start(self, limit=120):
        env = dict(os.environ, **self.env, QUILLON_BEACON_TARGET=f"127.0.0.1:{free_port()}", XDG_DATA_HOME=self.folder)
        argv = pinned(self.cores, [os.path.join(self.folder, "quillon")])
        if self.nofile:
            argv = ["prlimit", f"--nofile={self.nofile}:{self.nofile}", "--"] + argv
        log = open(os.path.join(self.folder, "out.log"), "ab")
        before = os.path.getsize(os.path.join(self.folder, "out.log"))
        self.proc = subprocess.Popen(argv, cwd=self.folder, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT)
        log.close()

        def ready():
            with open(os.path.join(self.folder, "out.log"), "rb") as f:
                f.seek(before)
                return b"Quillon is ready!" in f.read()
        if not wait_until(lambda: ready() or self.proc.poll() is not None, limit) or self.proc.poll() is not None:
            raise RuntimeError(f"gateway did not start, see {self.folder}/out.log")

    @property
    def pid(self):
        # prlimit and taskset exec the program in their own process.
        return self.proc.pid

    def stop(self, limit=60):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(limit)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def api(self, command, params=None, timeout=30):
        body = {"Request": command}
        if params:
            body["Params"] = params
        req = urllib.request.Request(f"http://127.0.0.1:{self.api_port}/", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def serials_with_results(self, prefix):
        found = set()
        for e in self.api("getResults").get("Response", []):
            s = str(e.get("serial", ""))
            if s.startswith(prefix) and e.get("results"):
                found.add(s)
        return found


def pinned(cores, argv):
    return ["taskset", "-c", cores] + argv if cores else argv


class BarePoller:
    """bench/bare_poller on a port of its own; `status` is its last
    (instruments polled, rounds done, rounds failed)."""

    def __init__(self, binary, cores):
        self.instrument_port = free_port()
        self.status = (0, 0, 0)
        self.proc = subprocess.Popen(pinned(cores, [binary, "--port", str(self.instrument_port)]),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        if not self.proc.stdout.readline().startswith("listening"):
            raise RuntimeError("bare poller did not start")
        threading.Thread(target=self._follow, daemon=True).start()

    def _follow(self):
        for line in self.proc.stdout:
            parts = line.split()
            if len(parts) == 6 and parts[0] == "polling":
                self.status = (int(parts[1]), int(parts[3]), int(parts[5]))

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


class Simulators:
    """One quillon-sim process dialling `count` instruments, all at once or
    each at a moment of its own within `dial_over` seconds."""

    def __init__(self, sim, gateway, count, prefix, cores=None, dial_over=0):
        argv = [sim, "--count", str(count), "--serial-prefix", prefix, "--type", "870",
                "--port", str(gateway.instrument_port), "--dial-over", f"{dial_over:g}"]
        self.proc = subprocess.Popen(pinned(cores, argv), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def serial_of(prefix, i, count):
    return prefix + str(i).zfill(max(4, len(str(count))))


def rows_by_serial(db, prefix, since, until):
    """serial -> [(timestamp, is_real)] of rows in [since, until), oldest first."""
    out = {}
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30)
    try:
        for serial, ts, size in con.execute(
                "SELECT serial, timestamp, length(value) FROM buffer WHERE serial LIKE ? AND timestamp >= ? "
                "AND timestamp < ? ORDER BY serial, timestamp", (prefix + "%", since, until)):
            out.setdefault(serial, []).append((ts, size > GAP_ROW_BYTES))
    finally:
        con.close()
    return out


def split_by_thread(start, end, earlier):
    """CPU seconds between two thread_cpu_seconds readings: (threads that
    were not there before `earlier` was read, the others). A thread that ended
    within the window is in neither."""
    own = sum(t - start.get(tid, 0.0) for tid, t in end.items() if tid not in earlier)
    rest = sum(t - start.get(tid, 0.0) for tid, t in end.items() if tid in earlier)
    return own, rest


def ramp(args, row):
    for n, hold in zip(args.steps, args.holds):
        ramp_step(args, row, n, hold)


def ramp_step(args, row, n, hold):
    """One step of the ramp in a fresh gateway (and bare poller), so no step
    carries the instruments, threads and history of the steps before it."""
    gw = Gateway(args.quillon, args.poller_cores)
    gw.start()
    bare = BarePoller(args.bare, args.poller_cores) if args.bare else None
    measured, floor = None, None
    prefix = f"R{n}n"
    # The threads that come later are the instruments' own (polling, downloads).
    threads_before = set(thread_cpu_seconds(gw.pid))
    # Each instrument dials at a moment of its own, as a site's instruments
    # switched on by hand do, so both pollers' rounds fall anywhere in the
    # second. Dialled all at once, the bare poller's rounds begin together
    # (its identification always takes the same time), the gateway's spread
    # out, and rounds that fall together share warm caches: the two would
    # not be loaded alike.
    dial_over = n / args.dial_rate if args.dial_rate > 0 else 0
    try:
        sims = Simulators(args.sim, gw, n, prefix, args.sim_cores, dial_over)
        # The bare poller's own instruments dial it at the same time, at the
        # same moments: both are measured over the same seconds, as the
        # machine's cost of a wake-up drifts from minute to minute.
        bare_sims = Simulators(args.sim, bare, n, f"B{n}n", args.sim_cores, dial_over) if bare else None
        try:
            if not wait_until(lambda: len(gw.serials_with_results(prefix)) >= n, 120 + n * 0.2 + dial_over, 1.0):
                row("poll capacity", f"{n} instruments", f"only {len(gw.serials_with_results(prefix))} identified")
                return
            bare_polling = bare is not None and wait_until(lambda: bare.status[0] >= n, 60, 0.5)
            # Whole seconds, one of settling after the last arrival.
            start = float(int(time.time()) + 2)
            time.sleep(max(0.0, start - time.time()))
            cpu0 = cpu_seconds(gw.pid)
            if bare:
                # Side by side for the first --bare-hold seconds at most,
                # then the gateway alone for the rest of its hold.
                window = min(hold, args.bare_hold)
                bare0, rounds0 = cpu_seconds(bare.pid), bare.status[1]
                threads0 = thread_cpu_seconds(gw.pid)
                time.sleep(window)
                gw_window = cpu_seconds(gw.pid) - cpu0
                by_thread = split_by_thread(threads0, thread_cpu_seconds(gw.pid), threads_before)
                floor = (cpu_seconds(bare.pid) - bare0, bare.status[1] - rounds0, window, gw_window, by_thread) \
                    if bare_polling else False
                bare_sims.stop()
                bare_sims = None
                time.sleep(hold - window)
            else:
                time.sleep(hold)
            cpu1 = cpu_seconds(gw.pid)
            measured = (start, start + hold, cpu1 - cpu0, resident_mib(gw.pid))
            # A round due just before the window's end is still under way at
            # its end (a round takes some 40 ms): the instruments stay until it
            # has ended, or its second would count as lost.
            time.sleep(2)
        finally:
            sims.stop()
            if bare_sims:
                bare_sims.stop()
    finally:
        gw.stop()
        if bare:
            bare.stop()
        if measured is None:
            gw.remove()
    start, end, cpu, rss = measured
    hold = int(end - start)
    rows = rows_by_serial(gw.db, prefix, start, end)
    gw.remove()
    expected = n * hold
    real = sum(1 for rs in rows.values() for _, r in rs if r)
    own = sum(len({int(ts) for ts, r in rs if r}) for rs in rows.values())
    row("poll capacity", f"{n} instruments at 1 Hz for {hold} s, one simulator process "
        f"({f'dialling over {dial_over:g} s' if dial_over else 'dialling at once'}), a fresh gateway",
        f"{max(0, expected - real)} seconds lost, {expected - own} of {expected} without a row of their own")
    short = {serial: hold - len({int(ts) for ts, r in rs if r}) for serial, rs in rows.items()}
    short = {serial: missing for serial, missing in short.items() if missing > 0}
    if short or len(rows) < n:
        # Which instruments lost their seconds: one of them or all a little.
        print(f"  seconds without a row, by instrument: "
              f"{', '.join(f'{s} {m}' for s, m in sorted(short.items())[:16])}; "
              f"{n - len(rows)} instruments without any row", file=sys.stderr)
    row("poll cost", f"gateway CPU per instrument-second, {n} instruments",
        f"{1000 * cpu / expected:.3f} ms ({100 * cpu / hold:.1f} % of one core)")
    if floor:
        bare_cpu, rounds, window, gw_window, (own, rest) = floor
        ms_per_instrument_second = 1000 / (n * window)
        gateway_ms, bare_ms = gw_window * ms_per_instrument_second, bare_cpu * ms_per_instrument_second
        own_ms, rest_ms = own * ms_per_instrument_second, rest * ms_per_instrument_second
        row("poll floor", f"bare poller beside the gateway, {n} instruments each, the same {window} s "
            f"({rounds} of {n * window} bare rounds)",
            f"bare {bare_ms:.3f} ms, gateway {gateway_ms:.3f} ms per instrument-second; gateway / bare "
            f"{gateway_ms / bare_ms if bare_ms else float('inf'):.2f}")
        row("poll floor by thread", f"the gateway's threads that came with the {n} instruments, and the rest, "
            f"over the same {window} s",
            f"instruments' threads {own_ms:.3f} ms, the rest {rest_ms:.3f} ms per instrument-second; "
            f"instruments' threads / bare {own_ms / bare_ms if bare_ms else float('inf'):.2f}")
    elif floor is False:
        row("poll floor", f"bare poller, {n} instruments", "not all polled")
    row("poll memory", f"resident, {n} instruments polled", f"{rss:.1f} MiB")


def seed_hour(db, prefix, count):
    """Copies each instrument's last real row to every second of the hour up to now."""
    con = sqlite3.connect(db, timeout=30)
    try:
        samples = {}
        for serial, value in con.execute("SELECT serial, value FROM buffer WHERE serial LIKE ? AND length(value) > ?",
                                         (prefix + "%", GAP_ROW_BYTES)):
            samples[serial] = value
        end = int(time.time())
        con.execute("DELETE FROM buffer")
        rows = ((s, float(t), v) for s, v in samples.items() for t in range(end - 3599, end + 1))
        con.executemany("INSERT INTO buffer (serial, timestamp, value) VALUES (?, ?, ?)", rows)
        con.commit()
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        return len(samples), end
    finally:
        con.close()


class HistoryProbe(threading.Thread):
    """getResultsHistory back to back: the latency of each, and how far the
    newest stored second of each instrument lags behind the probe."""

    PROBE_LIMIT_S = 120

    def __init__(self, gw, limit_s, max_probes=100000):
        super().__init__(daemon=True)
        self.gw, self.limit_s, self.max_probes = gw, limit_s, max_probes
        self.latencies, self.lags = [], []  # lags: (probe time, {serial: lag s})
        self.timeouts = 0
        self.stopping = threading.Event()

    def run(self):
        end = time.monotonic() + self.limit_s
        while not self.stopping.is_set() and time.monotonic() < end and len(self.latencies) < self.max_probes:
            t0 = time.monotonic()
            try:
                reply = self.gw.api("getResultsHistory", {"period": 5}, timeout=self.PROBE_LIMIT_S)
            except Exception:
                self.timeouts += 1
                reply = {}
            now = time.time()
            self.latencies.append(time.monotonic() - t0)
            lag = {}
            for e in reply.get("Response", []):
                if "timestamp" in e:
                    lag[str(e.get("serial"))] = now - e["timestamp"] / 1000.0
            self.lags.append((now, lag))
            self.stopping.wait(0.05)


def storm(args, row):
    n, prefix = args.storm, "S"
    gw = Gateway(args.quillon, args.poller_cores)
    # A first run only to have each instrument's own rows in buffer.db.
    gw.start()
    sims = Simulators(args.sim, gw, n, prefix, args.sim_cores)
    ok = wait_until(lambda: len(gw.serials_with_results(prefix)) >= n, 120 + n * 0.2, 1.0)
    time.sleep(3)
    sims.stop()
    gw.stop()
    if not ok:
        row("reconnect storm", f"{n} instruments", "not all identified in the seeding run")
        return
    seeded, seeded_end = seed_hour(gw.db, prefix, n)

    gw.start()
    try:
        sims = Simulators(args.sim, gw, n, prefix, args.sim_cores)
        if not wait_until(lambda: len(gw.serials_with_results(prefix)) >= n, 300, 1.0):
            row("reconnect storm", f"{n} instruments", "not all identified after the restart")
            sims.stop()
            return

        # Every instrument's history has live seconds again: the join after the
        # restart is over, and the writer has caught up.
        def history_live():
            reply = gw.api("getResultsHistory", {"period": 5}, timeout=120)
            now = time.time()
            fresh = [e for e in reply.get("Response", []) if "timestamp" in e and now - e["timestamp"] / 1000.0 < 5]
            return len(fresh) >= n
        if not wait_until(history_live, 600, 1.0):
            row("reconnect storm", f"{n} instruments", "history not live after the restart")
        time.sleep(args.settle)

        probe = HistoryProbe(gw, args.drop + args.after + 600)
        probe.start()
        drop_at = time.time()
        sims.stop()
        time.sleep(args.drop)
        redial_at = time.time()
        sims = Simulators(args.sim, gw, n, prefix, args.sim_cores)
        back = wait_until(lambda: len(gw.serials_with_results(prefix)) >= n, 300, 0.5)
        back_at = time.time()
        # Polled at 1 Hz, an instrument's newest stored second is under 3 s old.
        caught_up = wait_until(lambda: bool(probe.lags) and sum(
            1 for s, l in probe.lags[-1][1].items() if l < 3) >= n, 600, 0.5)
        caught_up_at = time.time()
        time.sleep(args.after)
        probe.stopping.set()
        probe.join()
        sims.stop()
    finally:
        gw.stop()

    rows = rows_by_serial(gw.db, prefix, drop_at - 30, time.time() + 1)
    false_gaps, missed_after, silences = 0, 0, []
    for serial, rs in rows.items():
        before = [ts for ts, real in rs if real and ts < drop_at + 1]
        after = [ts for ts, real in rs if real and ts >= redial_at - 1]
        if not before or not after:
            continue
        last, first = before[-1], after[0]
        silence = max(0, int(first) - int(last) - 1)
        silences.append(silence)
        # A gap second is false when its second holds a record, or another
        # gap: the instrument was not silent then, or it is counted twice.
        # A gap in a silent second after the return is a poll missed then,
        # not a false one: counted apart.
        real_seconds = {int(ts) for ts, real in rs if real}
        gap_seconds = [int(ts) for ts, real in rs if not real and ts > last]
        false_gaps += sum(1 for g in gap_seconds if g in real_seconds) + len(gap_seconds) - len(set(gap_seconds))
        missed_after += sum(1 for g in set(gap_seconds) if g > int(first) and g not in real_seconds)
    # Once every instrument is polled again, how far its history trails.
    lags = [max([l for l in lag.values()] or [0]) for t, lag in probe.lags if t >= back_at]
    what = f"{seeded} instruments with an hour each, away {args.drop} s"
    row("reconnect storm", f"{what}: longest getResultsHistory",
        f"{'at least ' if probe.timeouts else ''}{1000 * max(probe.latencies or [0]):.0f} ms over "
        f"{len(probe.latencies)} probes{f' ({probe.timeouts} unanswered in {probe.PROBE_LIMIT_S} s)' if probe.timeouts else ''}"
        f"{'' if back else ', not all back'}")
    row("storm gaps", "gap seconds written beyond the true silence",
        f"{false_gaps} (true silence median {statistics.median(silences or [0]):.0f} s, {len(silences)} instruments; "
        f"{missed_after} polls missed after the return)")
    row("storm backlog", "history behind live polling once all are back",
        f"up to {max(lags or [0]):.1f} s; all back {back_at - redial_at:.1f} s after the redial, "
        f"history current {caught_up_at - redial_at:.1f} s after{'' if caught_up else ' (not caught up)'}")
    gw.remove()


def fd_limit(args, row):
    gw = Gateway(args.quillon, args.poller_cores, nofile=args.nofile)
    gw.start()
    idle = []
    try:
        # More idle peers than the limit leaves room for, half on each port.
        for i in range(args.nofile + 64):
            port = gw.instrument_port if i % 2 == 0 else gw.api_port
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                idle.append(s)
            except OSError:
                break
        # Let the accept loops meet the limit before measuring.
        time.sleep(2)
        cpu0 = cpu_seconds(gw.pid)
        time.sleep(args.fd_hold)
        if gw.proc.poll() is not None:
            row("descriptor limit", f"gateway under nofile {args.nofile}, {len(idle)} idle peers",
                f"ended while exhausted, exit status {gw.proc.returncode}")
            return
        cpu1 = cpu_seconds(gw.pid)
        for s in idle:
            s.close()
        freed = time.monotonic()
        answered = None
        deadline = freed + 30
        while time.monotonic() < deadline and gw.proc.poll() is None:
            try:
                gw.api("getStatus", timeout=2)
                answered = time.monotonic() - freed
                break
            except Exception:
                time.sleep(0.05)
        ended = gw.proc.poll()
        errors = 0
        logs = os.path.join(gw.folder, "logs")
        for name in os.listdir(logs) if os.path.isdir(logs) else []:
            with open(os.path.join(logs, name), "rb") as f:
                errors += f.read().count(b"Too many open files")
    finally:
        for s in idle:
            s.close()
        gw.stop()
        gw.remove()
    row("descriptor limit", f"gateway CPU, descriptors used up (nofile {args.nofile}, {len(idle)} idle peers)",
        f"{100 * (cpu1 - cpu0) / args.fd_hold:.1f} % of one core, {errors} 'Too many open files' lines")
    row("descriptor limit", "API answer after the descriptors are freed",
        f"{1000 * answered:.0f} ms" if answered is not None else
        f"gateway ended, exit status {ended}" if ended is not None else "none within 30 s")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quillon", required=True, help="the built gateway (Release)")
    p.add_argument("--sim", required=True, help="the built quillon-sim")
    p.add_argument("--bare", help="the built bench/bare_poller, measured beside the gateway in the ramp")
    p.add_argument("--bare-hold", type=int, default=60,
                   help="seconds at most of each ramp step the bare poller runs beside the gateway")
    p.add_argument("--poller-cores", default="8-11", help="cores of the gateway and the bare poller (taskset -c)")
    p.add_argument("--sim-cores", default="12-14", help="cores of the simulators (taskset -c)")
    p.add_argument("--steps", default="64,256,1024", help="instrument counts of the ramp")
    p.add_argument("--hold", type=int, default=30, help="seconds each ramp step is held")
    p.add_argument("--dial-rate", type=float, default=16,
                   help="instruments dialling per second on average in the ramp, each at a moment of its own "
                        "(0: all at once)")
    p.add_argument("--holds", default="", help="seconds per ramp step (as --steps); --hold for the steps not named")
    p.add_argument("--storm", type=int, default=256, help="instruments in the reconnect storm")
    p.add_argument("--drop", type=int, default=10, help="seconds the storm's instruments are away")
    p.add_argument("--settle", type=int, default=5, help="seconds of live polling before the storm")
    p.add_argument("--after", type=int, default=10, help="seconds held after the storm's instruments are back")
    p.add_argument("--nofile", type=int, default=256, help="open-files limit of the descriptor check")
    p.add_argument("--fd-hold", type=int, default=5, help="seconds the descriptors stay exhausted")
    p.add_argument("--only", default="ramp,storm,fdlimit", help="parts to run")
    args = p.parse_args()
    args.steps = [int(s) for s in args.steps.split(",") if s]
    named = [int(s) for s in args.holds.split(",") if s]
    args.holds = (named + [args.hold] * len(args.steps))[:len(args.steps)]
    # The simulators hold two descriptors per instrument; they raise their
    # own limit, but this process's children inherit the hard one.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def row(figure, measured, value):
        print(f"{figure} | {measured} | {value}", flush=True)
    parts = {"ramp": ramp, "storm": storm, "fdlimit": fd_limit}
    for name in args.only.split(","):
        try:
            parts[name](args, row)
        except Exception as e:  # one part failing still leaves the others' figures
            row(name, "run", f"failed: {e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
