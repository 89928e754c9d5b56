# The "dl_sync" message and event of a cell synchronising on a donor, on the
# dummy radio (no donor on air: the search times out), checked with
# python3-websockets.
# Usage: dl_sync_com.py PORT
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
        if r.get("message") == msg["message"] and "event" not in r:
            return r


async def connect():
    ws = await com_client.open_ws(URL, max_size=None)
    await rx(ws)
    return ws


async def event(ws, name):
    com_client.last = "the %s event" % name
    while True:
        r = await rx(ws)
        if r.get("message") == "dl_sync" and r.get("event") == name:
            return r


async def main():
    ws = await connect()
    ev = await connect()
    await ev.send(json.dumps({"message": "register", "register": "dl_sync"}))
    r = await rx(ev)
    check(r.get("message") == "register" and "error" not in r, "register %r" % r)

    r = await call(ws, {"message": "dl_sync", "cell_id": 99})
    check(r.get("error") == "Unknown cell", "unknown cell %r" % r)
    r = await call(ws, {"message": "dl_sync", "cell_id": 1, "action": "info"})
    state0 = r.get("state")
    check(state0 in ("syncing", "lost"), "first info %r" % r)
    if state0 == "syncing":
        r = await call(ws, {"message": "dl_sync", "cell_id": 1})
        # No donor on the dummy radio: the search of 1 s times out. On a
        # slow host it can end between the two calls: the start is then a
        # restart, whose own search times out in turn.
        if "error" in r:
            check(r.get("error") == "pending", "start while searching %r" % r)
            r = await event(ev, "timeout")
            check(r.get("cell_id") == 1, "timeout event %r" % r)
        else:
            for name in ("timeout", "restart", "timeout"):
                r = await event(ev, name)
                check(r.get("cell_id") == 1, "%s event %r" % (name, r))
    r = await call(ws, {"message": "dl_sync", "cell_id": 1, "action": "info"})
    check(r.get("state") == "lost", "info after the timeout %r" % r)
    # A restart from the remote API: the "restart" event, then searching
    # again, with the timeout given.
    r = await call(ws, {"message": "dl_sync", "cell_id": 1, "timeout": 2})
    check("error" not in r, "restart %r" % r)
    r = await event(ev, "restart")
    check(r.get("cell_id") == 1, "restart event %r" % r)
    r = await call(ws, {"message": "dl_sync", "cell_id": 1, "action": "info"})
    check(r.get("state") == "syncing", "info after the restart %r" % r)
    r = await event(ev, "timeout")
    check(r.get("cell_id") == 1, "second timeout %r" % r)
    r = await call(ws, {"message": "dl_sync", "cell_id": 1, "action": "nosuch"})
    check("error" in r, "bad action %r" % r)
    await ws.send(json.dumps({"message": "quit"}))
    await ev.close()


com_client.run(main, 300, lambda: "; failures so far: %r" % failures)
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
