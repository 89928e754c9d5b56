# The base station's statistics over the remote API, checked with
# python3-websockets: "stats" member sets per cell kind, first reply after
# the initial delay, interval duration, "Request pending"; "ue_get",
# "erab_get", "qos_flow_get", "kpi_get"; connect/close cycles.
# Usage: stats_com.py PORT LTE_CELL_IDS NB_CELL_IDS (comma-separated)
import asyncio, json, sys

import com_client

PORT = int(sys.argv[1])
LTE = [c for c in sys.argv[2].split(",") if c]
NB = [c for c in sys.argv[3].split(",") if c]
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


INTERVAL = {"dl_bitrate", "ul_bitrate", "dl_tx", "ul_tx", "dl_err", "ul_err", "dl_retx",
            "ul_retx", "dl_sched_users_min", "ul_sched_users_avg", "ue_count_max",
            "ue_active_count_avg", "ue_inactive_count_min", "erab_count_avg"}


async def main():
    ws = await connect()
    # First request: waits for the initial delay, no interval members.
    # Time is read from the bearer list's timestamp (the TTI counter).
    t0 = (await call(ws, {"message": "erab_get"}))["timestamp"]
    r = await call(ws, {"message": "stats"})
    t1 = (await call(ws, {"message": "erab_get"}))["timestamp"]
    check(t1 - t0 >= 400, "initial delay %r TTIs" % (t1 - t0))
    check(abs(r.get("duration", 0) - 0.4) <= 0.002, "first interval %r" % r.get("duration"))
    cells = r.get("cells", {})
    check(sorted(cells) == sorted(LTE + NB), "cells %r" % sorted(cells))
    for cid, c in cells.items():
        check(not (set(c) & INTERVAL), "first reply of %s has %r" % (cid, set(c) & INTERVAL))
        check(set(c) <= {"label", "rb_power", "counters"}, "first reply of %s: %r" % (cid, c))
    # Two requests with no delay measure one interval each.
    ws2 = await connect()
    ta = (await call(ws2, {"message": "erab_get"}))["timestamp"]
    a = await call(ws2, {"message": "stats", "initial_delay": 0})
    check(all("dl_tx" not in c for c in a["cells"].values()), "no interval at once")
    for x in (r, a):
        check("gtp_rx_bitrate" not in x and "gtp_tx_bitrate" not in x, "GTP-U rates in a first reply")
    tb = (await call(ws2, {"message": "erab_get"}))["timestamp"]
    await asyncio.sleep(0.3)
    tc = (await call(ws2, {"message": "erab_get"}))["timestamp"]
    b = await call(ws2, {"message": "stats"})
    td = (await call(ws2, {"message": "erab_get"}))["timestamp"]
    check((tc - tb) / 1000 - 0.002 <= b["duration"] <= (td - ta) / 1000 + 0.002,
          "duration %r not within [%r, %r]" % (b["duration"], (tc - tb) / 1000, (td - ta) / 1000))
    for cid in LTE:
        c = b["cells"][cid]
        check(INTERVAL <= set(c), "LTE %s misses %r" % (cid, INTERVAL - set(c)))
        for m in ("dl_use_min", "dl_use_avg", "dl_data_use_max", "ul_use_avg"):
            check(m in c, "LTE %s misses %s" % (cid, m))
        check(0 <= c["dl_use_min"] <= c["dl_use_avg"] <= c["dl_use_max"] <= 1, "dl_use %r" % c)
        check("mbms_bitrate" not in c, "mbms_bitrate without MBMS")
    for cid in NB:
        c = b["cells"][cid]
        check(INTERVAL <= set(c), "NB-IoT %s misses %r" % (cid, INTERVAL - set(c)))
        for m in ("dl_use_min", "ul_use_min", "rb_power", "dl_data_use_min"):
            check(m not in c, "NB-IoT %s has %s" % (cid, m))
    check("rf_ports" in b and "0" in b["rf_ports"], "rf_ports %r" % b.get("rf_ports"))
    d = b["rf_ports"]["0"].get("rxtx_delay")
    check(isinstance(d, dict) and (d == {} or d["min"] <= d["avg"] <= d["max"]), "rxtx_delay %r" % d)
    check("rxtx_delay" not in r["rf_ports"]["0"], "first reply has rxtx_delay")
    check("counters" in b, "global counters")
    # No user traffic: both GTP-U rates are there and zero.
    check(b.get("gtp_rx_bitrate") == 0 and b.get("gtp_tx_bitrate") == 0,
          "GTP-U rates %r %r" % (b.get("gtp_rx_bitrate"), b.get("gtp_tx_bitrate")))
    await ws2.close()
    # One request at a time per connection: the first request of a new
    # connection waits for its initial delay.
    ws2 = await connect()
    await ws2.send(json.dumps({"message": "stats", "message_id": 1}))
    await ws2.send(json.dumps({"message": "stats", "message_id": 2}))
    got = {}
    while len(got) < 2:
        m = await rx(ws2)
        if m.get("message") == "stats":
            got[m["message_id"]] = m
    check("error" not in got[1], "first of two %r" % got[1].get("error"))
    check(got[2].get("error") == "Request pending", "second of two %r" % got[2].get("error"))
    # Later requests still work: the pending flag was cleared.
    c = await call(ws2, {"message": "stats"})
    check("error" not in c, "after pending %r" % c.get("error"))
    await ws2.close()

    # UE and bearer lists with no UE connected.
    r = await call(ws, {"message": "ue_get", "stats": True})
    check(r.get("ue_list") == [], "ue_list %r" % r)
    r = await call(ws, {"message": "ue_get", "ue_id": 16777216})
    check("error" in r, "ue_id range %r" % r)
    r = await call(ws, {"message": "ue_get", "ue_id": 16777215})
    check(r.get("ue_list") == [], "ue_id max %r" % r)
    for name, member in (("erab_get", "erab_list"), ("qos_flow_get", "qos_flow_list")):
        r = await call(ws, {"message": name})
        check(r.get(member) == [] and isinstance(r.get("timestamp"), int), "%s %r" % (name, r))
    r = await call(ws, {"message": "kpi_get", "integrity": True})
    check(r.get("error") == "KPIs not activated", "kpi_get %r" % r)

    # Connections that link snapshots and go away.
    for i in range(int(sys.argv[4]) if len(sys.argv) > 4 else 20):
        w = await connect()
        await call(w, {"message": "stats", "initial_delay": 0})
        await call(w, {"message": "stats"})
        await w.close()
    r = await call(ws, {"message": "stats"})
    check("error" not in r and sorted(r["cells"]) == sorted(LTE + NB), "stats after cycles")

    r = await call(ws, {"message": "quit"})
    for f in failures:
        print("FAIL:", f)
    print("checked, failures %d" % len(failures))
    sys.exit(1 if failures else 0)


com_client.run(main, 300, lambda: "; failures so far: %r" % failures)
