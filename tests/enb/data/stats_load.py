# The statistics of a cell in "load" test mode, checked with
# python3-websockets: ue_get lists every test UE of the cell (with and
# without statistics), the cell's per-TTI UE counts in "stats" equal the
# number of test UEs, erab_get lists the one E-RAB of each test UE (its
# test DRB: id 5, QCI 7), the radio's "rf" and "samples" members come when asked, and
# snapshots linked by connections that close are released.
# Usage: stats_load.py PORT UE_COUNT CYCLES
import asyncio, json, re, sys

import com_client

PORT = int(sys.argv[1])
N = int(sys.argv[2])
CYCLES = int(sys.argv[3])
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


async def ttis(ws, n):
    # Waits for n of the program's TTIs (the bearer list's timestamp), which
    # a loaded host may run far slower than real time.
    t0 = (await call(ws, {"message": "erab_get"}))["timestamp"]
    while (await call(ws, {"message": "erab_get"}))["timestamp"] - t0 < n:
        await asyncio.sleep(0.05)


async def main():
    ws = await connect()
    r = await call(ws, {"message": "ue_get"})
    ues = r.get("ue_list", [])
    ids = sorted(u.get("enb_ue_id") for u in ues)
    check(len(ues) == N and len(set(ids)) == N, "ue_get lists %r" % ids)
    for u in ues:
        check([c.get("cell_id") for c in u.get("cells", [])] == [1], "cells of %r" % u)
        check("erab_list" not in u and "dl_tx" not in u["cells"][0], "no statistics %r" % u)
        check(isinstance(u.get("rnti"), int) and "initial_ta" in u["cells"][0], "row %r" % u)
    # The filter by UE id.
    one = await call(ws, {"message": "ue_get", "ue_id": ids[0]})
    check([u["enb_ue_id"] for u in one["ue_list"]] == [ids[0]], "filter %r" % one)
    # With statistics: the counters, a duration-based bit rate and the
    # E-RAB list of every UE; a second call measures from the first.
    await call(ws, {"message": "ue_get", "stats": True})
    await ttis(ws, 200)
    r = await call(ws, {"message": "ue_get", "stats": True})
    for u in r["ue_list"]:
        c = u["cells"][0]
        el = u.get("erab_list")
        check(isinstance(el, list) and [(r["erab_id"], r["qci"]) for r in el] == [(5, 7)]
              and "enb_ue_id" not in el[0], "erab_list %r" % u)
        for m in ("dl_bitrate", "ul_bitrate", "dl_tx", "ul_tx", "dl_err", "ul_err", "dl_retx",
                  "ul_retx", "cqi", "ri"):
            check(m in c, "%s missing in %r" % (m, c))
    e = await call(ws, {"message": "erab_get"})
    el = e.get("erab_list", [])
    check(sorted(r["enb_ue_id"] for r in el) == ids and all(r["erab_id"] == 5 for r in el)
          and isinstance(e.get("timestamp"), int), "erab_get %r" % e)

    # The cell's per-TTI UE counts over one interval: every test UE counts
    # as a context and as active, none as inactive.
    # The radio measures from the request that asks for its members.
    s = await call(ws, {"message": "stats", "initial_delay": 0, "rf": True, "samples": True})
    check("rf" not in s and "samples" not in s, "radio members at once %r" % list(s))
    await ttis(ws, 300)
    s = await call(ws, {"message": "stats", "rf": True, "samples": True})
    # The radio's part of the request: its members come with the cells';
    # a request without the options has none.
    check(isinstance(s.get("rf"), dict) and "tx_sample_rate" in s["rf"], "rf %r" % s.get("rf"))
    check(isinstance(s.get("samples"), dict) and len(s["samples"].get("tx", [])) == 1,
          "samples %r" % s.get("samples"))
    c = s["cells"]["1"]
    for m in ("ue_count", "ue_active_count"):
        check(c[m + "_min"] == N and c[m + "_max"] == N and c[m + "_avg"] == N,
              "%s %r" % (m, [c[m + k] for k in ("_min", "_max", "_avg")]))
    check(c["ue_inactive_count_max"] == 0, "inactive %r" % c["ue_inactive_count_max"])
    check(s["duration"] > 0, "duration %r" % s["duration"])
    s = await call(ws, {"message": "stats"})
    check("rf" not in s and "samples" not in s, "radio members unasked %r" % list(s))

    # Connections that link snapshots and close: the main thread's live
    # allocations (the program's heap statistics, "!mem") do not grow with
    # them. Each leaked connection would keep about seven blocks; blocks
    # freed by other threads come back in batches of a few hundred.
    async def cycle(n):
        for _ in range(n):
            w = await connect()
            await call(w, {"message": "stats", "initial_delay": 0})
            await call(w, {"message": "stats"})
            await w.close()

    async def main_live():
        t = (await call(ws, {"message": "cmd", "cmd": "!mem"})).get("data", "")
        m = re.search(r"^ 0 m \d+ +(\d+) +\d+ +\d+ +(\d+)", t, re.M)
        return int(m.group(1)) + int(m.group(2)) if m else None

    await cycle(CYCLES // 4)
    before = await main_live()
    await cycle(CYCLES)
    after = await main_live()
    if before is None or after is None:
        print("heap statistics not available (not the program's heap): growth not checked")
    else:
        print("main-thread allocations %d -> %d" % (before, after))
        check(after - before < 2 * CYCLES, "main-thread allocations %d -> %d" % (before, after))
    s = await call(ws, {"message": "stats"})
    check("error" not in s and sorted(s["cells"]) == ["1", "2", "3"], "stats after cycles %r" % s)

    await call(ws, {"message": "quit"})
    for f in failures:
        print("FAIL:", f)
    print("checked, failures %d" % len(failures))
    sys.exit(1 if failures else 0)


com_client.run(main, 600, lambda: "; failures so far: %r" % failures)
