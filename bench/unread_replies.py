#!/usr/bin/env python3
"""Callers that send a complete 4 MiB request and never read the reply, against the Release
gateway: COUNT connections (from 127.0.0.1, or with --remote from COUNT addresses 127.0.4.x, one
each) each send a getVersion whose member "x" is a 4 MiB text (echoed, so the reply is as large),
read nothing (a 4 KiB receive buffer), and connect and send again as soon as the gateway closes
them. Meanwhile an honest caller (127.0.0.1, or 127.0.0.99 with --remote) asks getVersion every
half second. Prints the gateway's resident memory idle and at its highest (VmRSS, sampled every
50 ms) and what the honest caller got. Run it in a network namespace that has only loopback:

    unshare --net sh -c 'ip link set lo up; bench/unread_replies.py build/release/quillon api 64'
    (doors: api, front; --seconds 30, --remote)
"""
import argparse, json, os, socket, sys, threading, time

from bench_gateway import Gateway

ap = argparse.ArgumentParser()
ap.add_argument("binary"); ap.add_argument("door"); ap.add_argument("count", type=int)
ap.add_argument("--seconds", type=float, default=30); ap.add_argument("--remote", action="store_true")
ap.add_argument("--shape", default="text", help="x as one long text, or a list of 'numbers' or 'texts'")
args = ap.parse_args()

gateway = Gateway(args.binary, prefix="unread-")
gw = gateway.process
port = gateway.port(args.door)

def rss_kib():
    for line in open(f"/proc/{gw.pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1])
    return 0

def request(body):
    data = body.encode()
    return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
            f"Content-Length: {len(data)}\r\n\r\n").encode() + data

room = (4 << 20) - 600
if args.shape == "numbers":
    x = "[" + ", ".join(["1.5"] * (room // 5)) + "]"
elif args.shape == "texts":
    x = "[" + ", ".join(f'"k{i:07d}"' for i in range(room // 12)) + "]"
else:
    x = '"' + "a" * room + '"'
big = request('{"Request": "getVersion", "x": ' + x + '}')
small = request('{"Request": "getVersion"}')
stop = False
sends = 0

def attacker(source):
    global sends
    while not stop:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            s.bind((source, 0)); s.connect(("127.0.0.1", port)); s.sendall(big); sends += 1
            # Reads nothing; renews once the gateway has closed its end (the state leaves ESTABLISHED).
            while not stop and s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == 1:
                time.sleep(0.1)
        except OSError:
            pass
        finally:
            s.close()

idle = rss_kib()
threads = [threading.Thread(target=attacker, args=(f"127.0.4.{i + 1}" if args.remote else "127.0.0.1",), daemon=True)
           for i in range(args.count)]
for t in threads: t.start()
highest = idle
outcomes = {}
honest_source = "127.0.0.99" if args.remote else "127.0.0.1"
started = time.time(); next_ask = started
while time.time() - started < args.seconds:
    highest = max(highest, rss_kib())
    if time.time() >= next_ask:
        next_ask += 0.5
        try:
            s = socket.socket(); s.settimeout(5); s.bind((honest_source, 0)); s.connect(("127.0.0.1", port))
            s.sendall(small); reply = b""
            while True:
                got = s.recv(65536)
                if not got: break
                reply += got
            s.close()
            status = reply.split(b"\r\n", 1)[0].decode(errors="replace")
            key = status[9:12] + (" no memory left" if b"no memory left" in reply else "")
        except OSError as e:
            key = "failed: " + type(e).__name__
        outcomes[key] = outcomes.get(key, 0) + 1
    time.sleep(0.05)
stop = True
print(f"{args.door} | {args.shape} | {args.count} {'remote addresses' if args.remote else 'local connections'} | idle {idle / 1024:.0f} MiB | "
      f"highest {highest / 1024:.0f} MiB | requests sent {sends} | honest caller: " +
      ", ".join(f"{k} x{v}" for k, v in sorted(outcomes.items())))
gateway.stop()
