#!/usr/bin/env python3
"""Admission at a crowded door of the Release gateway: COUNT remote addresses (127.0.3.1, ...) each
hold one silent connection (the WebSocket ones after the upgrade) and open it again as soon as it
is closed; an honest remote caller from 127.0.0.99 then connects ten times and sends its request
(API: getStatus; web front: GET /) or its sign-in (WebSocket: a text, answered with tokenInvalid)
50, 100, 150 or 200 ms after connecting. Prints how often it got an answer. Run it in a network
namespace that has only loopback:

    unshare --net sh -c 'ip link set lo up; bench/door_crowd.py build/release/quillon ws 16'
    (doors: api, ws, front)
"""
import asyncio, json, os, socket, sys, threading, time, base64

from bench_gateway import Gateway

binary, door, count = sys.argv[1], sys.argv[2], int(sys.argv[3])

gateway = Gateway(binary, prefix="doors65-", echo=False)
ws, front = gateway.ws, gateway.front
port = gateway.port(door)
upgrade = (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{ws}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()
opening = upgrade if door == "ws" else b""
stop = False
renewals = 0

async def peer(source):
    global renewals
    while not stop:
        try:
            r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(0.02); continue
        if opening: w.write(opening)
        try:
            while await r.read(4096): pass
        except OSError:
            pass
        w.close(); renewals += 1

loop = asyncio.new_event_loop()
def run():
    asyncio.set_event_loop(loop)
    loop.run_until_complete(asyncio.gather(*[peer(f"127.0.3.{i + 1}") for i in range(count)]))
t = threading.Thread(target=run, daemon=True); t.start()
time.sleep(3)  # the crowd takes its places

def ws_frame(text):
    data = text.encode(); mask = b"\x01\x02\x03\x04"
    return bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))

def honest(pause):
    s = socket.socket(); s.settimeout(3); s.bind(("127.0.0.99", 0)); s.connect(("127.0.0.1", port))
    try:
        if door == "ws":
            s.sendall(upgrade)
            head = b""
            while b"\r\n\r\n" not in head:
                c = s.recv(4096)
                if not c: return False
                head += c
            if b" 101 " not in head.split(b"\r\n")[0]: return False
            time.sleep(pause)
            s.sendall(ws_frame("not a token"))
            data = b""
            while b"tokenInvalid" not in data:
                c = s.recv(4096)
                if not c: return False
                data += c
            return True
        time.sleep(pause)
        if door == "api":
            body = b'{"Request": "getStatus"}'
            s.sendall(b"POST / HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        else:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % front)
        data = b""
        while True:
            c = s.recv(65536)
            if not c: break
            data += c
        return data.startswith(b"HTTP/1.") and b" 200 " in data.split(b"\r\n")[0]
    except OSError:
        return False
    finally:
        s.close()

got = 0
marks = ""
for i in range(10):
    ok = honest(0.05 + 0.05 * (i % 4))
    got += ok
    marks += "+" if ok else "-"
print(marks)
print(f"{door}: {count} attacking addresses, honest remote caller got in {got} of 10 ({renewals} renewals)")
stop = True
gateway.stop()
