# The NR cell synchronising on the NR cell of another port of the loopback
# radio, seen through the remote API's "dl_sync" message (python3-websockets):
# the state reaches "sync" on the donor's PCI and SSB, with a clean SNR.
# Usage: nr_dl_sync_com.py PORT CELL_ID PCI SSB_INDEX [MIN_BEST_SNR [SECONDS
#        [MAX_PBCH_ERRORS [CLOCK]]]]
# (MIN_BEST_SNR: the best burst's SNR at least, default 30; SECONDS of
# tracking before the check, default 2; MAX_PBCH_ERRORS: consecutive PBCH
# failures allowed, default 2; CLOCK: "wall" (default) counts SECONDS on the
# wall clock, "radio" in the program's own time, the "time" of its replies,
# which follows the radio's samples: a loaded program that runs behind the
# radio's pace then still tracks SECONDS of the donor's bursts).
import asyncio, json, sys

import com_client

PORT, CELL, PCI, SSB = (int(x) for x in sys.argv[1:5])
MIN_SNR = float(sys.argv[5]) if len(sys.argv) > 5 else 30.0
STAY = float(sys.argv[6]) if len(sys.argv) > 6 else 2.0
MAX_PBCH_ERR = int(sys.argv[7]) if len(sys.argv) > 7 else 2
RADIO_CLOCK = len(sys.argv) > 8 and sys.argv[8] == "radio"
if len(sys.argv) > 8 and sys.argv[8] not in ("wall", "radio"):
    print("FAIL: CLOCK must be wall or radio, not %r" % sys.argv[8])
    sys.exit(2)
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


async def main():
    ws = await connect()
    # The search ends in the program's own time: synchronised, or lost once
    # its timeout has run out.
    r = {}
    while True:
        r = await call(ws, {"message": "dl_sync", "cell_id": CELL, "action": "info"})
        if r.get("state") == "sync" and r.get("ss_snr", {}).get("max", 0) > 0:
            break
        # A search that timed out stays lost until restarted: no use waiting.
        if r.get("state") == "lost":
            break
        await asyncio.sleep(0.2)
    # A fraction of a second of the radio's time (it runs slower than real
    # time): the followed SSB every 20 ms, each burst with its PBCH.
    if RADIO_CLOCK and r.get("state") == "sync":
        # Until the program's time has moved on SECONDS (the run's bound
        # ends it should the program's time stop moving).
        t0 = r.get("time", 0)
        while True:
            await asyncio.sleep(0.5)
            t = await call(ws, {"message": "dl_sync", "cell_id": CELL, "action": "info"})
            if t.get("state") != "sync" or t.get("time", 0) - t0 >= STAY:
                break
    else:
        await asyncio.sleep(STAY)
    r = await call(ws, {"message": "dl_sync", "cell_id": CELL, "action": "info"})
    print(json.dumps(r))
    check(r.get("state") == "sync", "state %r" % r)
    check(r.get("pci") == PCI, "pci %r" % r)
    check(r.get("ssb_index") == SSB, "ssb_index %r" % r)
    # A clean loop: the followed SSB well above the noise. A burst the donor
    # did not send (a DL slot it found late on a loaded host) counts at
    # -200 dB, so the best burst, not the worst or the mean, is checked.
    snr = r.get("ss_snr", {})
    check(snr.get("max", 0) > MIN_SNR, "best SNR %r" % r)
    check(r.get("pbch_error_count_max", 99) <= MAX_PBCH_ERR, "PBCH errors %r" % r)
    await ws.close()


com_client.run(main, 600, lambda: "; failures so far: %r" % failures)
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
