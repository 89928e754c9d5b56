# Independent client of the remote API: python3-websockets, HMAC from the
# standard hmac module. Usage: com_client.py URL PASSWORD [CAFILE]
import asyncio, hashlib, hmac, json, ssl, sys

import websockets

URL, PASSWORD = sys.argv[1], sys.argv[2]
CAFILE = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] != "--phy" else None
PHY = sys.argv[-1] == "--phy"


def check(cond, what):
    if not cond:
        print("FAIL:", what)
        sys.exit(1)


async def rx(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 10))


async def phy_main():
    # A server without authentication whose process runs one busy uplink
    # worker: some "phy_ul" (at most one CPU), no "phy_dl".
    async with websockets.connect(URL, max_size=None) as ws:
        g = await rx(ws)
        check(g["message"] == "ready", "greeting %r" % g)
        await ws.send(json.dumps({"message": "stats", "phy": True}))
        r1 = await rx(ws)
        await asyncio.sleep(0.5)
        await ws.send(json.dumps({"message": "stats", "phy": True}))
        r2 = await rx(ws)
        cpu = r2["cpu"]
        check(r1["cpu"] == {}, "first %r" % r1)
        check("phy_dl" not in cpu and 0 < cpu.get("phy_ul", 0) <= 110, "phy %r" % cpu)
        await ws.send(json.dumps({"message": "stats", "phy": "yes"}))
        r3 = await rx(ws)
        check("error" in r3, "bad phy %r" % r3)


async def main():
    ctx = None
    if CAFILE:
        ctx = ssl.create_default_context(cafile=CAFILE)
        ctx.check_hostname = False
    async with websockets.connect(URL, ssl=ctx, max_size=None) as ws:
        g = await rx(ws)
        check(g["message"] == "authenticate" and len(g["challenge"]) == 32, "greeting %r" % g)
        key = ("%s:%s:%s" % (g["type"], PASSWORD, g["name"])).encode()
        await ws.send(json.dumps({"message": "echo", "message_id": 7}))
        r = await rx(ws)
        check(r.get("error") == "Authentication not done" and r["message_id"] == 7, "no auth %r" % r)
        # Clear text refused without "unsecure"; a new challenge comes with it.
        await ws.send(json.dumps({"message": "authenticate", "password": key.decode()}))
        r = await rx(ws)
        check(r.get("error") == "Unsecure authentication forbidden", "unsecure %r" % r)
        old, chal = g["challenge"], r["challenge"]
        check(old != chal, "challenge replaced")
        res = hmac.new(key, old.encode(), hashlib.sha256).hexdigest()
        await ws.send(json.dumps({"message": "authenticate", "res": res}))
        r = await rx(ws)
        check(r.get("error") == "Authentication failed", "stale challenge %r" % r)
        chal = r["challenge"]
        # Right after a failure even the right answer is refused.
        res = hmac.new(key, chal.encode(), hashlib.sha256).hexdigest()
        await ws.send(json.dumps({"message": "authenticate", "res": res}))
        r = await rx(ws)
        check(r.get("error") == "Too many authentication failures, retry later", "throttled %r" % r)
        await ws.send(json.dumps({"message": "authenticate", "res": res[:63]}))
        r = await rx(ws)
        check(r.get("error") == "field 'res': must be a 64 digits hex string", "short res %r" % r)
        chal = r["challenge"]
        await asyncio.sleep(0.15)
        res = hmac.new(key, chal.encode(), hashlib.sha256).hexdigest()
        await ws.send(json.dumps({"message": "authenticate", "res": res}))
        r = await rx(ws)
        check(r.get("ready") is True and "error" not in r, "auth %r" % r)

        await ws.send(json.dumps({"message": "echo", "message_id": {"a": [1]}, "foo": 1}))
        r = await rx(ws)
        check(r["message_id"] == {"a": [1]} and r["warning"] == "unused property 'foo'"
              and "time" in r and "utc" in r, "echo %r" % r)
        # One message in three frames.
        text = json.dumps({"message": "echo", "message_id": "frag"})
        await ws.send([text[:5], text[5:11], text[11:]])
        r = await rx(ws)
        check(r["message_id"] == "frag", "fragmented %r" % r)
        await ws.send(json.dumps([{"message": "echo", "message_id": i} for i in range(3)]))
        ids = sorted([(await rx(ws))["message_id"] for _ in range(3)])
        check(ids == [0, 1, 2], "array %r" % ids)
        await ws.send("{bad")
        r = await rx(ws)
        check(r["message"] == "unknown" and r["error"].startswith("Error while parsing JSON: "), "parse %r" % r)
        await ws.send("5")
        r = await rx(ws)
        check(r["error"] == "Message must be ARRAY or OBJECT", "scalar %r" % r)
        await ws.send(json.dumps({"message_id": 3}))
        r = await rx(ws)
        check(r["error"] == "Missing string message" and r["message"] == "undefined", "nomsg %r" % r)
        await ws.send(json.dumps({"message": "nosuch"}))
        r = await rx(ws)
        check(r["error"] == "Unknown message: 'nosuch'", "unknown %r" % r)
        await ws.send(json.dumps({"message": "echo", "loop_count": 1}))
        r = await rx(ws)
        check("loop_delay" in r.get("error", ""), "loop_delay %r" % r)
        await ws.send(json.dumps({"message": "stats", "standalone": True}))
        r = await rx(ws)
        check(r.get("error") == "standalone not allowed", "standalone %r" % r)
        await ws.send(json.dumps({"message": "help"}))
        r = await rx(ws)
        check(r["messages"][:11] == ["stats", "cancel", "log_get", "log_bin_get", "log_set", "log_reset",
                                     "config_get", "config_set", "register", "echo", "help"]
              and "monitor" in r["events"], "help %r" % r)
        await ws.send(json.dumps({"message": "register", "register": "nosuch"}))
        r = await rx(ws)
        check(r.get("error") == "Unknown event: nosuch", "register %r" % r)
        await ws.send(json.dumps({"message": "register", "register": "monitor", "unregister": ["monitor"]}))
        r = await rx(ws)
        check(r.get("error") == "Can't register and unregister monitor simultaneously", "reg2 %r" % r)
        await ws.send(json.dumps({"message": "register", "register": ["monitor"]}))
        r = await rx(ws)
        check("error" not in r, "reg3 %r" % r)
        await ws.send(json.dumps({"message": "stats"}))
        r1 = await rx(ws)
        await asyncio.sleep(0.3)
        await ws.send(json.dumps({"message": "stats"}))
        r2 = await rx(ws)
        check(r1["cpu"] == {} and "global" in r2["cpu"] and len(r2["instance_id"]) == 8, "stats %r %r" % (r1, r2))
        await ws.send(json.dumps({"message": "echo", "start_time": 0.4, "message_id": "late"}))
        await ws.send(json.dumps({"message": "cancel"}))
        a = await rx(ws)
        b = await rx(ws)
        byid = {x["message"]: x for x in (a, b)}
        check(byid["echo"].get("cancel") is True, "cancel %r" % byid)
        await ws.send(json.dumps({"message": "echo", "loop_count": 2, "loop_delay": 0.1}))
        idx = [(await rx(ws))["loop_index"] for _ in range(3)]
        check(idx == [0, 1, 2], "loop %r" % idx)
        await ws.send(json.dumps({"message": "echo", "pad": "x" * 200000}))
        r = await rx(ws)
        check(r["warning"] == "unused property 'pad'", "big")
        await ws.send(json.dumps({"message": "echo", "message_id": "alive"}))
        r = await rx(ws)
        check(r["message_id"] == "alive", "alive after too large")
    print("OK")


asyncio.run(phy_main() if PHY else main())
if PHY:
    print("OK")
