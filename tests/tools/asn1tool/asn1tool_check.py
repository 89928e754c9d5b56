#!/usr/bin/env python3
"""asn1tool on hand-written messages.

  asn1tool_check.py ASN1TOOL DATA_DIR

Each message is written in value notation in DATA_DIR. It must encode to the
expected octets (checked once by hand against Wireshark's dissection, which
the test repeats when tshark is installed), decode back to a text that
encodes to the same octets, and go through the JSON form unchanged.
Exit 77 (skipped) after the asn1tool checks when tshark is missing.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

# Exit status of a check that cannot run for a missing tool or file: 77
# (skipped), or 1 (failed) when NORVEX_TEST_STRICT is set.
SKIP = 1 if os.environ.get("NORVEX_TEST_STRICT", "") not in ("", "0") else 77

# file, PER variant, set, type, expected octets, how tshark reads them
# (SCTP payload protocol or user DLT dissector), tshark fields and values.
CASES = [
    ("s1ap_s1_setup_request.asn", "aper", "s1ap", "S1AP-PDU",
     "0011002c000004003b00080000f110001a00b0003c40090300656e623030303100400007"
     "000001c000f1100089400140",
     ("sctp", 18),
     {"s1ap.procedureCode": "17", "s1ap.id": "59,60,64,137", "s1ap.macroENB_ID": "1a00b0",
      "s1ap.ENBname": "enb0001", "s1ap.tAC": "7", "s1ap.pLMNidentity": "00f110",
      "s1ap.PagingDRX": "2"}),
    ("lte_rrc_connection_request.asn", "uper", "lte_rrc", "UL-CCCH-Message", "4a5123456786",
     ("dlt", "lte-rrc.ul.ccch"),
     {"lte-rrc.establishmentCause": "3", "lte-rrc.mmec": "a5", "lte-rrc.m_TMSI": "12345678"}),
    ("nr_rrc_setup_request.asn", "uper", "nr_rrc", "UL-CCCH-Message", "1aaf0cccf0e9",
     ("dlt", "nr-rrc.ul.ccch"),
     {"nr-rrc.randomValue": "aaf0cccf0e", "nr-rrc.establishmentCause": "4",
      "nr-rrc.spare": "80"}),
]


def run(args, stdin=None):
    r = subprocess.run(args, input=stdin, capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr


def tshark_fields(work, hexstr, how, fields):
    dump = os.path.join(work, "msg.txt")
    pcap = os.path.join(work, "msg.pcap")
    octets = bytes.fromhex(hexstr)
    with open(dump, "w") as f:
        for i in range(0, len(octets), 16):
            f.write("%06x %s\n" % (i, " ".join("%02x" % b for b in octets[i:i + 16])))
    args = ["tshark", "-r", pcap, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a",
            "-E", "aggregator=,"]
    if how[0] == "sctp":
        conv = ["text2pcap", "-q", "-S", "36412,36412,%d" % how[1], dump, pcap]
    else:
        conv = ["text2pcap", "-q", "-l", "147", dump, pcap]
        args += ["-o", 'uat:user_dlts:"User 0 (DLT=147)","%s","0","","0",""' % how[1]]
    subprocess.run(conv, check=True, capture_output=True)
    for name in fields:
        args += ["-e", name]
    rc, out, err = run(args)
    if rc:
        raise RuntimeError(err)
    return dict(zip(fields, out.strip().split("|")))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    tool, data = sys.argv[1:3]
    failed = 0
    have_tshark = shutil.which("tshark") and shutil.which("text2pcap")
    with tempfile.TemporaryDirectory() as work:
        for name, enc, set_name, typ, want, how, fields in CASES:
            path = os.path.join(data, name)
            rc, out, err = run([tool, "encode", enc, set_name, typ, "@" + path])
            got = out.strip()
            if rc or got != want:
                print("%s: encoded %r (%s), want %s" % (name, got, err.strip(), want))
                failed += 1
                continue
            # value notation and JSON read back to the same octets
            rc, text, err = run([tool, "decode", enc, set_name, typ, want])
            rc2, again, err2 = run([tool, "encode", enc, set_name, typ, "-"], stdin=text)
            if rc or rc2 or again.strip() != want:
                print("%s: text round trip: %s%s%s" % (name, err, err2, again))
                failed += 1
            rc, jtext, err = run([tool, "decode", enc, set_name, typ, want, "--json"])
            try:
                json.loads(jtext)
            except ValueError as e:
                print("%s: JSON form not valid: %s" % (name, e))
                failed += 1
            rc2, again, err2 = run([tool, "encode", enc, set_name, typ, "-", "--json"],
                                   stdin=jtext)
            if rc or rc2 or again.strip() != want:
                print("%s: JSON round trip: %s%s%s" % (name, err, err2, again))
                failed += 1
            if have_tshark:
                seen = tshark_fields(work, want, how, list(fields))
                for k, v in fields.items():
                    if seen.get(k) != v:
                        print("%s: tshark %s = %r, want %r" % (name, k, seen.get(k), v))
                        failed += 1
            print("%s: %s" % (name, "checked" + (" with tshark" if have_tshark else "")))

        # errors
        checks = [
            (["decode", "aper", "s1ap", "S1AP-PDU", "0011002c00"], 1, "decoding error at bit"),
            (["decode", "aper", "s1ap", "NoSuchType", "00"], 2, "no type NoSuchType in s1ap"),
            (["decode", "aper", "rrc", "S1AP-PDU", "00"], 2, "unknown set rrc"),
            (["decode", "aper", "s1ap", "S1AP-PDU", "0g"], 1, "invalid hex string"),
            (["encode", "uper", "lte_rrc", "UL-CCCH-Message", "{ message c1: x: NULL } }"], 1,
             "line 1: choice 'x' not found"),
            (["encode", "aper", "s1ap", "ProcedureCode", "3 4"], 1, "line 1: expecting 'EOF'"),
            (["encode", "aper", "s1ap", "ProcedureCode", "256"], 1,
             "ASN.1 error : integer range is 0 .. 255"),
            (["encode", "aper", "s1ap"], 2, "usage:"),
        ]
        for args, code, text in checks:
            rc, out, err = run([tool] + args)
            if rc != code or text not in err:
                print("%s: exit %d %r, want %d %r" % (" ".join(args), rc, err, code, text))
                failed += 1
    if failed:
        print("%d failures" % failed)
        return 1
    if not have_tshark:
        print("tshark not found: the dissection checks were skipped")
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
