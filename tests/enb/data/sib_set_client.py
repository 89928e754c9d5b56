# Drives `sib_set` through the remote API with python3-websockets: a
# refused request (unknown cell, reference-signal power out of range, a SIB
# that is not scheduled), then one SIB2 change that the cell applies at its
# next modification boundary. Prints "OK" or the failures.
# The downlink capture starts first (console line "pcap" through "cmd") so
# that it holds the whole announcement period, and it lasts 6000 of the
# program's own TTIs (read from the bearer list's timestamp), however slowly
# a loaded host or a sanitizer build runs the cell: "pcap_stop" ends it.
# Usage: sib_set_client.py PORT PCAP_PATH
import asyncio, json, sys

import com_client

PORT = int(sys.argv[1])
URL = "ws://127.0.0.1:%d" % PORT
PCAP = sys.argv[2]
failures = []
captured = 0  # TTIs of the capture so far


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


async def main():
    ws = await com_client.open_ws(URL, max_size=None)
    await rx(ws)
    t0 = (await call(ws, {"message": "erab_get"}))["timestamp"]
    r = await call(ws, {"message": "cmd", "cmd": "pcap -b -w %s" % PCAP})
    check("error" not in r, "pcap %r" % r)
    r = await call(ws, {"message": "sib_set", "cells": {"7": {"sib1": {"p_max": 3}}}})
    check("Unknown cell id 7" in r.get("error", ""), "unknown cell %r" % r)
    r = await call(ws, {"message": "sib_set",
                        "cells": {"1": {"sib2": {"reference_signal_power": 51}}}})
    check("error" in r, "power 51 accepted %r" % r)
    r = await call(ws, {"message": "sib_set",
                        "cells": {"1": {"sib6": {"type": "hex", "payload": "00"}}}})
    check("SIB must already be scheduled" in r.get("error", ""), "sib6 %r" % r)
    r = await call(ws, {"message": "sib_set", "cells": {"1": {"sib2": {
        "reference_signal_power": -5,
        "barring_info": {"ac_BarringForEmergency": True}}}}})
    check("error" not in r, "sib_set %r" % r)
    check(r.get("count") == 1, "count %r" % r)
    # SIB14: refused without its periodicity, then scheduled at once.
    r = await call(ws, {"message": "sib14", "cell_id": 1, "enabled": True})
    check("si_periodicity" in r.get("error", ""), "sib14 without periodicity %r" % r)
    r = await call(ws, {"message": "sib14", "cell_id": 1, "enabled": True, "si_periodicity": 64,
                        "config": {"category": "b", "barring_bitmap": "0000000011"}})
    check("error" not in r, "sib14 %r" % r)
    # The capture's window in TTIs, bounded in real time by the run's bound
    # (600 s, below), which then says how far it came.
    global captured
    while captured < 6000:
        await asyncio.sleep(0.05)
        captured = (await call(ws, {"message": "erab_get"}))["timestamp"] - t0
    r = await call(ws, {"message": "cmd", "cmd": "pcap_stop"})
    check("error" not in r, "pcap_stop %r" % r)
    await ws.close()
    if failures:
        print("FAIL: " + "; ".join(failures))
        sys.exit(1)
    print("OK")


com_client.run(main, 600,
               lambda: "; %d TTIs captured; failures so far: %r" % (captured, failures))
