# The run-time cell commands, config_get / config_set, page_ue and the UE
# procedure commands of the running program, checked with python3-websockets
# on config/enb-nbiot.cfg (LTE cell 1, NB-IoT anchor 2 with non-anchor 3, one
# RF port).
# Usage: cell_cmds_com.py PORT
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


async def connect():
    ws = await com_client.open_ws(URL, max_size=None)
    await rx(ws)
    return ws


def err(r):
    return r.get("error")


# TS 36.101 Table 5.7.3-1, band 7: F_DL = 2620 + 0.1 (N_DL - 2750) MHz,
# F_UL = 2500 + 0.1 (N_UL - 20750) MHz.
def band7_dl_hz(n):
    return round((2620 + 0.1 * (n - 2750)) * 1e6)


def band7_ul_hz(n):
    return round((2500 + 0.1 * (n - 20750)) * 1e6)


HEAD = ["n_antenna_dl", "n_antenna_ul", "n_layer_dl", "n_layer_ul", "gain", "ul_disabled",
        "rf_port", "dl_qam", "ul_qam"]


async def config_get_checks(ws):
    r = await call(ws, {"message": "config_get"})
    check(err(r) is None, "config_get %r" % err(r))
    # The radio host's members come first, then the base station's.
    keys = list(r.keys())
    check(keys.index("rx_channels") < keys.index("tai") < keys.index("global_enb_id")
          < keys.index("cells") < keys.index("nb_cells") < keys.index("rf_ports"),
          "member order %r" % keys)
    # TAI runs 37 s ahead of UTC since 2017 (IERS Bulletin C).
    check(abs(r["tai"] - r["utc"] - 37) < 2, "tai %r utc %r" % (r["tai"], r["utc"]))
    g = r["global_enb_id"]
    check(g == {"plmn": "00101", "enb_id_type": "macro", "enb_id": 0x1A2D0,
                "enb_name": g.get("enb_name")}, "global_enb_id %r" % g)
    c = r["cells"]["1"]
    check(list(c.keys())[:9] == HEAD, "head members %r" % list(c.keys())[:9])
    check(c["n_id_cell"] == 1 and c["dl_earfcn"] == 3350 and c["band"] == 7
          and c["mode"] == "FDD", "LTE identity %r" % c)
    check(c["dl_freq"] == band7_dl_hz(3350) and c["ul_freq"] == band7_ul_hz(c["ul_earfcn"]),
          "LTE frequencies %r %r" % (c["dl_freq"], c["ul_freq"]))
    # ECGI: macro eNB id (20 bits) then the 8-bit cell id.
    check(c["ecgi"] == {"plmn": "00101", "eci": (0x1A2D0 << 8) | 1}, "ecgi %r" % c["ecgi"])
    check(c["cell_barred"] is False and "cell_barred_5gc" not in c, "barring %r" % c)
    pa = c["pucch_allocation"]
    check(len(pa) == 1 and pa[0]["type"] == "2/2a/2b", "pucch_allocation %r" % pa)
    check(len(c["pucch_reserved_rbs"]) == 10, "reserved rbs %r" % c["pucch_reserved_rbs"])
    check(c["plmn_list"] == [{"plmn": "00101", "reserved": False}] and c["tac"] == 1,
          "plmn members %r" % c)
    check("ncell_list" not in c, "no neighbours yet %r" % c.get("ncell_list"))
    nb = r["nb_cells"]
    a, n = nb["2"], nb["3"]
    check(a["operation_mode"] == "same_pci" and a["n_layer_dl"] == 1 and a["dl_qam"] == 4,
          "anchor %r" % a)
    check("nrs_power_r13" in a and "manual_ref_signal_power" in a, "anchor power %r" % a)
    check(a["dl_freq"] == band7_dl_hz(a["dl_earfcn"]), "anchor frequency %r" % a)
    check(n["cell_barred"] is True and "nrs_power_r13" not in n
          and "manual_ref_signal_power" not in n, "non-anchor %r" % n)
    ports = r["rf_ports"]
    check(len(ports) == 1 and set(ports[0].keys()) == {"sample_rate", "ul_freq_shift"},
          "rf_ports %r" % ports)
    return r


async def main():
    ws = await connect()
    await config_get_checks(ws)

    # cell_gain and cell_ul_disable on every kind of cell.
    check(err(await call(ws, {"message": "cell_gain", "cell_id": 1, "gain": -10})) is None, "gain 1")
    check(err(await call(ws, {"message": "cell_gain", "cell_id": 2.7, "gain": -3})) is None, "gain 2")
    r = await call(ws, {"message": "cell_gain", "cell_id": 1, "gain": 0.5})
    check(err(r) == "field 'gain': range is [-200:0]", "gain range %r" % r)
    r = await call(ws, {"message": "cell_gain", "cell_id": 99, "gain": -1})
    check(err(r) == "Unknown cell id", "gain unknown %r" % r)
    r = await call(ws, {"message": "cell_gain", "cell_id": 1})
    check(err(r) == "Missing param 'gain'", "gain missing %r" % r)
    for cid in (1, 3):
        r = await call(ws, {"message": "cell_ul_disable", "cell_id": cid, "disabled": True})
        check(err(r) is None, "ul_disable %d %r" % (cid, r))
    r = await call(ws, {"message": "cell_ul_disable", "cell_id": 1e12, "disabled": True})
    check(err(r) == "Unknown cell id", "ul_disable huge id %r" % r)
    # A requested id names the cell whose id equals its low 16 bits; beyond
    # the 32-bit integer range it names none. Cells 1 (LTE), 2 and 3 (NB-IoT).
    for cid, known in ((0x10001, True), (0x7FFF0002, True), (-65535, True),
                       (0x10003 + 0.9, True), (0x10063, False), (2**31, False),
                       (-2**31 - 1, False), (-1e12, False)):
        for msg in ({"message": "cell_gain", "cell_id": cid, "gain": -10},
                    {"message": "cell_ul_disable", "cell_id": cid, "disabled": False}):
            r = await call(ws, msg)
            check((err(r) is None) == known and (known or err(r) == "Unknown cell id"),
                  "%s id %r: %r" % (msg["message"], cid, r))
    # The gains and flags the later checks read, set through wider ids.
    for msg in ({"message": "cell_gain", "cell_id": 0x10001, "gain": -10},
                {"message": "cell_gain", "cell_id": 0x20002, "gain": -3},
                {"message": "cell_ul_disable", "cell_id": 0x10001, "disabled": True},
                {"message": "cell_ul_disable", "cell_id": 0x30003, "disabled": True}):
        r = await call(ws, msg)
        check(err(r) is None, "wide id %r: %r" % (msg, r))

    # config_set: coverage levels, the UL frequency shift, partial application.
    r = await call(ws, {"message": "config_set", "cells": {"2": {"coverage_levels": [
        {"npdsch_i_tbs": 3, "npusch_n_rep": 4, "inactivity_timer": 5000}]}}})
    check(err(r) is None and "warning" not in r, "coverage_levels %r" % r)
    r = await call(ws, {"message": "config_set", "cells": {"2": {"coverage_levels": [{}, {}]}}})
    check(err(r) == "array length range is [1:1]", "coverage_levels length %r" % r)
    r = await call(ws, {"message": "config_set", "cells": {"2": {"coverage_levels": [
        {"npusch_n_rep": 3}]}}})
    check("npusch_n_rep" in (err(r) or ""), "npusch_n_rep %r" % r)
    # The paging keys of a coverage level (npdcch-NumRepetitionPaging r8).
    r = await call(ws, {"message": "config_set", "cells": {"2": {"coverage_levels": [
        {"npdcch_paging_n_rep": 16}]}}})
    check("invalid npdcch_paging_n_rep value" in (err(r) or ""), "paging rep %r" % r)
    r = await call(ws, {"message": "config_set", "cells": {"2": {"coverage_levels": [
        {"npdcch_paging_n_rep": 3}]}}})
    check("invalid npdcch_paging_n_rep value" in (err(r) or ""), "paging rep 3 %r" % r)
    r = await call(ws, {"message": "config_set", "cells": {"2": {"coverage_levels": [
        {"npdsch_paging_i_tbs": 13}]}}})
    check("npdsch_paging_i_tbs" in (err(r) or ""), "paging i_tbs %r" % r)
    r = await call(ws, {"message": "config_set", "cells": {"2": {"coverage_levels": [
        {"npdcch_paging_n_rep": 4, "npdsch_paging_n_rep": 2, "npdsch_paging_i_tbs": 3}]}}})
    check(err(r) is None, "paging keys %r" % r)
    # SIB1 keys of the anchor at run time: barred, then back.
    r = await call(ws, {"message": "config_set", "cells": {"2": {"cell_barred": True}}})
    check(err(r) is None, "nb cell_barred %r" % r)
    r = await call(ws, {"message": "config_set", "cells": {"2": {"p_max": 34}}})
    check("p_max" in (err(r) or ""), "nb p_max %r" % r)
    r = await call(ws, {"message": "config_set", "cells": {"2": {"cell_barred": False}}})
    check(err(r) is None, "nb cell_barred off %r" % r)
    r = await call(ws, {"message": "config_set",
                        "rf_ports": [{"ul_freq_shift": 250.5}, {"ul_freq_shift": 1}]})
    check(err(r) is None, "ul_freq_shift %r" % r)
    r = await call(ws, {"message": "config_set", "cells": {"2": {"npdsch_fer": 0.5}, "99": {}},
                        "rf_ports": [{"ul_freq_shift": 7}]})
    check(err(r) == "Unknown cell id 99", "partial %r" % r)
    r = await call(ws, {"message": "config_set", "rf_ports": {"ul_freq_shift": 7}})
    check(err(r) == "field 'rf_ports': must be an array", "rf_ports type %r" % r)

    r = await config_get_checks_after(ws)

    # sib14: LTE, then NB-IoT cells; an id of no LTE or NB-IoT cell.
    r = await call(ws, {"message": "sib14", "cell_id": 50, "enabled": True})
    check(err(r) == "Unknown cell id", "sib14 unknown %r" % r)
    r = await call(ws, {"message": "sib14", "cell_id": 1024, "enabled": True})
    check(err(r) == "field 'cell_id': range is [0:1023]", "sib14 range %r" % r)
    for cid in (1, 2):
        r = await call(ws, {"message": "sib14", "cell_id": cid, "enabled": True})
        check(err(r) != "Unknown cell id", "sib14 cell %d %r" % (cid, r))

    # Neighbour list of the LTE cell.
    nc = {"n_id_cell": 5, "cell_id": 0x1A2D105, "tac": 1}
    r = await call(ws, {"message": "ncell_list_add", "cell_id": 2, "ncell": nc})
    check(err(r) == "Unknown cell id", "ncell add on NB-IoT %r" % r)
    r = await call(ws, {"message": "ncell_list_add", "cell_id": 1, "ncell": nc})
    check(err(r) is None, "ncell add %r" % r)
    r = await call(ws, {"message": "ncell_list_add", "cell_id": 1, "ncell": nc})
    check(err(r) == "a neighbour cell EARFCN 3350 PCI 5 is already defined", "duplicate %r" % r)
    r = await call(ws, {"message": "config_get"})
    nl = r["cells"]["1"].get("ncell_list")
    check(nl == [{"rat": "eutra", "dl_earfcn": 3350, "n_id_cell": 5,
                  "ecgi": {"plmn": "00101", "eci": 0x1A2D105}, "handover_target": nl[0]["handover_target"],
                  "cell_redirect_target": nl[0]["cell_redirect_target"],
                  "eps_fallback_target": False, "emergency_fallback_target": False}]
          if nl else False, "ncell_list %r" % nl)
    r = await call(ws, {"message": "ncell_list_del", "cell_id": 1, "n_id_cell": 1008})
    check(err(r) == "field 'n_id_cell': range is [0:1007]", "del range %r" % r)
    r = await call(ws, {"message": "ncell_list_del", "cell_id": 1, "n_id_cell": 5, "dl_earfcn": 3351})
    check(err(r) == "Unknown neighbour cell EARFCN 3351 PCI 5", "del other earfcn %r" % r)
    r = await call(ws, {"message": "ncell_list_del", "cell_id": 1, "n_id_cell": 5})
    check(err(r) is None, "del own earfcn %r" % r)
    r = await call(ws, {"message": "ncell_list_del", "cell_id": 1, "n_id_cell": 5})
    check(err(r) == "Unknown neighbour cell EARFCN 3350 PCI 5", "del again %r" % r)
    r = await call(ws, {"message": "ncell_list_del", "cell_id": 2, "n_id_cell": 5})
    check(err(r) == "Unknown cell id", "del on NB-IoT %r" % r)

    # page_ue.
    base = {"message": "page_ue", "cell_id": [1], "imsi": "112233"}
    r = await call(ws, dict(base, type="normal", cn_domain="ps"))
    check(err(r) is None, "page normal %r" % r)
    r = await call(ws, dict(base, type="normal"))
    check(err(r) == "expecting 'cn_domain' field", "page no domain %r" % r)
    for imsi in ("12345", "1234567890123456", "11223x"):
        r = await call(ws, dict(base, type="cat0", cn_domain="cs", imsi=imsi))
        check(err(r) == "IMSI must be between 6 and 15 digits", "imsi %s %r" % (imsi, r))
    r = await call(ws, dict(base, type="normal", cn_domain="ps",
                            edrx={"edrx_cycle": "hf2", "paging_time_window": 17}))
    check(err(r) == "field 'paging_time_window': range is [1:16]", "ptw %r" % r)
    r = await call(ws, dict(base, type="nr"))
    check(err(r) == "expecting a 5g-s-tmsi object", "nr %r" % r)
    r = await call(ws, dict(base, type="nr", cell_id=[1, 2],
                            **{"5g-s-tmsi": {"amf_set_id": 1, "amf_pointer": 2, "5g-tmsi": 3}}))
    check(err(r) is None, "nr request ignores the LTE and NB-IoT ids %r" % r)
    r = await call(ws, dict(base, type="normal", cn_domain="ps", cell_id=5))
    check(err(r) == "Bad type for 'cell_id'", "cell_id type %r" % r)
    r = await call(ws, dict(base, type="normal", cn_domain="ps", cell_id=[1, 1024]))
    check(err(r) == "array element 1: range is [0:1023]", "cell_id range %r" % r)
    # An NB-IoT page reaches the anchor's PCCH-NB.
    r = await call(ws, {"message": "config_set", "logs": {"layers": {"RRC": {"level": "debug"}}}})
    check(err(r) is None, "log level %r" % r)
    r = await call(ws, dict(base, type="nb-iot", cell_id=[2],
                            **{"s-tmsi": {"mmec": 1, "m-tmsi": 0x12345678}}))
    check(err(r) is None, "page nb-iot %r" % r)
    # The wait follows the program's own TTIs (the bearer list's timestamp):
    # 5000 of them hold the paging occasions of the record however slowly a
    # loaded host or a sanitizer build runs the cell; only the run's bound
    # (600 s, below) bounds it in real time.
    found = False
    t0 = (await call(ws, {"message": "erab_get"}))["timestamp"]
    while not found:
        r = await call(ws, {"message": "log_get", "layers": {"RRC": "debug"}, "timeout": 0.5,
                            "allow_empty": True})
        for e in r.get("logs", []):
            if e["data"] and e["data"][0].startswith("PCCH-NB: Paging") and e.get("cell") == 2:
                found = found or any("12345678" in l for l in e["data"])
        if (await call(ws, {"message": "erab_get"}))["timestamp"] - t0 > 5000:
            break
    check(found, "PCCH-NB: Paging with the S-TMSI not logged")

    # UE commands without a UE.
    for m in ({"message": "pdcch_order_prach", "enb_ue_id": 77},
              {"message": "rlc_drop_rate", "ran_ue_id": 77, "rb_id": 1, "srb": True, "percentage": 5},
              {"message": "scells_act_deact", "enb_ue_id": 77},
              {"message": "rrc_logged_meas_config", "ran_ue_id": 77},
              {"message": "mr_dc_scg_release", "ran_ue_id": 77},
              {"message": "nr_pscell_change", "enb_ue_id": 77, "cell_id": 1},
              {"message": "mr_dc_split_dl_ratio_change", "ran_ue_id": 77, "drb_id": 1,
               "secondary_path_dl_ratio": -1}):
        r = await call(ws, m)
        check(err(r) == "UE context not found", "%s %r" % (m["message"], r))

    await call(ws, {"message": "quit"})


async def config_get_checks_after(ws):
    r = await call(ws, {"message": "config_get"})
    c = r["cells"]["1"]
    check(c["gain"] == -10 and c["ul_disabled"] is True, "LTE after %r" % c)
    check(r["nb_cells"]["2"]["gain"] == -3 and r["nb_cells"]["3"]["ul_disabled"] is True,
          "NB-IoT after %r" % r["nb_cells"])
    # Only the first element of two applied on the one port; the refused
    # request left it.
    check(r["rf_ports"][0]["ul_freq_shift"] == 250.5, "ul_freq_shift %r" % r["rf_ports"])
    return r


com_client.run(main, 600, lambda: "; failures so far: %r" % failures)
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
