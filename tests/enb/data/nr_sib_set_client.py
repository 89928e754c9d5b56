# Drives `sib_set` on the standalone NR cell of the shipped configuration
# through the remote API with python3-websockets: refused requests (a SIB
# the cell does not schedule, a P-max out of range, a bad payload) and then
# accepted SIB1 and SIB2 changes (made pending until the next modification
# period). Prints "OK" or the failures.
# Usage: nr_sib_set_client.py PORT
import asyncio, json, sys

import websockets

URL = "ws://127.0.0.1:%d" % int(sys.argv[1])
failures = []

SIB2 = {
    "cellReselectionInfoCommon": {"q-Hyst": "dB6"},
    "cellReselectionServingFreqInfo": {"threshServingLowP": 3, "cellReselectionPriority": 6},
    "intraFreqCellReselectionInfo": {"q-RxLevMin": -64, "s-IntraSearchP": 30,
                                     "t-ReselectionNR": 2, "deriveSSB-IndexFromCell": False},
}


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


async def main():
    for _ in range(600):
        try:
            ws = await websockets.connect(URL, max_size=None)
            break
        except OSError:
            await asyncio.sleep(0.05)
    else:
        print("FAIL: no connection")
        sys.exit(1)
    await rx(ws)
    r = await call(ws, {"message": "sib_set", "cells": {"1": {"sib3": {"type": "jer", "payload": {}}}}})
    check("SIB must already be scheduled in the cell to modify it" in r.get("error", ""),
          "sib3 %r" % r)
    r = await call(ws, {"message": "sib_set", "cells": {"1": {"sib1": {"p_max": -31}}}})
    check("field 'p_max': range is [-30:33] or -127" in r.get("error", ""), "p_max -31 %r" % r)
    r = await call(ws, {"message": "sib_set",
                        "cells": {"1": {"sib2": {"type": "hex", "payload": "zz"}}}})
    check("error" in r, "bad hex accepted %r" % r)
    r = await call(ws, {"message": "sib_set", "cells": {"1": {
        "sib1": {"p_max": -127, "timers_and_constants": {"t300": 2000}},
        "sib2": {"type": "jer", "payload": SIB2}}}})
    check("error" not in r, "sib_set %r" % r)
    check(r.get("count") == 1, "count %r" % r)
    await ws.close()
    if failures:
        print("FAIL: " + "; ".join(failures))
        sys.exit(1)
    print("OK")


asyncio.run(main())
