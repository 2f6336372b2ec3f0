#!/usr/bin/env python3
"""The cost of reading hostile JSON at every door of the shipped gateway.

Starts the Release `quillon` in a fresh folder and sends it, from an unsigned
caller on another address (127.0.0.60, judged remote), bodies of each shape
(one object with many keys, one object whose keys all share one value of
the standard library's std::hash, many small objects, deep arrays, long
strings, many \\u escapes, many numbers) and of the same size as one array of
short strings. The colliding keys come from `colliding_keys` (bench/), which
checks each against the library's own std::hash. Each shape is a getConfig request's "Params" (the object) or its one
member "x" (the rest), written with the reply form's separators so that the
web front's forward keeps its size. The time is from the first byte sent to
the last byte of the answer, the median of a few rounds; the ratio is to the
plain array at the same door. Doors: the HTTP API (4 MiB bodies), the web
front's forward (4 MiB), the WebSocket sign-in of an unsigned remote client
(its bound, 64 KiB) and a message of an admitted local client (1 MiB). Last, the longest getConfig
while two callers keep sending setConfig with the largest "ui" section the configuration's bound allows,
and a setConfig whose "ui" keys all collide beside one of ordinary keys of the same bytes (the merge of settings).
With --cpus the gateway runs pinned to those cores (taskset).

    hostile_json.py --quillon BUILD/quillon [--keys BUILD/bench/colliding_keys] [--cpus 2,3] [--rounds 3]
                    [--only DOOR] [--limit SECONDS]
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CALLER = "127.0.0.60"
HTTP_BODY = 4 * 1024 * 1024
WS_UNSIGNED = 64 * 1024
WS_ADMITTED = 1024 * 1024
START_LIMIT = 120  # a bound of the wait for the start, not a measured time
EXCHANGE_LIMIT = 600  # seconds; --limit


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def numbered(head, pattern, tail, size):
    parts, used, i = [], len(head) + len(tail), 0
    while True:
        item = (", " if i else "") + (pattern % i if "%" in pattern else pattern)
        if used + len(item) > size:
            break
        parts.append(item)
        used += len(item)
        i += 1
    return head + "".join(parts) + tail


def keyed(head, keys, tail, size):
    """`head`, then "key": 0 for as many of `keys` as fit in `size`, then `tail`."""
    parts, used = [], len(head) + len(tail)
    for i, key in enumerate(keys):
        item = (", " if i else "") + '"' + key + '": 0'
        if used + len(item) > size:
            return head + "".join(parts) + tail
        parts.append(item)
        used += len(item)
    raise SystemExit(f"hostile_json: {len(keys)} colliding keys do not fill {size} bytes")


def colliding(program, count):
    """`count` keys of 128 bytes that share one std::hash value."""
    out = subprocess.run([program, str(count)], check=True, stdout=subprocess.PIPE, text=True).stdout
    return out.splitlines()


def shapes(size, keys):
    """Request texts of about `size` bytes, by shape name."""
    pre, post = '{"Request": "getConfig", "Params": {"x": ', "}}"
    room = size - len(pre) - len(post) - 16
    deep = "[" * 60 + "]" * 60
    return {
        "plain array of strings": pre + numbered("[", '"k%07d"', "]", room) + post,
        "one object, many keys": '{"Request": "getConfig", "Params": ' + numbered("{", '"k%07d": 0', "}", room) + "}",
        "colliding keys": '{"Request": "getConfig", "Params": ' + keyed("{", keys, "}", room) + "}",
        "many small objects": pre + numbered("[", "{}", "]", room) + post,
        "deep arrays": pre + "[" + ", ".join([deep] * ((room - 2) // (len(deep) + 2))) + "]" + post,
        "long strings": pre + '["' + "x" * (room - 4) + '"]' + post,
        "many \\u escapes": pre + '["' + "\\u00e9" * ((room - 4) // 6) + '"]' + post,
        "many numbers": pre + "[" + ", ".join(["1.5"] * ((room - 2) // 5)) + "]" + post,
    }


class Gateway:
    def __init__(self, binary, cpus=""):
        self.cpus = cpus
        self.folder = tempfile.mkdtemp(prefix="quillon-hostile-json-")
        shutil.copy2(binary, os.path.join(self.folder, "quillon"))
        shutil.copytree(os.path.join(os.path.dirname(binary), "assets"), os.path.join(self.folder, "assets"))
        self.api_port, self.ws_port, self.web_port = free_port(), free_port(), free_port()
        install_file = os.path.join(self.folder, "assets", "installation.json")
        with open(install_file) as f:
            install = json.load(f)
        install["webFrontPort"] = self.web_port
        with open(install_file, "w") as f:
            json.dump(install, f, indent=4)
        app = {"tcpPort": self.api_port, "wsPort": self.ws_port, "wsEnabled": True, "deviceTcpServer": False,
               "activeUI": True, "nerida": False, "disabledExternalLogin": False,
               "mqtt": {"enabled": False, "username": "", "port": 1883, "host": "", "ssl": False}}
        with open(os.path.join(self.folder, "config.json"), "w") as f:
            json.dump({"app": app}, f, indent=4)
        self.proc = None

    def start(self):
        env = dict(os.environ, QUILLON_BEACON_TARGET="127.0.0.1:9", XDG_DATA_HOME=self.folder)
        log = open(os.path.join(self.folder, "out.log"), "ab")
        pinned = ["taskset", "-c", self.cpus] if self.cpus else []
        self.proc = subprocess.Popen(pinned + [os.path.join(self.folder, "quillon")], cwd=self.folder, env=env,
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        end = time.monotonic() + START_LIMIT
        while time.monotonic() < end and self.proc.poll() is None:
            with open(os.path.join(self.folder, "out.log"), "rb") as f:
                if b"Quillon is ready!" in f.read():
                    return
            time.sleep(0.2)
        raise SystemExit(f"hostile_json: the gateway did not start, see {self.folder}/out.log")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def connect(port, source):
    return socket.create_connection(("127.0.0.1", port), timeout=EXCHANGE_LIMIT, source_address=(source, 0))


def http_exchange(port, body, host="127.0.0.1"):
    return http_exchange_from(port, body, CALLER, host)


def http_exchange_from(port, body, source, host="127.0.0.1"):
    """Seconds from the first byte sent to the end of the reply, and its status line."""
    data = body.encode()
    request = (f"POST / HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nConnection: close\r\n"
               f"Content-Length: {len(data)}\r\n\r\n").encode() + data
    with connect(port, source) as s:
        started = time.perf_counter()
        s.sendall(request)
        chunks = []
        while True:
            got = s.recv(1 << 20)
            if not got:
                break
            chunks.append(got)
        seconds = time.perf_counter() - started
    reply = b"".join(chunks)
    return seconds, reply.split(b"\r\n", 1)[0].decode(errors="replace")


def ws_frame(payload):
    """One masked text frame."""
    header = bytearray([0x81])
    n = len(payload)
    if n < 126:
        header.append(0x80 | n)
    elif n < 65536:
        header += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        header += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    mask = os.urandom(4)
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
    masked = (int.from_bytes(payload, "big") ^ key).to_bytes(n, "big") if n else b""
    return bytes(header) + mask + masked


def ws_read_frame(s, buffered):
    def need(k):
        while len(buffered) < k:
            got = s.recv(1 << 16)
            if not got:
                raise ConnectionError("closed")
            buffered.extend(got)
    need(2)
    opcode, n = buffered[0] & 0x0F, buffered[1] & 0x7F
    at = 2
    if n == 126:
        need(4)
        n, at = int.from_bytes(buffered[2:4], "big"), 4
    elif n == 127:
        need(10)
        n, at = int.from_bytes(buffered[2:10], "big"), 10
    need(at + n)
    payload = bytes(buffered[at:at + n])
    del buffered[:at + n]
    return opcode, payload


def ws_open(port, source):
    s = connect(port, source)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(4096)
        if not got:
            raise ConnectionError("no upgrade")
        head += got
    buffered = bytearray(head.split(b"\r\n\r\n", 1)[1])
    return s, buffered


# An admitted client's messages are read one a second: the pause is taken off.
MESSAGE_PAUSE = 1.0


def ws_exchange(port, text, source, admitted):
    """Seconds from the first byte of the message to its answer: the refusal or close of a sign-in; for an
    admitted client, until the reply to a getVersion sent behind it (less the pause between its messages),
    since an unreadable message gets no answer."""
    s, buffered = ws_open(port, source)
    with s:
        if admitted:
            ws_read_frame(s, buffered)  # the greeting every admitted client gets first
        frames = ws_frame(text.encode()) + (ws_frame(b'{"Request": "getVersion"}') if admitted else b"")
        started = time.perf_counter()
        s.sendall(frames)
        answer = ""
        while True:
            opcode, payload = ws_read_frame(s, buffered)
            if opcode == 8:
                return time.perf_counter() - started, "close"
            if opcode != 1:
                continue
            if not admitted:
                return time.perf_counter() - started, payload[:40].decode(errors="replace")
            if b'"getVersion"' in payload[:40]:
                return time.perf_counter() - started - MESSAGE_PAUSE, answer or "no answer, then getVersion"
            answer = payload[:40].decode(errors="replace") + " ..."


def config_beside_set_config(gateway, seconds=10.0):
    """The longest getConfig (local caller) while local callers keep sending setConfig with the largest
    "ui" the configuration's bound lets through; and how many setConfig were answered."""
    ui = "{" + ", ".join(f'"k{i:07d}": {i}' for i in range(36000)) + "}"
    body = '{"Request": "setConfig", "Params": {"ui": ' + ui + "}}"
    stop, writes, longest = [False], [0], [0.0]

    def writer():
        while not stop[0]:
            http_exchange_from(gateway.api_port, body, "127.0.0.1")
            writes[0] += 1
    import threading
    threads = [threading.Thread(target=writer) for _ in range(2)]
    for t in threads:
        t.start()
    end = time.monotonic() + seconds
    reads = 0
    while time.monotonic() < end:
        took, status = http_exchange_from(gateway.api_port, '{"Request": "getConfig"}', "127.0.0.1")
        longest[0] = max(longest[0], took)
        reads += 1
    stop[0] = True
    for t in threads:
        t.join()
    return longest[0], reads, writes[0], len(body)


def merge_of_colliding_keys(gateway, keys, rounds):
    """setConfig (local caller) with a "ui" of keys that share one std::hash value, and with one of ordinary
    keys of the same bytes: the median times and the size of the body."""
    size = 768 * 1024  # within the 1 MiB bound of config.json, as the file writes it
    head, tail = '{"Request": "setConfig", "Params": {"ui": ', "}}"
    hostile = head + keyed("{", keys, "}", size - len(head) - len(tail)) + tail
    count = hostile.count('": 0')
    plain_keys = [f"{i:0128d}" for i in range(count + 1)]  # as many fit: the same length
    plain = head + keyed("{", plain_keys, "}", size - len(head) - len(tail)) + tail
    times = {}
    for name, body in (("plain", plain), ("colliding", hostile)):
        took, answer = measure(rounds, lambda: http_exchange_from(gateway.api_port, body, "127.0.0.1"))
        times[name] = (took, answer)
    return times, count, len(hostile)


def measure(rounds, run):
    """The median time and the last answer; past the exchange limit, the limit and "gave up"."""
    times, answer = [], ""
    for _ in range(rounds):
        try:
            seconds, answer = run()
        except (socket.timeout, ConnectionError) as e:
            return EXCHANGE_LIMIT, f"gave up: {e}"
        times.append(seconds)
    return statistics.median(times), answer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quillon", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="", help="only the doors whose name holds this text")
    parser.add_argument("--limit", type=float, default=600, help="seconds an exchange may take before it is given up")
    parser.add_argument("--keys", default="", help="the colliding_keys program (default: bench/colliding_keys beside quillon)")
    parser.add_argument("--cpus", default="", help="cores the gateway is pinned to, as taskset -c takes them")
    args = parser.parse_args()
    global EXCHANGE_LIMIT
    EXCHANGE_LIMIT = args.limit
    program = args.keys or os.path.join(os.path.dirname(os.path.abspath(args.quillon)), "bench", "colliding_keys")
    keys = colliding(program, HTTP_BODY // 130)
    gateway = Gateway(os.path.abspath(args.quillon), args.cpus)
    try:
        gateway.start()
        doors = [
            ("HTTP API", HTTP_BODY - 512, lambda text: http_exchange(gateway.api_port, text)),
            ("web front", HTTP_BODY - 512, lambda text: http_exchange(gateway.web_port, text)),
            ("WebSocket, unsigned sign-in", WS_UNSIGNED - 64,
             lambda text: ws_exchange(gateway.ws_port, text, CALLER, False)),
            ("WebSocket, admitted local client", WS_ADMITTED - 64,
             lambda text: ws_exchange(gateway.ws_port, text, "127.0.0.1", True)),
        ]
        print(f"{'door':34} {'shape':24} {'bytes':>8} {'median ms':>10} {'x plain':>8}  answer")
        summary = []
        for door, size, run in doors:
            if args.only and args.only not in door:
                continue
            plain, worst, collided = None, None, None
            for shape, text in shapes(size, keys).items():
                seconds, answer = measure(args.rounds, lambda: run(text))
                if plain is None:
                    plain = seconds
                ratio = seconds / plain
                if shape == "colliding keys":
                    collided = (ratio, seconds, text.count('": 0'))
                if shape != "plain array of strings" and (worst is None or ratio > worst[0]):
                    worst = (ratio, shape, seconds)
                print(f"{door:34} {shape:24} {len(text):8d} {seconds * 1000:10.1f} {ratio:8.2f}  {answer}", flush=True)
            summary.append(f"hostile JSON | {door}, {size // 1024} KiB: slowest shape / one array of strings | "
                           f"{worst[0]:.2f} ({worst[1]}, {worst[2] * 1000:.1f} vs {plain * 1000:.1f} ms; target <= 4: "
                           f"{'met' if worst[0] <= 4 else 'MISSED'})")
            summary.append(f"hostile JSON | {door}, {size // 1024} KiB: {collided[2]:,} keys of one std::hash value / "
                           f"one array of strings | {collided[0]:.2f} ({collided[1] * 1000:.1f} vs {plain * 1000:.1f} ms; "
                           f"target <= 2: {'met' if collided[0] <= 2 else 'MISSED'})")
        if not args.only or args.only in "setConfig merge":
            times, count, size = merge_of_colliding_keys(gateway, keys, args.rounds)
            ratio = times["colliding"][0] / times["plain"][0]
            print(f"{'setConfig merge':34} {'plain keys':24} {size:8d} {times['plain'][0] * 1000:10.1f} {1:8.2f}  "
                  f"{times['plain'][1]}")
            print(f"{'setConfig merge':34} {'colliding keys':24} {size:8d} {times['colliding'][0] * 1000:10.1f} "
                  f"{ratio:8.2f}  {times['colliding'][1]}", flush=True)
            summary.append(f"hostile JSON | setConfig, \"ui\" of {count:,} keys of one std::hash value ({size // 1024} KiB) / "
                           f"the same bytes of ordinary keys | {ratio:.2f} ({times['colliding'][0] * 1000:.1f} vs "
                           f"{times['plain'][0] * 1000:.1f} ms; target <= 2: {'met' if ratio <= 2 else 'MISSED'})")
        if not args.only or args.only in "setConfig":
            longest, reads, writes, size = config_beside_set_config(gateway)
            summary.append(f"hostile JSON | longest getConfig beside 2 callers sending setConfig of the largest \"ui\" "
                           f"({size // 1024} KiB), 10 s | {longest * 1000:.1f} ms over {reads} getConfig, {writes} setConfig "
                           f"(target <= 100 ms: {'met' if longest <= 0.1 else 'MISSED'})")
        print("\n".join(summary))
    finally:
        gateway.stop()


if __name__ == "__main__":
    sys.exit(main())
