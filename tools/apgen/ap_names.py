#!/usr/bin/env python3
"""Name tables of the application protocols (S1AP, NGAP, X2AP, XnAP, M2AP,
LPPa, NRPPa), generated from their 3GPP ASN.1 modules:

  - the procedure-code and protocol-IE-id constants of each Constants module
    as {name, value} tables;
  - the message titles by PDU kind and procedure code, built from the
    elementary-procedure definitions of each PDU-Descriptions module (the
    message type names in sentence case, acronyms kept);
  - the event-counter names of the S1AP and NGAP messages.

Usage: ap_names.py ASN1_DIR OUT.cpp   (network/src/ap/gen/ap_names.cpp)
       ap_names.py --check ASN1_DIR COMMITTED.cpp   (exit 1 when they differ)
"""

import os
import re
import sys

PROTOS = [
    # name, folder, file prefix, ids of our own (S1AP extension IEs)
    ("s1ap", "S1AP-36413", "S1AP", [("id-UEInformationExtension", 1000),
                                    ("id-UERedirectExtension", 1001)]),
    ("ngap", "NGAP-38413", "NGAP", []),
    ("x2ap", "X2AP-36423", "X2AP", []),
    ("xnap", "XnAP-38423", "XnAP", []),
    ("m2ap", "M2AP-36443", "M2AP", []),
    ("lppa", "LPPa-36455", "LPPA", []),
    ("nrppa", "NRPPa-38455", "NRPPA", []),
]

KINDS = ["INITIATING MESSAGE", "SUCCESSFUL OUTCOME", "UNSUCCESSFUL OUTCOME"]
UNKNOWN = ["Unknown initiating message", "Unknown successful outcome",
           "Unknown unsuccessful outcome"]

# Words written as the standards write them, whatever their place.
SPECIAL = {"ENB": "eNB", "SENB": "SeNB", "SGNB": "SgNB", "GNB": "gNB", "CDMA2000": "CDMA2000",
           "MBMS": "MBMS", "XNU": "Xn-U", "NGRAN": "NG-RAN", "X2AP": "X2AP"}

# Acronym runs the word splitter cannot tell apart.
PRESPLIT = [("ENBCP", "ENB CP"), ("MMECP", "MME CP"), ("AMFCP", "AMF CP"), ("RANCP", "RAN CP"),
            ("ENDCX2", "ENDC X2"), ("UETNLA", "UE TNLA"), ("F1C", "F1-C "), ("Scg", "SCG"),
            ("SeNB", "SeNB "), ("SgNB", "SgNB "), ("SNode", "S-Node ")]

# Titles that keep the spelling their standard uses.
OVERRIDES = {
    "s1ap": {"WriteReplaceWarningRequest": "Write replace warning request",
             "WriteReplaceWarningResponse": "Write replace warning response",
             "NASNonDeliveryIndication": "NAS non delivery indication",
             "DownlinkS1cdma2000tunnelling": "Downlink S1 CDMA2000 tunnelling",
             "UplinkS1cdma2000tunnelling": "Uplink S1 CDMA2000 tunnelling"},
    "ngap": {"WriteReplaceWarningRequest": "Write-replace warning request",
             "WriteReplaceWarningResponse": "Write-replace warning response"},
    "x2ap": {"RACHIndication": "Rach Indication",
             "EUTRANRCellResourceCoordinationRequest": "EUTRA NR cell resource coordination request",
             "EUTRANRCellResourceCoordinationResponse":
                 "EUTRA NR cell resource coordination response"},
    "xnap": {"RACHIndication": "Rach indication",
             "E-UTRA-NR-CellResourceCoordinationRequest":
                 "E-UTRA - NR cell resource coordination request",
             "E-UTRA-NR-CellResourceCoordinationResponse":
                 "E-UTRA - NR cell resource coordination response"},
}


def strip_comments(text):
    return re.sub(r"--.*?(--|$)", "", text, flags=re.M)


def read_module(folder, suffix):
    for f in os.listdir(folder):
        if f.upper().endswith(suffix.upper()):
            with open(os.path.join(folder, f), encoding="utf-8", errors="replace") as fh:
                return strip_comments(fh.read())
    raise SystemExit("no %s in %s" % (suffix, folder))


def constants(text, typ):
    out = []
    for m in re.finditer(r"^\s*(id-[A-Za-z0-9-]+)\s+" + typ + r"\s*::=\s*(\d+)", text, re.M):
        out.append((m.group(1), int(m.group(2))))
    return out


def words(name):
    """Splits a type name into words: hyphenated runs stay one word, an
    upper-case run before a capitalised word is an acronym."""
    for a, b in PRESPLIT:
        name = name.replace(a, b)
    parts = re.findall(r"LPPa|NRPPa|SeNB|SgNB|S-Node|F1-C|[A-Z]+[0-9]*(?=[A-Z][a-z])|[A-Z]?[a-z]+[0-9]*|[A-Z]+[0-9]*|[0-9]+|-",
                       name)
    out = []
    join = False
    for p in parts:
        if p == "-":
            join = True
            out[-1] += "-"
            continue
        if join:
            out[-1] += p
            join = False
        else:
            out.append(p)
    return out


def title(proto, name):
    if name in OVERRIDES.get(proto, {}):
        return OVERRIDES[proto][name]
    ws = words(name)
    res = []
    for i, w in enumerate(ws):
        up = w.upper()
        if up in SPECIAL:
            res.append(SPECIAL[up])
        elif proto in ("lppa", "nrppa"):
            # the standard's capitals; "e-CID" and "tRP" as these texts write them
            if w.startswith("E-CID"):
                w = "e-" + w[2:]
            elif w == "TRP":
                w = "tRP"
            res.append(w)
        elif w in ("LPPa", "NRPPa", "SeNB", "SgNB", "S-Node", "F1-C") or w.isupper() or any(c.isdigit() for c in w) or (len(w) > 1 and w[1:].isupper()):
            res.append(w)
        elif i == 0:
            res.append(w[0].upper() + w[1:].lower())
        else:
            res.append(w.lower())
    return " ".join(res)


def event_name(prefix, proto, t):
    n = t
    if proto == "s1ap":
        n = n.replace("E-RAB", "erab")
    n = n.lower().replace(" ", "_").replace("-", "_")
    if proto == "s1ap":
        n = re.sub(r"(^|_)acknowledge($|_)", r"\1ack\2", n)
        if n.startswith("s1_setup_"):
            return "s1_" + n[3:]
        return "s1_" + n
    if n.startswith("ng_setup_") or n.startswith("ng_reset"):
        return n
    return "ng_" + n


def procedures(text, codes):
    res = []
    for m in re.finditer(r"ELEMENTARY-PROCEDURE\s*::=\s*\{(.*?)\}", text, re.S):
        body = m.group(1)
        code = re.search(r"PROCEDURE CODE\s+(id-[A-Za-z0-9-]+)", body)
        if not code:
            continue
        msgs = []
        for k in KINDS:
            mm = re.search(k + r"\s+([A-Za-z0-9-]+)", body)
            if k == "SUCCESSFUL OUTCOME":
                mm = re.search(r"(?<!UN)SUCCESSFUL OUTCOME\s+([A-Za-z0-9-]+)", body)
            msgs.append(mm.group(1) if mm else None)
        res.append((codes[code.group(1)], msgs))
    return res


def c_str(s):
    return "nullptr" if s is None else '"%s"' % s


def main():
    check = len(sys.argv) == 4 and sys.argv[1] == "--check"
    if check:
        sys.argv.pop(1)
    asn1_dir, out_path = sys.argv[1], sys.argv[2]
    lines = ["// Generated by tools/apgen/ap_names.py from the 3GPP ASN.1 modules: do not edit.",
             '#include "network/ap.h"', ""]
    for proto, folder, prefix, own in PROTOS:
        d = os.path.join(asn1_dir, folder)
        consts = read_module(d, "-Constants.asn")
        descr = read_module(d, "-PDU-Descriptions.asn")
        procs = constants(consts, "ProcedureCode")
        ies = constants(consts, "ProtocolIE-ID")
        seen = set()
        ies = [x for x in ies if not (x[1] in seen or seen.add(x[1]))] + own
        code_of = dict(procs)
        eps = procedures(descr, code_of)
        tables = [dict(), dict(), dict()]
        for code, msgs in eps:
            for k in range(3):
                if msgs[k]:
                    tables[k][code] = title(proto, msgs[k])
        for k, kind in enumerate(["init", "succ", "unsucc"]):
            tab = tables[k]
            first = min(tab) if proto in ("lppa", "nrppa") and k > 0 else 0
            last = max(tab)
            lines.append("static const char *const %s_%s_names[%d] = {" %
                         (proto, kind, last - first + 1))
            for c in range(first, last + 1):
                lines.append("    %s, // %d" % (c_str(tab.get(c, UNKNOWN[k])), c))
            lines.append("};")
            if proto in ("s1ap", "ngap"):
                lines.append("static const char *const %s_%s_events[%d] = {" %
                             (proto, kind, last - first + 1))
                for c in range(first, last + 1):
                    t = tab.get(c)
                    lines.append("    %s, // %d" % (
                        c_str(event_name(proto[:2], proto, t) if t else None), c))
                lines.append("};")
        lines.append("const ApMsgNames ap_msg_names_%s = {" % proto)
        for field, fmt in (("names", "%s_%s_names"), ("events", "%s_%s_events")):
            if field == "events" and proto not in ("s1ap", "ngap"):
                lines.append("    .events = {nullptr, nullptr, nullptr},")
                continue
            lines.append("    .%s = {%s}," % (field, ", ".join(
                fmt % (proto, k) for k in ["init", "succ", "unsucc"])))
        firsts, lasts = [], []
        for k in range(3):
            tab = tables[k]
            firsts.append(min(tab) if proto in ("lppa", "nrppa") and k > 0 else 0)
            lasts.append(max(tab))
        lines.append("    .first = {%s}," % ", ".join(map(str, firsts)))
        lines.append("    .last = {%s}," % ", ".join(map(str, lasts)))
        lines.append("};")
        for tname, rows in (("proc", procs), ("ie", ies)):
            lines.append("const ApNamedValue ap_%s_names_%s[%d] = {" % (tname, proto, len(rows) + 1))
            for n, v in rows:
                lines.append('    {"%s", %d},' % (n, v))
            lines.append("    {nullptr, 0},")
            lines.append("};")
        lines.append("")
    text = "\n".join(lines)
    if check:
        with open(out_path) as f:
            same = f.read() == text
        print("up to date" if same else "%s differs from the generated tables" % out_path)
        return 0 if same else 1
    old = None
    if os.path.exists(out_path):
        with open(out_path) as f:
            old = f.read()
    if old != text:
        with open(out_path, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
