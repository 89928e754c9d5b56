# Drives the running base station through its remote API with
# python3-websockets. Usage: com_e2e.py PORT PASSWORD LOGDIR
import hashlib, hmac, json, sys

import com_client
import websockets

PORT, PASSWORD, LOGDIR = int(sys.argv[1]), sys.argv[2], sys.argv[3]
URL = "ws://127.0.0.1:%d" % PORT


def check(cond, what):
    if not cond:
        print("FAIL:", what)
        sys.exit(1)


# Replies wait without a deadline of their own (see com_client.py).
async def rx(ws):
    return json.loads(await ws.recv())


async def login(ws):
    g = await rx(ws)
    check(g["message"] == "authenticate" and g["type"] == "ENB", "greeting %r" % g)
    key = ("%s:%s:%s" % (g["type"], PASSWORD, g["name"])).encode()
    res = hmac.new(key, g["challenge"].encode(), hashlib.sha256).hexdigest()
    await ws.send(json.dumps({"message": "authenticate", "res": res}))
    r = await rx(ws)
    check(r.get("ready") is True, "auth %r" % r)


async def call(ws, msg):
    await com_client.send(ws, msg)
    return await rx(ws)


async def connect(**kw):
    return await com_client.open_ws(URL, **kw)


async def session(ws):
    await login(ws)
    r = await call(ws, {"message": "log_set", "log": "remote\nforged line", "layer": "PROD",
                        "level": "error", "message_id": 1})
    check("error" not in r and r["message_id"] == 1, "log_set %r" % r)
    r = await call(ws, {"message": "log_set", "log": "x", "layer": "NOPE", "level": "error"})
    check(r.get("error") == "Unknown layer", "log_set layer %r" % r)
    # The log writer runs on its own thread, which may wait long for a
    # processor: read until both lines are there (the run's bound ends it).
    texts, idx = [], []
    while True:
        r = await call(ws, {"message": "log_get", "layers": {"PROD": "debug"}, "timeout": 0.5,
                            "allow_empty": True, "headers": True})
        check(all(e["layer"] == "PROD" for e in r["logs"]), "layers filter")
        check(any(h.startswith("# norvex") for h in r["headers"]), "headers %r" % r["headers"])
        texts += [e["data"][0] for e in r["logs"]]
        idx += [e["idx"] for e in r["logs"]]
        if "remote\\x0aforged line" in texts:
            break
    check("from sim_events" in texts and "remote\\x0aforged line" in texts, "log_get %r" % texts)
    check(len(idx) == len(set(idx)), "no record twice %r" % idx)
    # Same filter again: only what was logged in between.
    await ws.send(json.dumps({"message": "log_set", "log": "second", "layer": "PROD", "level": "error"}))
    await rx(ws)
    # The simulation events' own records ("SIM-Event: ...") may come late on
    # a loaded machine: they are new records too, but not the one looked for.
    again, again_idx = [], []
    while "second" not in again:
        r = await call(ws, {"message": "log_get", "layers": {"PROD": "debug"}, "min": 1,
                            "timeout": 2})
        again += [e["data"][0] for e in r["logs"] if not e["data"][0].startswith("SIM-Event: ")]
        again_idx += [e["idx"] for e in r["logs"]]
    check(again == ["second"], "log_get again %r" % again)
    check(not set(again_idx) & set(idx), "log_get again repeats %r" % again_idx)
    r = await call(ws, {"message": "log_get", "layers": {"PROD": 3}, "allow_empty": True, "timeout": 0.1})
    check(r.get("error") == "layer PROD must be a string", "log_get bad %r" % r)
    r = await call(ws, {"message": "config_get"})
    logs = r["logs"]
    check(r["type"] == "ENB" and "PROD" in logs["layers"] and logs["count"] == 8192, "config_get %r" % logs)
    r = await call(ws, {"message": "config_set", "logs": {"count": 200000}})
    check("count" in r.get("error", ""), "count range %r" % r)
    r = await call(ws, {"message": "config_set", "logs": {"count": 5000, "layers": {"PROD": {"level": "info"}}}})
    check("error" not in r, "config_set %r" % r)
    r = await call(ws, {"message": "config_get"})
    check(r["logs"]["count"] == 5000 and r["logs"]["layers"]["PROD"]["level"] == "info", "applied %r" % r["logs"])
    r = await call(ws, {"message": "config_set", "logs": {"layers": {"PROD": {"level": "loud"}}}})
    check(r.get("error") == "Bad level: loud", "bad level %r" % r)
    r = await call(ws, {"message": "config_set", "logs": {"path": "/etc/evil.log"}})
    check(r.get("error") == "Wrong log path", "path %r" % r)
    r = await call(ws, {"message": "log_bin_get", "offset": 0})
    check(r.get("error") == "Binary data not available", "bin %r" % r)
    # The register reply and the retained console output of -M.
    await ws.send(json.dumps({"message": "register", "register": "monitor"}))
    got = {}
    for _ in range(2):
        r = await rx(ws)
        got[r["message"]] = r
    check("error" not in got["register"], "register %r" % got)
    r = got["monitor"]
    check("Address: ws://127.0.0.1:%d" % PORT in r["data"], "retained %r" % r)
    await ws.send(json.dumps({"message": "monitor", "data": "com\n"}))
    seen = ""
    for _ in range(4):
        r = await rx(ws)
        if r["message"] == "monitor" and "data" in r:
            seen += r["data"]
        if "Authentication enabled" in seen:
            break
    check("Authentication enabled" in seen and "connection(s)" in seen, "com %r" % seen)
    r = await call(ws, {"message": "log_reset"})
    check("error" not in r, "log_reset")

    # 32 connections at most: the 33rd gets the error and is closed.
    conns = [await connect() for _ in range(31)]
    for c in conns:
        g = await rx(c)
        check(g["message"] == "authenticate", "conn greeting")
    extra = await connect()
    r = await rx(extra)
    check(r["message"] == "error" and r["error"] == "Too many connections", "33rd %r" % r)
    # After the error the program closes the connection: anything else
    # that comes fails, and a connection left open ends in the run's bound.
    try:
        r = await extra.recv()
        check(False, "33rd not closed, it got %r" % r)
    except websockets.exceptions.ConnectionClosed:
        pass
    for c in conns:
        await c.close()
    r = await call(ws, {"message": "echo", "message_id": "still"})
    check(r["message_id"] == "still", "first connection unaffected")
    await ws.send(json.dumps({"message": "monitor", "data": "quit\n", "message_id": "bye"}))
    try:
        while (await rx(ws)).get("message_id") != "bye":
            pass
    except websockets.exceptions.ConnectionClosed:
        pass


async def main():
    # The check starts this client once the program listens, or after a
    # while without: connections refused until then are tried again.
    ws = await connect(max_size=None)
    try:
        await session(ws)
    finally:
        await ws.close()
    print("OK")


com_client.run(main, 300)
