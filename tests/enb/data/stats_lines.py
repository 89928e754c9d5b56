# Recomputes the status display's cell lines from the counters injected into
# each snapshot and compares them with the printed lines.
# Input (JSON file): [{"acc": {name: [min, max, sum, count]}, "use": {name:
# [min, max, sum, count]}, "dl_bytes", "ul_bytes", "elapsed", "sched", "nb",
# "id", "line"}, ...]. Prints "checked N bad M" and each mismatch.
import json, sys


def avg(a):
    return a[2] / a[3] if a[3] else 0.0


def prec(v, count=1):
    return 1 if count == 0 or abs(v) < 10 else 0


def rate(b, elapsed):
    return str(b * 8000 // elapsed) if elapsed else "0"


def line(c):
    a = c["acc"]
    u = c["use"]
    if c["sched"] == 0:
        act = avg(a["act"])
        sd, rd, su, ru = avg(a["sched_dl"]), avg(a["rbdat_dl"]), avg(a["sched_ul"]), avg(a["rbdat_ul"])
        ud, uu = avg(u["dl_use"]) * 100, avg(u["ul_use"]) * 100
        return ("%4d %3.*f  %5s  %3d/%3.*f/%-3d  %3d/%3.*f/%-3d %3.*f  %5s  %3d/%3.*f/%-3d "
                "%3d/%3.*f/%-3d %3.*f\n") % (
            c["id"], prec(act, a["act"][3]), act, rate(c["dl_bytes"], c["elapsed"]),
            a["sched_dl"][0], prec(sd, a["sched_dl"][3]), sd, a["sched_dl"][1],
            a["rbdat_dl"][0], prec(rd, a["rbdat_dl"][3]), rd, a["rbdat_dl"][1],
            prec(ud, u["dl_use"][3]), ud, rate(c["ul_bytes"], c["elapsed"]),
            a["sched_ul"][0], prec(su, a["sched_ul"][3]), su, a["sched_ul"][1],
            a["rbdat_ul"][0], prec(ru, a["rbdat_ul"][3]), ru, a["rbdat_ul"][1],
            prec(uu, u["ul_use"][3]), uu)
    d = "dl" if c["sched"] == 1 else "ul"
    it, sc = a["iter_" + d], a["sched_" + d]
    ia, sa = avg(it), avg(sc)
    out = "%4d %3d/%3.*f/%-3d %3.*f   " % (c["id"], it[0], prec(ia, it[3]), ia,
                                           0 if c["nb"] else it[1], prec(sa, sc[3]), sa)
    vals = []
    for r in list(range(1, 15)) + [0]:
        x = a["reason_%s_%d" % (d, r)]
        vals.append((avg(x) * 100) / ia if ia > 0.05 else 0.0)
    return out + " ".join("%3.*f" % (prec(v), v) for v in vals) + "\n"


cases = json.load(open(sys.argv[1]))
bad = 0
for c in cases:
    want = line(c)
    if want != c["line"]:
        bad += 1
        print("mismatch:\n got  %r\n want %r" % (c["line"], want))
print("checked %d bad %d" % (len(cases), bad))
