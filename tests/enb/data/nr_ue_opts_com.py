# The UE options of the running NR cell (config/gnb-sa.cfg, cell 1) changed
# through config_set, checked with python3-websockets: a valid change is
# taken, a refused one answers with its error and changes nothing.
# Usage: nr_ue_opts_com.py PORT
import json, sys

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


com_client.run(main, 300, lambda: "; failures so far: %r" % failures)
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
