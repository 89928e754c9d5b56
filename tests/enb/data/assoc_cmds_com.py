#!/usr/bin/python3
"""The association messages of the running base station through its remote
API, read with python3-websockets (not the program's own client).

Usage: assoc_cmds_com.py <com port> <mme port> <x2 peer port>
The test MME listens on 127.0.0.1:<mme port> and has set the S1 association
up; an X2 peer accepts on 127.0.0.1:<x2 peer port> without answering.
Prints one line per failed check and exits 1 on any failure.
"""
import asyncio
import json
import sys

import com_client

PORT, MME, X2 = (int(a) for a in sys.argv[1:4])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


async def main():
    # Every wait here is for the reply it means, all of them bounded by the
    # check that runs this script (it ends the script at its own bound, which
    # adds the time the program's remote-API and SCTP threads waited for a
    # processor: tens of seconds on a loaded host): no keep-alive pings (a
    # loaded host delays the program's answer to a ping as it delays its
    # replies, and the client would drop the connection 20 s into such a
    # delay) and no opening deadline of its own (the library's 10 s); an
    # opening request the program did not read in time is sent again
    # (com_client).
    async with com_client.session("ws://127.0.0.1:%d" % PORT, max_size=None) as ws:
        n = [0]

        async def call(msg, **kw):
            n[0] += 1
            req = dict(kw, message=msg, message_id=str(n[0]))
            await ws.send(json.dumps(req))
            while True:
                r = json.loads(await ws.recv())
                if r.get("message_id") == str(n[0]):
                    return r

        async def wait_state(want, timeout=20):
            for _ in range(int(timeout * 10)):
                r = await call("s1")
                if [e.get("state") for e in r.get("s1_list", [])] == want:
                    return r
                await asyncio.sleep(0.1)
            return r

        mme = "127.0.0.1:%d" % MME
        r = await wait_state(["setup_done"])
        lst = r.get("s1_list", [])
        check(len(lst) == 1 and lst[0].get("address") == mme and lst[0].get("plmn") == ["00101"]
              and "ng_enb" not in lst[0], "s1 list %r" % r)

        # Adding: an existing address is refused, a new one is created off.
        r = await call("s1add", mme_addr=mme)
        check(r.get("error") == "a S1 connection is already defined for this address",
              "s1add existing %r" % r)
        r = await call("s1add", mme_addr="127.0.0.1:%d" % (MME + 1))
        check("error" not in r, "s1add new %r" % r)
        r = await call("s1")
        check([e.get("state") for e in r["s1_list"]] == ["setup_done", "off"], "s1add off %r" % r)
        r = await call("s1delete", addr="127.0.0.1:%d" % (MME + 1))
        check("error" not in r, "s1delete %r" % r)
        r = await call("s1delete", addr="127.0.0.1:%d" % (MME + 1))
        check(r.get("error") == "no S1 connection is defined for this address",
              "s1delete twice %r" % r)
        r = await call("s1connect", address="127.0.0.9")
        check(r.get("error") == "unknown server address", "s1connect unknown %r" % r)

        # PDUs towards the MME (read back by the test MME).
        r = await call("s1_enb_config_upd", addr=mme)
        check("error" not in r, "s1_enb_config_upd %r" % r)
        r = await call("s1_enb_config_upd", addr="127.0.0.9")
        check(r.get("error") == "unknown S1 server address", "config upd unknown %r" % r)
        enb = {"plmn": "00101", "enb_type": "macro", "enb_id": 0x1A2D0}
        cells = [{"plmn": "00101", "cell_id": 0x1A2D001}, {"plmn": "00102", "cell_id": 0x1A2D002}]
        tais = [{"plmn": "00101", "tac": 1}]
        r = await call("enb_pws_restart", enb=enb, cell_id_list=cells, tai_list=tais, addr=mme,
                       emergency_area_id_list=[0x123456])
        check("error" not in r, "pws restart %r" % r)
        r = await call("enb_pws_failure", enb=enb, cell_id_list=cells[:1], addr=mme)
        check("error" not in r, "pws failure %r" % r)
        for bad in ({"enb": enb, "cell_id_list": [], "tai_list": tais},
                    {"enb": enb, "cell_id_list": [{"plmn": "00101", "cell_id": 1 << 28}],
                     "tai_list": tais},
                    {"enb": {"plmn": "00101"}, "cell_id_list": cells, "tai_list": tais},
                    {"enb": enb, "cell_id_list": cells, "tai_list": [{"plmn": "0x", "tac": 1}]},
                    {"enb": enb, "cell_id_list": cells, "tai_list": tais,
                     "emergency_area_id_list": [1 << 24]}):
            r = await call("enb_pws_restart", addr=mme, **bad)
            check(r.get("error") == "Ignoring enb_pws_restart\n", "pws restart bad %r" % r)
        r = await call("enb_pws_failure", enb=enb, cell_id_list=cells, addr="127.0.0.9")
        check(r.get("error") == "Ignoring enb_pws_failure\n", "pws failure bad %r" % r)
        # No UE on the association: a partial reset has no item and is not
        # sent; a reset of the whole interface is.
        r = await call("s1_reset", addr=mme, all=False)
        check("error" not in r, "partial reset %r" % r)
        r = await call("s1_reset", addr=mme, all=True)
        check("error" not in r, "reset %r" % r)
        r = await call("s1_reset", addr="127.0.0.9", all=True)
        check(r.get("error") == "unknown S1 server address", "reset unknown %r" % r)

        # X2: a peer created, listed, deleted.
        x2 = "127.0.0.1:%d" % X2
        r = await call("x2connect", addr=x2)
        check("error" not in r, "x2connect %r" % r)
        for _ in range(100):
            r = await call("x2")
            if r.get("peers") and r["peers"][0].get("state") == "connected":
                break
            await asyncio.sleep(0.1)
        check(r.get("peers") == [{"addr": x2, "cells": [], "state": "connected"}],
              "x2 peers %r" % r)
        r = await call("x2disconnect", addr="127.0.0.1")
        check("error" not in r, "x2disconnect %r" % r)
        r = await call("x2")
        check(r.get("peers") == [], "x2 after delete %r" % r)
        r = await call("x2disconnect", addr="127.0.0.1")
        check(r.get("error") == "unknown X peer address", "x2disconnect twice %r" % r)

        # Xn and M2 without NG set-up or MBMS.
        r = await call("xnconnect", addr="127.0.0.1")
        check(r.get("error") == "no NG connection setup", "xnconnect %r" % r)
        r = await call("xndisconnect", addr="127.0.0.1")
        check(r.get("error") == "no NG connection setup", "xndisconnect %r" % r)
        r = await call("ng")
        check(r.get("ng_list") == [], "ng %r" % r)
        r = await call("xn")
        check(r.get("peers") == [], "xn %r" % r)
        r = await call("m2")
        check(r.get("error") == "No M2 connection", "m2 %r" % r)
        r = await call("m2connect")
        check(r.get("error") == "no MBMS Service Area configured", "m2connect %r" % r)
        r = await call("ngdelete", addr="127.0.0.1")
        check(r.get("error") == "no NG connection is defined for this address", "ngdelete %r" % r)

        # Forced reconfiguration of an unknown UE.
        r = await call("rrc_cnx_reconf", enb_ue_id=4711)
        check(r.get("error") == "UE context not found", "rrc_cnx_reconf %r" % r)

        # Off, then on again: the test MME sets the new association up.
        r = await call("s1disconnect")
        check("error" not in r, "s1disconnect %r" % r)
        await wait_state(["off"])
        r = await call("s1")
        check([e.get("state") for e in r["s1_list"]] == ["off"], "s1 off %r" % r)
        r = await call("s1connect")
        check("error" not in r, "s1connect %r" % r)
        r = await wait_state(["setup_done"])
        check([e.get("state") for e in r["s1_list"]] == ["setup_done"], "s1 again %r" % r)


asyncio.run(main())
sys.exit(1 if failures else 0)
