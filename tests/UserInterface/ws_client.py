"""An independent WebSocket client for the gateway's tests.

Usage: ws_client.py URL [CAFILE]
Reads the greeting, sends one request, subscribes to a channel, takes two
pushes and leaves with "going away". Prints one JSON line per message.
"""
import asyncio
import json
import ssl
import sys

import websockets


async def main(url, cafile):
    context = None
    if url.startswith("wss://"):
        context = ssl.create_default_context(cafile=cafile)
    async with websockets.connect(url, ssl=context, open_timeout=10) as ws:
        print(json.dumps({"greeting": json.loads(await asyncio.wait_for(ws.recv(), 10))}), flush=True)
        await ws.send(json.dumps({"Request": "getResults"}))
        print(json.dumps({"reply": json.loads(await asyncio.wait_for(ws.recv(), 10))}), flush=True)
        await ws.send(json.dumps({"Requests": [{"Request": "getResults", "Interval": 100, "startSync": 0}],
                                  "Channel": "py"}))
        print(json.dumps({"subscribed": json.loads(await asyncio.wait_for(ws.recv(), 10))}), flush=True)
        for _ in range(2):
            print(json.dumps({"push": json.loads(await asyncio.wait_for(ws.recv(), 10))}), flush=True)
        await ws.close(code=1001)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
