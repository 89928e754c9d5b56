# The E-RABs of the test UEs of a cell in "load" test mode, fed through
# GTP-U and checked with python3-websockets: erab_get lists one non-GBR
# E-RAB (id 5, QCI 7) per test UE, ue_get with statistics lists the same
# E-RAB under each UE, G-PDUs sent to each E-RAB's DL tunnel (TEID
# 0x01000000 + enb_ue_id) end up as exactly their payload bytes in the
# E-RAB's "dl_total_bytes", and the bit rates of "stats" and "ue_get" over
# the interval carry at least those bytes (MAC headers on top). The test
# DRBs run RLC UM: without a UE no status report would move an AM window.
# Usage: stats_gtpu.py PORT GTP_ADDR GTP_PORT UE_COUNT
import asyncio, json, socket, struct, sys

import com_client

PORT = int(sys.argv[1])
GTP = (sys.argv[2], int(sys.argv[3]))
N = int(sys.argv[4])
URL = "ws://127.0.0.1:%d" % PORT
TEID_BASE = 0x01000000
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


def ipv4_udp(payload_len, seq):
    # A well-formed IPv4/UDP datagram (the base station does not look inside).
    udp_len = 8 + payload_len
    total = 20 + udp_len
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, seq & 0xFFFF, 0, 64, 17, 0,
                      socket.inet_aton("10.0.0.1"), socket.inet_aton("10.0.0.2"))
    s = 0
    for i in range(0, 20, 2):
        s += (hdr[i] << 8) | hdr[i + 1]
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    hdr = hdr[:10] + struct.pack("!H", ~s & 0xFFFF) + hdr[12:]
    return hdr + struct.pack("!HHHH", 5000, 5001, udp_len, 0) + bytes(seq % 251 for _ in range(payload_len))


def g_pdu(teid, inner):
    # GTP-U version 1, PT 1, no optional fields, message type 255 (G-PDU).
    return struct.pack("!BBHI", 0x30, 0xFF, len(inner), teid) + inner


def erabs_by_ue(e):
    out = {}
    for r in e.get("erab_list", []):
        out.setdefault(r.get("enb_ue_id"), []).append(r)
    return out


async def main():
    ws = await connect()
    ues = (await call(ws, {"message": "ue_get"})).get("ue_list", [])
    ids = sorted(u["enb_ue_id"] for u in ues)
    check(len(ids) == N, "ue_get lists %r" % ids)

    # One non-GBR E-RAB per test UE, long form.
    e = await call(ws, {"message": "erab_get"})
    by_ue = erabs_by_ue(e)
    check(sorted(by_ue) == ids, "erab_get UEs %r, ue_get %r" % (sorted(by_ue), ids))
    for uid, rs in by_ue.items():
        check(len(rs) == 1, "one E-RAB for UE %r: %r" % (uid, rs))
        r = rs[0]
        check(r["erab_id"] == 5 and r["qci"] == 7, "E-RAB %r" % r)
        check(not any(m in r for m in ("dl_mbr", "dl_gbr", "dl_gbr_re", "ul_mbr", "ul_gbr",
                                       "ul_gbr_re")), "GBR members of a non-GBR E-RAB %r" % r)
    before = {uid: rs[0]["dl_total_bytes"] for uid, rs in by_ue.items()}

    # Statistics intervals start here.
    await call(ws, {"message": "ue_get", "stats": True})
    await call(ws, {"message": "stats", "initial_delay": 0})

    # UE k gets (k + 1) x 5 datagrams of 1000 payload bytes through its tunnel.
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = {}
    for k, uid in enumerate(ids):
        n = (k + 1) * 5
        sent[uid] = 0
        for i in range(n):
            inner = ipv4_udp(1000 - 28, i)
            sock.sendto(g_pdu(TEID_BASE + uid, inner), GTP)
            sent[uid] += len(inner)
        await asyncio.sleep(0.01)
    # A datagram to an unknown TEID reaches nobody.
    sock.sendto(g_pdu(TEID_BASE + 0xFFFFFF, ipv4_udp(100, 0)), GTP)

    # Wait until every E-RAB has sent its bytes, bounded by the program's own
    # clock (the bearer list's timestamp: 20000 TTIs), which may run far
    # slower than the wall clock on a loaded host.
    got = {}
    t0 = None
    while True:
        e = await call(ws, {"message": "erab_get"})
        got = {uid: rs[0]["dl_total_bytes"] - before[uid] for uid, rs in erabs_by_ue(e).items()}
        t0 = e["timestamp"] if t0 is None else t0
        if got == sent or e["timestamp"] - t0 > 20000:
            break
        await asyncio.sleep(0.1)
    check(got == sent, "dl_total_bytes %r, sent %r" % (got, sent))

    # The same E-RABs under each UE in ue_get; the UEs' DL bit rates and
    # the cell's, over (nearly) the same interval of the program's clock,
    # carry at least the sent bytes and agree with each other.
    u = await call(ws, {"message": "ue_get", "stats": True})
    s = await call(ws, {"message": "stats"})
    dur = s["duration"]
    ue_rates = 0
    for ue in u.get("ue_list", []):
        uid = ue["enb_ue_id"]
        el = ue.get("erab_list", [])
        check(len(el) == 1 and el[0]["erab_id"] == 5 and el[0]["qci"] == 7
              and el[0]["dl_total_bytes"] - before[uid] == sent[uid], "ue_get erab_list %r" % ue)
        c = ue["cells"][0]
        ue_rates += c["dl_bitrate"]
        check(c["dl_bitrate"] * dur >= sent[uid] * 8 * 0.95 and c["dl_tx"] > 0,
              "UE %d DL %r bit/s over %r s for %d bytes" % (uid, c["dl_bitrate"], dur, sent[uid]))
    cell = s["cells"]["1"]
    cell_bits = cell["dl_bitrate"] * dur
    total = sum(sent.values())
    # Every DL byte of the cell came from the tunnels (no other traffic);
    # without a UE's HARQ feedback each block is also sent again.
    check(cell_bits >= total * 8 * 0.99 and cell["dl_tx"] > 0,
          "cell DL %r bit/s over %r s for %d bytes" % (cell["dl_bitrate"], dur, total))
    check(abs(ue_rates - cell["dl_bitrate"]) <= 0.1 * cell["dl_bitrate"],
          "UEs' DL %r bit/s, cell's %r" % (ue_rates, cell["dl_bitrate"]))
    print("sent %r, cell bits %d, UEs %d bit/s, over %.3f s" % (sent, cell_bits, ue_rates, dur))

    await call(ws, {"message": "quit"})
    for f in failures:
        print("FAIL:", f)
    print("checked, failures %d" % len(failures))
    sys.exit(1 if failures else 0)


com_client.run(main, 300, lambda: "; failures so far: %r" % failures)
