#!/usr/bin/env python3
"""Memory of the web front while a large instrument file passes through it.

Starts the Release gateway (web front on, presence beacon to a loopback
port) with one simulated 740 that holds a file of --mib MiB, then downloads
that file twice, reading it as it comes: straight from the HTTP API server
(the reference: the front not involved) and through the web front. The
gateway's resident memory is sampled meanwhile; the table gives each road's
time, rate and how far the memory rose above where it stood at the start.

    bench/front_stream.py --quillon build/release/quillon --sim build/release/quillon-sim --mib 300
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.1)
    return False


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Gateway:
    def __init__(self, binary):
        self.folder = tempfile.mkdtemp(prefix="quillon-front-stream-")
        try:
            os.link(binary, os.path.join(self.folder, "quillon"))
        except OSError:
            shutil.copy2(binary, os.path.join(self.folder, "quillon"))
        shutil.copytree(os.path.join(os.path.dirname(binary), "assets"), os.path.join(self.folder, "assets"))
        self.api_port, self.instrument_port, self.web_port = free_port(), free_port(), free_port()
        install_file = os.path.join(self.folder, "assets", "installation.json")
        with open(install_file) as f:
            install = json.load(f)
        install["webFrontPort"] = self.web_port
        with open(install_file, "w") as f:
            json.dump(install, f, indent=4)
        app = {"tcpPort": self.api_port, "wsPort": free_port(), "wsEnabled": False, "deviceTcpServer": True,
               "deviceTcpPort": self.instrument_port, "activeUI": True, "nerida": False, "echo": False,
               "disabledExternalLogin": False,
               "mqtt": {"enabled": False, "username": "", "port": 1883, "host": "", "ssl": False}}
        with open(os.path.join(self.folder, "config.json"), "w") as f:
            json.dump({"app": app}, f, indent=4)
        self.proc = None

    def start(self):
        env = dict(os.environ, QUILLON_BEACON_TARGET=f"127.0.0.1:{free_port()}", XDG_DATA_HOME=self.folder)
        log = open(os.path.join(self.folder, "out.log"), "ab")
        self.proc = subprocess.Popen([os.path.join(self.folder, "quillon")], cwd=self.folder, env=env,
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()

        def ready():
            with open(os.path.join(self.folder, "out.log"), "rb") as f:
                return b"Quillon is ready!" in f.read()
        if not wait_until(lambda: ready() or self.proc.poll() is not None, 120) or self.proc.poll() is not None:
            raise RuntimeError(f"gateway did not start, see {self.folder}/out.log")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def api(self, command, params=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=30)
        body = {"Request": command, **({"Params": params} if params else {})}
        conn.request("POST", "/", json.dumps(body), {"Content-Type": "application/json"})
        return json.loads(conn.getresponse().read())


def download(port, serial, path, pid):
    """Reads the file as it arrives; returns bytes, seconds and the highest RSS (KiB)."""
    peak = [rss_kib(pid)]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(pid))
            done.wait(0.2)
    sampler = threading.Thread(target=sample)
    sampler.start()
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    body = {"Request": "downloadCurrentFile", "Params": {"device": serial, "mode": "byPath", "value": path}}
    conn.request("POST", "/", json.dumps(body), {"Content-Type": "application/json"})
    reply = conn.getresponse()
    got = 0
    while True:
        piece = reply.read(256 * 1024)
        if not piece:
            break
        got += len(piece)
    seconds = time.monotonic() - started
    done.set()
    sampler.join()
    return got, seconds, peak[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quillon", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--mib", type=int, default=300)
    args = parser.parse_args()
    size = args.mib * 1024 * 1024
    serial = "740901"
    gateway = Gateway(args.quillon)
    sim = None
    try:
        gateway.start()
        sim = subprocess.Popen([args.sim, "--type", "740", "--serial", serial, "--port", str(gateway.instrument_port),
                                "--file", f"BIG.WAV:{size}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def reporting():
            return any(str(e.get("serial")) == serial and e.get("results")
                       for e in gateway.api("getResults").get("Response", []))
        if not wait_until(reporting, 60):
            raise RuntimeError("the simulated instrument never reported")
        pid = gateway.proc.pid
        print(f"{'road':<22} {'MiB':>6} {'s':>7} {'MiB/s':>7} {'RSS start MiB':>14} {'RSS peak MiB':>13} {'rise MiB':>9}")
        for road, port in (("API server (reference)", gateway.api_port), ("web front", gateway.web_port)):
            start = rss_kib(pid)
            got, seconds, peak = download(port, serial, "/BIG.WAV", pid)
            if got != size:
                print(f"{road}: got {got} of {size} bytes", file=sys.stderr)
            print(f"{road:<22} {got / 1048576:6.0f} {seconds:7.1f} {got / 1048576 / seconds:7.1f} "
                  f"{start / 1024:14.1f} {peak / 1024:13.1f} {(peak - start) / 1024:9.1f}")
    finally:
        if sim and sim.poll() is None:
            sim.kill()
        gateway.stop()


if __name__ == "__main__":
    main()
