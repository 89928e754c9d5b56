# Reads the base station's remote-API "help" with python3-websockets and
# probes every message of the table given in TABLE (JSON: [[name, [[param,
# type], ...], answer], ...], a leading "!" for hidden messages, answer the
# expected error once all parameters are given, or null for none). Parameters
# are mandatory and typed: each missing one and each one of the wrong type
# must be named in the error, in the table's order. Ends the program with
# "quit". PROBES (optional, JSON: [[message, expected error text or a part
# of it], ...]) are sent last. Usage: com_tables.py PORT TABLE [PROBES]
import json, sys

import com_client

PORT, TABLE = int(sys.argv[1]), sys.argv[2]
URL = "ws://127.0.0.1:%d" % PORT
failures = []

GOOD = {0: 1, 1: "x", 2: True, 4: {}, 5: []}
BAD = {0: "x", 1: 1, 2: "x", 4: 1, 5: 1}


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
    table = json.load(open(TABLE))
    ws = await com_client.open_ws(URL, max_size=None)
    try:
        g = await rx(ws)
        check(g.get("message") == "ready", "greeting %r" % g)
        h = await call(ws, {"message": "help"})
        listed = h["messages"]
        visible = [n for n, _, _ in table if not n.startswith("!")]
        pos = 0
        for n in visible:
            try:
                pos = listed.index(n, pos) + 1
            except ValueError:
                check(False, "help: %s missing or out of order in %r" % (n, listed))
        for ev in ("srs", "pusch", "npusch", "link", "ue_measurement_report", "trx"):
            check(ev in h["events"], "event %s missing in %r" % (ev, h["events"]))
        for n, _, _ in table:
            if n.startswith("!"):
                check(n[1:] not in listed, "help lists hidden %s" % n)
        for n, params, answer in table:
            name = n.lstrip("!")
            if name == "quit":
                continue
            msg = {"message": name}
            for p, t in params:
                r = await call(ws, msg)
                check(r.get("error") == "Missing param '%s'" % p, "%s without %s: %r" % (name, p, r))
                msg[p] = BAD[t]
                r = await call(ws, msg)
                check(r.get("error") == "Bad type for '%s'" % p, "%s with a bad %s: %r" % (name, p, r))
                msg[p] = GOOD[t]
            r = await call(ws, msg)
            check(r.get("error") == answer, "%s: %r, expected %r" % (name, r.get("error"), answer))
        if len(sys.argv) > 3:
            for msg, part in json.load(open(sys.argv[3])):
                r = await call(ws, msg)
                check(part in r.get("error", ""), "%r: %r, expected %r" % (msg, r, part))
        r = await call(ws, {"message": "quit"})
        check("error" not in r, "quit %r" % r)
        # "quit" acts after its reply: the program ends and closes the
        # connection (a client that leaves at once may cancel it first).
        # The program's stop may wait long for a processor: the run's bound
        # (below) says when the connection stayed open after quit.
        com_client.last = "quit (the connection is still open)"
        await ws.wait_closed()
    finally:
        await ws.close()
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


com_client.run(main, 300, lambda: "; failures so far: %r" % failures)
