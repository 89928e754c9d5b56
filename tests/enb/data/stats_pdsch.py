# A cell in "pdsch" test mode (one test UE fed with DL data every TTI),
# checked with python3-websockets: the DL blocks that the cell counts in
# "stats" and those its test UE counts in "ue_get" (two separate counters)
# agree over interleaved readings; bit rates go with the block counts.
# Usage: stats_pdsch.py PORT
import asyncio, json, sys

import com_client

PORT = int(sys.argv[1])
URL = "ws://127.0.0.1:%d" % PORT
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


# Replies wait without a deadline of their own (see com_client.py).
async def rx(ws):
    return json.loads(await ws.recv())


async def call(ws, msg):
    await com_client.send(ws, msg)
    while True:
        r = await rx(ws)
        if r.get("message") == msg["message"]:
            return r


async def connect():
    ws = await com_client.open_ws(URL, max_size=None)
    await rx(ws)
    return ws


async def main():
    ws = await connect()
    # Readings alternate: stats s0, ue_get u0, then s1, u1, ... sn, un and a
    # last s(n+1). The UE's blocks over [u0, un] are then at least the cell's
    # over [s1, sn] and at most the cell's over [s0, s(n+1)], whatever the
    # time between two readings.
    await call(ws, {"message": "stats", "initial_delay": 0})
    await call(ws, {"message": "ue_get", "stats": True})
    cells = []
    ue_tx = 0
    # Until enough blocks were counted (the run's bound ends a cell that sends
    # none).
    while True:
        await asyncio.sleep(0.05)
        s = await call(ws, {"message": "stats"})
        u = await call(ws, {"message": "ue_get", "stats": True})
        check(len(u["ue_list"]) == 1, "one test UE %r" % u["ue_list"])
        r = u["ue_list"][0]["cells"][0]
        c = s["cells"]["1"]
        cells.append(c["dl_tx"])
        ue_tx += r["dl_tx"]
        check((c["dl_tx"] > 0) == (c["dl_bitrate"] > 0), "cell rate %r" % c)
        check((r["dl_tx"] > 0) == (r["dl_bitrate"] > 0), "UE rate %r" % r)
        if len(cells) >= 4 and sum(cells) >= 300:
            break
    s = await call(ws, {"message": "stats"})
    cells.append(s["cells"]["1"]["dl_tx"])
    low, high = sum(cells[1:-1]), sum(cells)
    check(sum(cells) > 0, "no DL block")
    check(low <= ue_tx <= high, "UE %d blocks, cell %d to %d" % (ue_tx, low, high))
    print("UE %d blocks, cell %d to %d" % (ue_tx, low, high))
    await call(ws, {"message": "quit"})
    for f in failures:
        print("FAIL:", f)
    print("checked, failures %d" % len(failures))
    sys.exit(1 if failures else 0)


com_client.run(main, 300, lambda: "; failures so far: %r" % failures)
