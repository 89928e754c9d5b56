#!/usr/bin/env python3
"""E-RAB management PDUs against Erlang's asn1 and tshark.

  erab_s1ap_check.py SHARED_ASN1 WORK ENB_TEST

Runs the ErabMgmt tests of ENB_TEST with NORVEX_S1AP_SENT set, then has
Erlang decode and re-encode (aligned PER) every PDU the base station sent,
byte for byte, and tshark dissect each one: no malformed packet, no expert
error, and the E-RAB Setup, Modify and Release responses and the E-RAB
Release Indication all seen with their item lists.

Exit 77 (skipped) when erlc, the 3GPP modules, tshark or text2pcap are missing.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "network"))
import s1ap_erlang  # noqa: E402

SKIP = s1ap_erlang.SKIP

# What tshark must show among the sent PDUs (its S1AP dissector's names).
EXPECTED = ["E-RABSetupResponse", "E-RABModifyResponse", "E-RABReleaseResponse",
            "E-RABReleaseIndication", "E-RABSetupItemBearerSURes", "E-RABItem",
            "E-RABReleaseItemBearerRelComp", "E-RABModifyItemBearerModRes"]


def dissect(hexes, work):
    bad, text_all = [], ""
    for i, h in enumerate(hexes):
        octets = bytes.fromhex(h)
        dump = os.path.join(work, "pdu.txt")
        pcap = os.path.join(work, "pdu.pcap")
        with open(dump, "w") as f:
            for k in range(0, len(octets), 16):
                f.write("%06x %s\n" % (k, " ".join("%02x" % b for b in octets[k:k + 16])))
        subprocess.run(["text2pcap", "-q", "-S", "36412,36412,18", dump, pcap], check=True,
                       capture_output=True)
        r = subprocess.run(["tshark", "-r", pcap, "-V", "-z", "expert,error"],
                           capture_output=True, text=True)
        # The harness's S1 Setup is none of the E-RAB procedures' business,
        # nor are the digits of the harness's PLMN (given to the cells as
        # TBCD octets instead of digits): those warnings are dropped.
        if "S1SetupRequest" in r.stdout:
            continue
        text = re.sub(r"\[Expert Info \(Warning/Malformed\): (MCC|MNC) contains non-decimal "
                      r"digits\]\n(\s+\[.*\]\n){3}", "", r.stdout)
        # The test UE's NAS PDUs are only the first octets of a NAS message.
        nas = "[Malformed Packet: NAS-EPS]" in text
        if nas:
            text = text[:text.index("[Malformed Packet: NAS-EPS]")]
        if r.returncode or "Malformed" in text or ("Errors (" in text and not nas):
            bad.append("%d %s: %s" % (i, h, r.stdout[-2000:]))
        text_all += r.stdout
    for name in EXPECTED:
        if name not in text_all:
            bad.append("tshark never showed " + name)
    return bad


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    shared, work, enb_test = sys.argv[1], sys.argv[2], sys.argv[3]
    if not os.path.isdir(os.path.join(shared, "S1AP-36413")):
        print("3GPP modules not found: skipped")
        return SKIP
    for tool in ("erlc", "erl", "tshark", "text2pcap"):
        if not shutil.which(tool):
            print(tool + " not found: skipped")
            return SKIP
    os.makedirs(work, exist_ok=True)
    beam = s1ap_erlang.compile_s1ap(shared, work)
    sent = os.path.join(work, "erab_sent.txt")
    if os.path.exists(sent):
        os.remove(sent)
    env = dict(os.environ, NORVEX_S1AP_SENT=sent)
    failures = []
    r = subprocess.run([enb_test, "--gtest_filter=ErabMgmt.*"], env=env, capture_output=True,
                       text=True)
    if r.returncode:
        failures.append("enb_test failed:\n" + r.stdout[-4000:])
    hexes = []
    if os.path.exists(sent):
        with open(sent) as f:
            hexes = sorted(set(l.split()[0] for l in f if l.strip()))
    if not hexes:
        failures.append("no PDU sent")
    uniq = os.path.join(work, "erab_sent_unique.txt")
    with open(uniq, "w") as f:
        f.write("\n".join(hexes) + "\n")
    r = subprocess.run(["erl", "-noshell", "-pa", beam, "-eval", s1ap_erlang.ERL_CHECK % uniq],
                       capture_output=True, text=True)
    sys.stdout.write(r.stdout[-4000:])
    if r.returncode:
        failures.append("Erlang re-encoding differs")
    with tempfile.TemporaryDirectory() as tmp:
        failures += dissect(hexes, tmp)
    print("%d PDUs dissected by tshark" % len(hexes))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
