# A cell in "pdsch" test mode (one test UE fed with DL data every TTI),
# checked with python3-websockets: over consecutive intervals the cell's
# counters in "stats" and the test UE's in "ue_get" (two separate counters,
# read one right after the other) agree: the same transport blocks and the
# same bytes, up to the blocks sent between the two readings.
# Usage: stats_pdsch.py PORT
import asyncio, json, sys

import websockets

PORT = int(sys.argv[1])
URL = "ws://127.0.0.1:%d" % PORT
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


async def rx(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 20))


async def call(ws, msg):
    await ws.send(json.dumps(msg))
    while True:
        r = await rx(ws)
        if r.get("message") == msg["message"]:
            return r


async def connect():
    for _ in range(400):
        try:
            ws = await websockets.connect(URL, max_size=None)
            await rx(ws)
            return ws
        except OSError:
            await asyncio.sleep(0.05)
    print("FAIL: no connection")
    sys.exit(1)


async def main():
    ws = await connect()
    await call(ws, {"message": "stats", "initial_delay": 0})
    await call(ws, {"message": "ue_get", "stats": True})
    cell_tx = ue_tx = 0
    cell_bytes = ue_bytes = 0.0
    for _ in range(40):
        await asyncio.sleep(0.1)
        s = await call(ws, {"message": "stats"})
        u = await call(ws, {"message": "ue_get", "stats": True})
        c = s["cells"]["1"]
        check(len(u["ue_list"]) == 1, "one test UE %r" % u["ue_list"])
        r = u["ue_list"][0]["cells"][0]
        d = s["duration"]
        cell_tx += c["dl_tx"]
        ue_tx += r["dl_tx"]
        # Bytes from the rates: both intervals are "duration" long, up to
        # the few TTIs between the two readings.
        cell_bytes += c["dl_bitrate"] * d / 8
        ue_bytes += r["dl_bitrate"] * d / 8
        if cell_tx >= 300:
            break
    # The intervals follow each other, so the totals differ only by the
    # blocks sent between the two last readings less those between the two
    # first: a few, however long the run.
    check(cell_tx >= 20, "only %d DL blocks" % cell_tx)
    check(abs(cell_tx - ue_tx) <= 3 + 0.05 * cell_tx, "cell %d blocks, UE %d" % (cell_tx, ue_tx))
    check(abs(cell_bytes - ue_bytes) <= 0.1 * cell_bytes,
          "cell %.0f bytes, UE %.0f" % (cell_bytes, ue_bytes))
    print("cell %d blocks %.0f bytes, UE %d blocks %.0f bytes" % (cell_tx, cell_bytes, ue_tx,
                                                                    ue_bytes))
    await call(ws, {"message": "quit"})
    for f in failures:
        print("FAIL:", f)
    print("checked, failures %d" % len(failures))
    sys.exit(1 if failures else 0)


asyncio.run(main())
