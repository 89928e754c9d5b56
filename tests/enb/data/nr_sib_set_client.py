# Drives `sib_set` on the standalone NR cell of the shipped configuration
# through the remote API with python3-websockets: refused requests (a SIB
# the cell does not schedule, a P-max out of range, a bad payload) and then
# accepted SIB1 and SIB2 changes (made pending until the next modification
# period), and the NR neighbour commands. Prints "OK" or the failures.
# Usage: nr_sib_set_client.py PORT
import json, sys

import com_client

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
    # Neighbours of the NR cell at run time: a cell this base station does
    # not have, an external neighbour twice, its removal, twice.
    r = await call(ws, {"message": "ncell_list_add", "cell_id": 1, "ncell": {"cell_id": 5}})
    check("NR cell ID 0x5 cannot be set as a neighbour cell" in r.get("error", ""),
          "ncell 5 %r" % r)
    nc = {"rat": "nr", "ssb_nr_arfcn": 640032, "dl_nr_arfcn": 640008, "ul_nr_arfcn": 640008,
          "n_id_cell": 501, "band": 78, "gnb_id_bits": 22, "nr_cell_id": 0x12346001, "tac": 100,
          "ssb_subcarrier_spacing": 30, "ssb_period": 20, "ssb_offset": 0, "ssb_duration": 2}
    r = await call(ws, {"message": "ncell_list_add", "cell_id": 1, "ncell": nc})
    check("error" not in r, "add %r" % r)
    r = await call(ws, {"message": "ncell_list_add", "cell_id": 1, "ncell": nc})
    check("a neighbour cell SSB NR-ARFCN 640032 PCI 501 is already defined" in r.get("error", ""),
          "duplicate %r" % r)
    r = await call(ws, {"message": "ncell_list_del", "cell_id": 1, "n_id_cell": 501})
    check("error" not in r, "del %r" % r)
    r = await call(ws, {"message": "ncell_list_del", "cell_id": 1, "n_id_cell": 501})
    check("Unknown neighbour cell PCI 501" in r.get("error", ""), "del twice %r" % r)
    r = await call(ws, {"message": "ncell_list_add", "cell_id": 1, "ncell": nc})
    check("error" not in r, "add again %r" % r)
    await ws.close()
    if failures:
        print("FAIL: " + "; ".join(failures))
        sys.exit(1)
    print("OK")


com_client.run(main, 300, lambda: "; failures so far: %r" % failures)
