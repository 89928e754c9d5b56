# The base station's own remote-API behaviour with python3-websockets:
# hidden messages, parameter errors before the handler (state unchanged),
# "cmd" running console lines, "quit" answering before the program ends.
# Usage: enb_com_cmds.py PORT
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


async def cell_line(ws):
    r = await call(ws, {"message": "cmd", "cmd": "cell"})
    lines = [l for l in r.get("data", "").split("\n") if l.startswith("0x001")]
    return lines[0] if lines else ""


async def main():
    ws = await com_client.open_ws(URL, max_size=None)
    g = await rx(ws)
    check(g.get("message") == "ready", "greeting %r" % g)
    h = await call(ws, {"message": "help"})
    for hidden in ("cmd", "kpi_get", "enb_pws_restart", "enb_pws_failure", "gnb_pws_restart",
                   "gnb_pws_failure", "!cmd"):
        check(hidden not in h["messages"], "help lists %s" % hidden)
    for ev in ("srs", "pusch", "npusch", "link", "ue_measurement_report"):
        check(ev in h["events"], "event %s missing" % ev)

    before = await cell_line(ws)
    check(" 0.0      N" in before, "cell line %r" % before)
    # Parameter errors come from the server; the handler never runs.
    r = await call(ws, {"message": "cell_gain", "cell_id": 1})
    check(r.get("error") == "Missing param 'gain'", "missing gain %r" % r)
    r = await call(ws, {"message": "cell_ul_disable", "cell_id": 1, "disabled": 1})
    check(r.get("error") == "Bad type for 'disabled'", "bad disabled %r" % r)
    r = await call(ws, {"message": "cmd"})
    check(r.get("error") == "Missing param 'cmd'", "missing cmd %r" % r)
    r = await call(ws, {"message": "cmd", "cmd": 3})
    check(r.get("error") == "Bad type for 'cmd'", "bad cmd %r" % r)
    check(await cell_line(ws) == before, "state changed by refused requests")

    # Console lines through "cmd": ';'-separated, the text comes back.
    r = await call(ws, {"message": "cmd", "cmd": "cell; ue"})
    data = r.get("data", "")
    check("error" not in r, "cmd %r" % r)
    check("Cell    RAT BAND      TAC dl_arfcn  pci prach_seq dl_gain ul_dis plmn\n" in data and
          data.endswith(" RAN_UE_ID      CN_UE_ID  Cell   RNTI\n"), "cell; ue %r" % data)
    r = await call(ws, {"message": "cmd", "cmd": "cell_gain 1 -3; cell_ul_disable 1 7"})
    check(r.get("data") == "", "cell_gain via cmd %r" % r)
    after = await cell_line(ws)
    check("    -3.0      Y" in after, "after %r" % after)
    r = await call(ws, {"message": "cmd", "cmd": "cell_gain 1 0.5"})
    check(r.get("data") == "The relative gain must be in [-200;0] range\n", "range %r" % r)

    # "!mem" through "cmd": the heap statistics and the GTP-U settings both
    # come back to the client (the program runs on its own heap).
    r = await call(ws, {"message": "cmd", "cmd": "!mem"})
    data = r.get("data", "")
    check("MMAP size:" in data and "Huge mem:" in data and "Numa nodes\n" in data,
          "!mem heap %r" % data)
    check(data.index("MMAP size:") < data.index("GTP RX burst size  :") and
          "GTP-U interface MTU:" in data, "!mem gtp %r" % data)

    # Hidden messages still run under their names; "!cmd" is no name.
    r = await call(ws, {"message": "kpi_get"})
    check(r.get("error") == "KPIs not activated", "kpi_get %r" % r)
    r = await call(ws, {"message": "!cmd", "cmd": "ue"})
    check(r.get("error") == "Unknown message: '!cmd'", "!cmd %r" % r)

    r = await call(ws, {"message": "quit", "message_id": 5})
    check("error" not in r and r.get("message_id") == 5, "quit %r" % r)
    # The program's stop may wait long for a processor: the run's bound
    # (below) says when the connection stayed open after quit.
    com_client.last = "quit (the connection is still open)"
    await ws.wait_closed()
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


com_client.run(main, 300, lambda: "; failures so far: %r" % failures)
