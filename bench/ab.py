#!/usr/bin/env python3
"""Two (or more) builds of the gateway side by side: the same benchmark, run
on each in turn, round after round, so the drift of a shared machine weighs
on all alike.

Each variant is NAME=DIR[,VAR=VALUE...]: DIR holds `quillon` (and its
`assets`, `quillon-sim` and `bench/` with the load tools, as a build folder
does); the VAR=VALUE pairs go into that gateway's environment only. Within a
round the variants run in the order given, in the next round in the reverse
order (ABBA for two). Per variant the median and the spread (min-max) of each
figure are printed, and each median over the first variant's.

  poll      the gateway polling N dialling instruments beside the bare poller
            polling as many of its own, both on --gateway-cores, the simulators
            on --load-cores: CPU per instrument-second of each over a window,
            their ratio and the gateway's resident memory at the window's
            end.
  http      all variants started at once (the hour of history filled, as in
            bench/gateway_http) and a bare Beast server with the first
            variant's reply, on --gateway-cores; http_load on --load-cores
            drives one at a time: replies/s, CPU per reply, the ratio to the
            bare server's replies/s (the bare server loaded right after), and
            the resident rise under load over the idle size before the first
            load, per request in flight, over the reply's size.
  departed  bench/departed_memory.py on every variant of --together rounds
            at once (a memory figure: the runs share the cores): resident
            memory idle, after one instrument came and went, an hour after N
            left.

    ab.py poll --variant on=build/release --variant off=build/off-x --rounds 5
"""
import argparse
import importlib.machinery
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import poll_capacity as pc  # noqa: E402
import departed_memory as dm  # noqa: E402


def load_gateway_http():
    loader = importlib.machinery.SourceFileLoader("gateway_http", os.path.join(HERE, "gateway_http"))
    spec = importlib.util.spec_from_loader("gateway_http", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class Variant:
    def __init__(self, text):
        name, _, rest = text.partition("=")
        parts = rest.split(",")
        self.name, self.dir = name, os.path.abspath(parts[0])
        self.env = dict(p.split("=", 1) for p in parts[1:])
        if not os.path.exists(os.path.join(self.dir, "quillon")):
            raise SystemExit(f"ab: no quillon in {self.dir}")

    @property
    def quillon(self):
        return os.path.join(self.dir, "quillon")

    def tool(self, *path):
        return os.path.join(self.dir, *path)


def poll_run(v, a):
    """One window of the gateway variant beside the bare poller."""
    n = a.instruments
    gw = pc.Gateway(v.quillon, a.gateway_cores, env=v.env)
    gw.start()
    bare = pc.BarePoller(v.tool("bench", "bare_poller"), a.gateway_cores)
    sims = bare_sims = None
    try:
        dial_over = n / a.dial_rate
        sims = pc.Simulators(v.tool("quillon-sim"), gw, n, "A", a.load_cores, dial_over)
        bare_sims = pc.Simulators(v.tool("quillon-sim"), bare, n, "B", a.load_cores, dial_over)
        if not pc.wait_until(lambda: len(gw.serials_with_results("A")) >= n, 120 + n * 0.2 + dial_over, 1.0):
            raise SystemExit(f"ab: {v.name}: not all {n} instruments polled")
        if not pc.wait_until(lambda: bare.status[0] >= n, 60, 0.5):
            raise SystemExit("ab: the bare poller did not poll them all")
        time.sleep(a.settle)
        cpu0, bare0, rounds0 = pc.cpu_seconds(gw.pid), pc.cpu_seconds(bare.pid), bare.status[1]
        time.sleep(a.window)
        gw_cpu, bare_cpu = pc.cpu_seconds(gw.pid) - cpu0, pc.cpu_seconds(bare.pid) - bare0
        rounds = bare.status[1] - rounds0
        rss = pc.resident_mib(gw.pid)
    finally:
        for s in (sims, bare_sims):
            if s:
                s.stop()
        gw.stop()
        bare.stop()
        gw.remove()
    per = 1000 / (n * a.window)
    figures = {"gateway ms": gw_cpu * per, "bare ms": bare_cpu * per,
               "gateway/bare": gw_cpu / bare_cpu if bare_cpu else float("inf"), "resident MiB": rss}
    figures["bare rounds"] = rounds
    return figures


def poll(variants, a):
    return alternate(variants, a.rounds, lambda v: poll_run(v, a))


def http(variants, a):
    gh = load_gateway_http()
    gh.SERVER_CORES, gh.LOAD_CORES = a.gateway_cores, a.load_cores
    work = tempfile.mkdtemp(prefix="quillon-ab-")
    gateways = {}
    bare = None
    try:
        def start(gw, env):
            # gateway_http's gateway takes this process's environment.
            saved = dict(os.environ)
            os.environ.update(env)
            try:
                gw.start()
            finally:
                os.environ.clear()
                os.environ.update(saved)

        for v in variants:
            gw = gh.Gateway(v.dir, os.path.join(work, v.name))
            start(gw, v.env)
            gh.wait_until(lambda: gh.recorded_seconds(os.path.join(gw.folder, "buffer.db")) >= 10, gh.FILL_LIMIT,
                          "recorded seconds")
            gw.stop()
            gh.fill_history(os.path.join(gw.folder, "buffer.db"))
            start(gw, v.env)
            for _, serial, _ in gh.INSTRUMENTS:
                gh.wait_until(lambda: gh.numbers_in_hour(gw.api_port, serial) >= gh.HISTORY_SECONDS - 60,
                              gh.FILL_LIMIT, f"an hour of history of {serial}")
            gateways[v.name] = gw
        body = {"Request": "getResultsHistory", "Params": {"period": a.period}}
        body_file = os.path.join(work, "body.json")
        with open(body_file, "w") as f:
            json.dump(body, f)
        first = gateways[variants[0].name]
        raw = gh.raw_exchange(first.api_port, json.dumps(body))
        reply_file = os.path.join(work, "reply.bin")
        with open(reply_file, "wb") as f:
            f.write(raw)
        bare_port = gh.free_port()
        bare = subprocess.Popen(["taskset", "-c", a.gateway_cores, variants[0].tool("bench", "bare_http_server"),
                                 "--port", str(bare_port), "--reply", reply_file],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        bare.stdout.readline()
        build = variants[0].dir
        idle = {name: gh.resident_bytes(gw.process.pid) for name, gw in gateways.items()}

        def one(v):
            gw = gateways[v.name]
            pid = gw.process.pid
            cpu0, peak = gh.cpu_seconds(pid), gh.PeakResident(pid)
            g = gh.load(build, gw.api_port, body_file, a.seconds, a.clients, expect='"Status": "ok"')
            cpu, rise = gh.cpu_seconds(pid) - cpu0, peak.stop() - idle[v.name]
            b = gh.load(build, bare_port, body_file, a.seconds, a.clients)
            replies = g["rps"] * a.seconds
            return {"req/s": g["rps"], "CPU ms/reply": 1000 * cpu / replies if replies else 0.0,
                    "p99 ms": g["p99"], "gateway/bare req/s": g["rps"] / b["rps"] if b["rps"] else 0.0,
                    "rise per request in flight / reply": rise / a.clients / len(raw)}
        return alternate(variants, a.rounds, one)
    finally:
        if bare:
            bare.terminate()
            bare.wait()
        for gw in gateways.values():
            gw.stop()
        shutil.rmtree(work, ignore_errors=True)


def departed(variants, a):
    """Every variant of --together rounds at once, started two seconds apart
    in alternating order: memory, unlike CPU, does not drift with the
    machine's load."""
    table = {v.name: [] for v in variants}

    def run(r, v):
        try:
            cold, warm, after = dm.measure(v.quillon, v.tool("quillon-sim"), a.instruments, a.hold,
                                           a.gateway_cores, a.load_cores, v.env)
        except BaseException as e:  # noqa: BLE001 - reported, the other runs go on
            print(f"ab: round {r + 1} {v.name}: {e}", file=sys.stderr, flush=True)
            return
        # Anonymous memory (the heaps) apart: the file-backed pages of the
        # program come and go with the machine's memory pressure.
        figures = {"idle MiB": cold[0], "after one MiB": warm[0], "after N MiB": after[0],
                   "rise over one %": 100 * (after[0] / warm[0] - 1), "anonymous idle MiB": cold[1],
                   "anonymous after one MiB": warm[1], "anonymous after N MiB": after[1],
                   "anonymous rise over one MiB": after[1] - warm[1]}
        table[v.name].append(figures)
        print(f"{time.strftime('%H:%M:%S')} round {r + 1} {v.name}: " +
              ", ".join(f"{k} {x:.2f}" for k, x in figures.items()), flush=True)

    for first in range(0, a.rounds, a.together):
        threads = []
        for r in range(first, min(a.rounds, first + a.together)):
            for v in (variants if r % 2 == 0 else list(reversed(variants))):
                t = threading.Thread(target=run, args=(r, v))
                t.start()
                threads.append(t)
                time.sleep(2)
        for t in threads:
            t.join()
    return table


def alternate(variants, rounds, run):
    table = {v.name: [] for v in variants}
    for r in range(rounds):
        order = variants if r % 2 == 0 else list(reversed(variants))
        for v in order:
            figures = run(v)
            table[v.name].append(figures)
            print(f"{time.strftime('%H:%M:%S')} round {r + 1} {v.name}: " +
                  ", ".join(f"{k} {x:.3f}" for k, x in figures.items()), flush=True)
    return table


def summary(variants, table):
    first = variants[0].name
    lines = []
    for v in variants:
        runs = table[v.name]
        if not runs:
            lines.append(f"{v.name}: no run completed")
            continue
        parts = []
        for key in runs[0]:
            values = [r[key] for r in runs if key in r]
            med = statistics.median(values)
            base = [r[key] for r in table[first] if key in r]
            rel = f", {med / statistics.median(base):.3f}x {first}" if base and v.name != first and statistics.median(base) else ""
            parts.append(f"{key} {med:.3f} ({min(values):.3f}-{max(values):.3f}{rel})")
        lines.append(f"SUMMARY {v.name} ({len(runs)} runs): " + "; ".join(parts))
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("bench", choices=["poll", "http", "departed"])
    p.add_argument("--variant", action="append", required=True, help="NAME=DIR[,VAR=VALUE...], two or more")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--gateway-cores", default="13-14")
    p.add_argument("--load-cores", default="12")
    p.add_argument("--instruments", type=int, default=128)
    p.add_argument("--dial-rate", type=float, default=16, help="poll: instruments dialling per second")
    p.add_argument("--settle", type=float, default=3, help="poll: seconds after the last is polled")
    p.add_argument("--window", type=int, default=20, help="poll: seconds measured")
    p.add_argument("--seconds", type=float, default=5, help="http: seconds of load per run")
    p.add_argument("--clients", type=int, default=64, help="http: load clients")
    p.add_argument("--period", type=int, default=3600, help="http: getResultsHistory period")
    p.add_argument("--hold", type=int, default=20, help="departed: seconds the instruments are polled")
    p.add_argument("--together", type=int, default=1, help="departed: rounds run at the same time")
    a = p.parse_args()
    variants = [Variant(t) for t in a.variant]
    if len(variants) < 2:
        raise SystemExit("ab: two variants or more")
    table = {"poll": poll, "http": http, "departed": departed}[a.bench](variants, a)
    print(summary(variants, table))


if __name__ == "__main__":
    main()
