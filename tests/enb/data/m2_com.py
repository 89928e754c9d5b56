#!/usr/bin/python3
"""The M2 association of the running base station through its remote API,
read with python3-websockets (not the program's own client).

Usage: m2_com.py <com port>
Prints the association's state and address, then the M2AP message counters
("m2_..." = count, sorted), once the statistics have them (at most 5 s).
The whole run is bounded at 100 s (com_client.run)."""
import asyncio
import json
import sys

import com_client

PORT = int(sys.argv[1])


async def main():
    async with com_client.session("ws://127.0.0.1:%d" % PORT) as ws:
        async def call(msg, i):
            await com_client.send(ws, {"message": msg, "message_id": i})
            while True:
                r = json.loads(await ws.recv())
                if r.get("message_id") == i:
                    return r

        r = await call("m2", "1")
        print(r.get("state"), r.get("address"))
        m = {}
        for i in range(50):
            m = (await call("stats", str(i + 2))).get("counters", {}).get("messages", {})
            if m:
                break
            await asyncio.sleep(0.1)
        print(" ".join("%s=%d" % (k, v) for k, v in sorted(m.items()) if k.startswith("m2_")))


com_client.run(main, 100)
