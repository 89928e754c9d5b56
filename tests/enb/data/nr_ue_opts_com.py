# The UE options of the running NR cell (config/gnb-sa.cfg, cell 1) changed
# through config_set, checked with python3-websockets: a valid change is
# taken, a refused one answers with its error and changes nothing.
# Usage: nr_ue_opts_com.py PORT
import asyncio, json, sys

import websockets

PORT = int(sys.argv[1])
URL = "ws://127.0.0.1:%d" % PORT
failures = []
last = None  # the last request sent


def check(cond, what):
    if not cond:
        failures.append(what)


# Replies come when the program's threads get a processor, and a sanitized
# program on a loaded host can wait seconds for one: a reply has no deadline
# of its own, and neither has the connection (no opening deadline, no
# keep-alive pings); the whole run is bounded once, at the end of this file.
async def rx(ws):
    return json.loads(await ws.recv())


async def call(ws, msg):
    global last
    last = msg["message"]
    await ws.send(json.dumps(msg))
    while True:
        r = await rx(ws)
        if r.get("message") == msg["message"]:
            return r


async def connect():
    for _ in range(400):
        try:
            ws = await websockets.connect(URL, max_size=None, open_timeout=None,
                                          ping_interval=None)
            await rx(ws)
            return ws
        except OSError:
            await asyncio.sleep(0.05)
    print("FAIL: no connection")
    sys.exit(1)


def err(r):
    return r.get("error")


def cells(opts):
    return {"message": "config_set", "cells": {"1": opts}}


async def main():
    ws = await connect()
    r = await call(ws, cells({"forced_cqi": 7}))
    check(err(r) is None, "forced_cqi %r" % r)
    r = await call(ws, cells({"pusch_mcs": [5, 10]}))
    check(err(r) is None, "pusch_mcs [5, 10] %r" % r)
    r = await call(ws, cells({"forced_ri": 2, "pusch_mcs": [1, 2, 3]}))
    check("the array length must divide 40" in (err(r) or ""), "pusch_mcs of 3 %r" % r)
    r = await call(ws, cells({"ul_bwp": [{"bwp_id": 3, "pusch": {}}]}))
    check("UL bwp_id = 3 does not exists" in (err(r) or ""), "ul_bwp %r" % r)
    r = await call(ws, cells({"rrc_release_deprioritisation": {"type": "nr", "timer": 20}}))
    check("invalid timer value" in (err(r) or ""), "deprioritisation %r" % r)
    r = await call(ws, cells({"rrc_release_deprioritisation": {"type": "none"}}))
    check(err(r) is None, "deprioritisation none %r" % r)
    r = await call(ws, cells({"forced_meas_gap_offset": 5000}))
    check(err(r) is None, "gap offset without gaps %r" % r)
    await call(ws, {"message": "quit"})


try:
    asyncio.run(asyncio.wait_for(main(), 300))
except asyncio.TimeoutError:
    print("FAIL: the run did not end within 300 s; last request: %s; failures so far: %r"
          % (last, failures))
    sys.exit(1)
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
