#!/usr/bin/env python3
"""UE-associated S1AP of the base station against Erlang's asn1 and tshark.

  s1ap_ue_erlang.py SHARED_ASN1 WORK ENB_TEST

Runs the S1apUe tests of ENB_TEST with NORVEX_S1AP_SENT set, so that every
PDU the base station sent to the test MME is written out; then Erlang's
asn1 (aligned PER, the 3GPP modules) decodes and re-encodes each one byte for
byte, and so is every PDU the test MME sent (Erlang decodes it into its
value and encodes that value to the same octets); the own
UEInformationExtension is read with its module, and tshark
dissects each PDU of both sides as S1AP over SCTP: no malformed packet, no
expert error, and the NAS-PDUs of Initial UE and Uplink NAS Transport
dissected as NAS-EPS (the test MME's NAS-PDUs are made-up octets: its PDUs
are read without the NAS-EPS dissector).

Exit 77 (skipped) when erlc, the 3GPP modules or tshark are missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "network"))
import s1ap_erlang  # noqa: E402  (compile steps and Erlang checks shared with the S1 tests)

SKIP = s1ap_erlang.SKIP


def tshark_check(hex_lines, work, extra=()):
    bad = []
    nas_seen = 0
    for i, h in enumerate(hex_lines):
        octets = bytes.fromhex(h)
        dump = os.path.join(work, "pdu.txt")
        pcap = os.path.join(work, "pdu.pcap")
        with open(dump, "w") as f:
            for k in range(0, len(octets), 16):
                f.write("%06x %s\n" % (k, " ".join("%02x" % b for b in octets[k:k + 16])))
        subprocess.run(["text2pcap", "-q", "-S", "36412,36412,18", dump, pcap], check=True,
                       capture_output=True)
        r = subprocess.run(["tshark", "-r", pcap, "-V", "-z", "expert,error"] + list(extra),
                           capture_output=True, text=True)
        text = r.stdout
        if r.returncode or "Malformed" in text or "Errors (" in text:
            bad.append("%d %s: %s" % (i, h, text[-2000:]))
        if ("InitialUEMessage" in text or "UplinkNASTransport" in text) and \
                "Non-Access-Stratum (NAS)PDU" in text:
            nas_seen += 1
    if not nas_seen and not extra:
        bad.append("no NAS-PDU dissected as NAS-EPS")
    return bad


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    shared, work, enb_test = sys.argv[1:4]
    if not os.path.isdir(os.path.join(shared, "S1AP-36413")):
        print("3GPP modules not found: skipped")
        return SKIP
    if not shutil.which("erlc") or not shutil.which("erl"):
        print("erlc not found: skipped")
        return SKIP
    if not shutil.which("tshark") or not shutil.which("text2pcap"):
        print("tshark not found: skipped")
        return SKIP
    os.makedirs(work, exist_ok=True)
    beam = s1ap_erlang.compile_s1ap(shared, work)
    sent = os.path.join(work, "sent.txt")
    if os.path.exists(sent):
        os.remove(sent)
    mme_sent = os.path.join(work, "mme_sent.txt")
    if os.path.exists(mme_sent):
        os.remove(mme_sent)
    env = dict(os.environ, NORVEX_S1AP_SENT=sent, NORVEX_S1AP_MME_SENT=mme_sent)
    failures = []
    r = subprocess.run([enb_test, "--gtest_filter=S1apUe.*"], env=env, capture_output=True,
                       text=True)
    if r.returncode:
        failures.append("enb_test failed:\n" + r.stdout[-4000:])
    hexes = []
    if os.path.exists(sent):
        with open(sent) as f:
            hexes = sorted(set(l.split()[0] for l in f if l.strip()))
    if not hexes:
        failures.append("no PDU sent")
    uniq = os.path.join(work, "sent_unique.txt")
    with open(uniq, "w") as f:
        f.write("\n".join(hexes) + "\n")
    r = subprocess.run(["erl", "-noshell", "-pa", beam, "-eval", s1ap_erlang.ERL_CHECK % uniq],
                       capture_output=True, text=True)
    sys.stdout.write(r.stdout[-4000:])
    if r.returncode:
        failures.append("Erlang re-encoding differs")
    # The test MME's PDUs (identities filled from ours): Erlang decodes each
    # into its value and encodes that value again to the same octets.
    mme_hexes = []
    if os.path.exists(mme_sent):
        with open(mme_sent) as f:
            mme_hexes = sorted(set(l.split()[0] for l in f if l.strip()))
    if not mme_hexes:
        failures.append("the test MME sent no PDU")
    mme_uniq = os.path.join(work, "mme_sent_unique.txt")
    with open(mme_uniq, "w") as f:
        f.write("\n".join(mme_hexes) + "\n")
    r = subprocess.run(["erl", "-noshell", "-pa", beam, "-eval",
                        s1ap_erlang.ERL_CHECK % mme_uniq], capture_output=True, text=True)
    sys.stdout.write("test MME: " + r.stdout[-4000:])
    if r.returncode:
        failures.append("Erlang re-encoding of the test MME's PDUs differs")
    ext = s1ap_erlang.compile_ext(os.path.join(HERE, "..", "..", "..", "network", "src", "s1ap",
                                               "asn1", "s1ap_ext.asn"), work)
    r = subprocess.run(["erl", "-noshell", "-pa", beam, "-pa", ext, "-eval",
                        s1ap_erlang.ERL_EXT % uniq], capture_output=True, text=True)
    sys.stdout.write(r.stdout[-2000:])
    if r.returncode:
        failures.append("UEInformationExtension not re-encoded by Erlang:\n" + r.stderr[-2000:])
    with tempfile.TemporaryDirectory() as tmp:
        failures += tshark_check(hexes, tmp)
        # The test MME's NAS-PDUs are made-up octets: S1AP only.
        failures += tshark_check(mme_hexes, tmp, ("--disable-protocol", "nas-eps"))
    print("%d PDUs dissected by tshark" % (len(hexes) + len(mme_hexes)))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
