#!/usr/bin/env python3
"""Resident memory of the Release gateway an hour after instruments leave.

The gateway runs under libfaketime: once instruments have gone, its wall
clock is moved on an hour (monotonic time is left alone), so that their hour
of history expires and is dropped, as it is an hour after they leave. Three
levels are read:

- idle after the start;
- once one instrument has come and gone and its history is dropped, so that
  every first-use cost (code first run, first caches) is in the level;
- an hour after N instruments, polled for HOLD s, have gone.

Each level after instruments left is read once the threads that served
them have passed their work on to fresh ones, which the live-value thread
does last, with the cleaning pass after the drop (up to a minute later).

Prints rows "figure | measured | value" for bench/run.

    departed_memory.py --quillon BIN --sim SIM [--instruments 64] [--hold 60]
"""
import argparse
import glob
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import poll_capacity as pc  # noqa: E402

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
# Bounds of the waits; none is a measured time.
SETTLE = 20
DROP_LIMIT = 240
RENEW_LIMIT = 30


def resident(pid):
    """Resident and anonymous memory (MiB) from smaps_rollup."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                values[parts[0][:-1]] = int(parts[1]) / 1024
    return values.get("Rss", 0.0), values.get("Anonymous", 0.0)


def logged(gw, text):
    """How many times the gateway has logged `text` (bytes)."""
    count = 0
    for path in glob.glob(os.path.join(gw.folder, "**", "*.log"), recursive=True):
        with open(path, "rb") as f:
            count += f.read().count(text)
    return count


def drops(gw):
    """How many times the gateway has dropped departed instruments' history."""
    return logged(gw, b"departed instruments dropped")


def renewals(gw):
    """How many times the live-value thread, the last of the history threads
    to pass its work on after a drop (with the next cleaning pass), has done so."""
    return logged(gw, b"live values handed to a fresh thread")


def measure(quillon, sim, instruments, hold, gateway_cores, sim_cores, env=None):
    """Resident and anonymous MiB: idle, after one instrument came and went,
    an hour after `instruments` polled for `hold` s left."""
    offset_file = tempfile.NamedTemporaryFile("w", prefix="quillon-clock-", suffix=".txt", delete=False)
    offset_file.write("+0\n")
    offset_file.close()
    # The clock of the gateway only: the simulators and this script keep the real one.
    clock = dict(LD_PRELOAD=FAKETIME, FAKETIME_TIMESTAMP_FILE=offset_file.name, FAKETIME_CACHE_DURATION="1",
                 FAKETIME_DONT_FAKE_MONOTONIC="1")
    gw = pc.Gateway(quillon, gateway_cores, env=dict(env or {}, **clock))
    hours = [0]

    def visit(count, prefix, hold):
        sims = pc.Simulators(sim, gw, count, prefix, sim_cores)
        try:
            if not pc.wait_until(lambda: len(gw.serials_with_results(prefix)) >= count, 120, 0.5):
                raise SystemExit(f"departed_memory: {count} instruments '{prefix}' were not polled")
            time.sleep(hold)
        finally:
            sims.stop()
        # Their threads end and their last records go before the clock moves.
        time.sleep(SETTLE)
        before, renewed = drops(gw), renewals(gw)
        hours[0] += 1
        with open(offset_file.name, "w") as f:
            f.write(f"+{hours[0] * 3700}\n")
        if not pc.wait_until(lambda: drops(gw) > before, DROP_LIMIT, 1.0):
            raise SystemExit("departed_memory: the departed instruments' history was not dropped")
        # A build without renewals carries on once the bound has passed.
        pc.wait_until(lambda: renewals(gw) > renewed, RENEW_LIMIT, 1.0)
        time.sleep(5)

    try:
        gw.start()
        time.sleep(SETTLE)
        cold, cold_anon = resident(gw.pid)
        visit(1, "W", SETTLE)
        warm, warm_anon = resident(gw.pid)
        visit(instruments, "D", hold)
        after, after_anon = resident(gw.pid)
    finally:
        gw.stop()
        gw.remove()
        os.unlink(offset_file.name)
    return (cold, cold_anon), (warm, warm_anon), (after, after_anon)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quillon", required=True, help="the built gateway (Release)")
    p.add_argument("--sim", required=True, help="the built quillon-sim")
    p.add_argument("--instruments", type=int, default=64)
    p.add_argument("--hold", type=int, default=60, help="seconds the instruments are polled")
    p.add_argument("--gateway-cores", default="8-11")
    p.add_argument("--sim-cores", default="12-14")
    a = p.parse_args()
    if not os.path.exists(FAKETIME):
        print(f"departed memory | an hour after instruments left | not measured: {FAKETIME} is missing "
              "(Debian package libfaketime)")
        return 0

    (cold, cold_anon), (warm, warm_anon), (after, after_anon) = measure(
        a.quillon, a.sim, a.instruments, a.hold, a.gateway_cores, a.sim_cores)
    n = a.instruments
    print(f"departed memory | resident: idle, after one instrument came and went, an hour after {n} polled "
          f"for {a.hold} s left | {cold:.1f}, {warm:.1f}, {after:.1f} MiB (anonymous {cold_anon:.1f}, "
          f"{warm_anon:.1f}, {after_anon:.1f})")
    print(f"departed memory | rise an hour after {n} left, over idle / over the level after one instrument "
          f"| {100 * (after / cold - 1):.1f} % / {100 * (after / warm - 1):.1f} % (target <= 5 %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
