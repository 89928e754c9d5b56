#!/usr/bin/env python3
"""ASN.1 descriptor-table generator.

Reads the 3GPP ASN.1 modules of each module set and writes, under the output
folder (common/asn1/ of the tree):
  include/common/asn1/<set>.h   record types and exported descriptors
  <set>/<set>_NN.c              descriptor tables (C data), in chunks
  <set>/<set>_objsets.c         information object sets
  <set>/<set>_layout.cpp        static_assert on every record's size and offsets

Usage:
  asn1gen.py --asn1-dir ../shared/asn1 --out common/asn1 [SET ...]
  asn1gen.py --asn1-dir DIR --inventory [SET ...]     prints model counts (JSON)
  asn1gen.py --files F.asn ... --set NAME --out DIR   a hand-written module set
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.setrecursionlimit(20000)

from asn1gen import emit, model, parser  # noqa: E402

# Module sets: (folder, files or None for every file of the folder).
SETS = {
    "lte_rrc": ("RRC-36331", ["EUTRA-RRC-Definitions.asn", "EUTRA-InterNodeDefinitions.asn",
                              "NBIOT-RRC-Definitions.asn", "NBIOT-InterNodeDefinitions.asn"]),
    "lpp": ("LPP-37355", ["LPP-PDU-Definitions.asn"]),
    "s1ap": ("S1AP-36413", None),
    "x2ap": ("X2AP-36423", None),
    "m2ap": ("M2AP-36443", None),
    "lppa": ("LPPa-36455", None),
    "nr_rrc": ("RRC-38331", ["NR-RRC-Definitions.asn", "NR-InterNodeDefinitions.asn"]),
    "ngap": ("NGAP-38413", None),
    "xnap": ("XnAP-38423", None),
    "nrppa": ("NRPPa-38455", None),
}


def set_files(asn1_dir, name):
    folder, files = SETS[name]
    d = os.path.join(asn1_dir, folder)
    if files is None:
        files = sorted(f for f in os.listdir(d) if f.endswith(".asn"))
    return [os.path.join(d, f) for f in files]


def build_model(name, files):
    mods, _ = parser.parse_files(files)
    return model.Model(name, mods).build()


def inventory(m):
    """Counts of the model, compared by the tests with counts taken from the
    module text independently."""
    type_assign = sum(1 for mod in m.modules.values() for a in mod.assignments.values()
                      if a.kind == "type")
    return {
        "modules": len(m.modules),
        "type_assignments": type_assign,
        "parameterised_types": sum(1 for mod in m.modules.values()
                                   for a in mod.assignments.values()
                                   if a.kind == "type" and a.params),
        "value_assignments": sum(1 for mod in m.modules.values()
                                 for a in mod.assignments.values() if a.kind == "value"),
        "classes": len(m.classes),
        "object_sets": len(m.objsets),
        "objects": len(m.objects),
        "extension_groups": m.ext_groups,
        "containing": m.containing,
        "table_constraints": len(m.tables),
        "descriptors": len(m.all),
    }


def generate(name, files, out_dir, include_dir="common/asn1"):
    m = build_model(name, files)
    e = emit.Emitter(m)
    e.break_cycles()
    for d in list(m.all):
        e.layout(d)
    e.assign_names()
    header = e.header()
    inc = os.path.join(out_dir, "include", *include_dir.split("/"))
    src = os.path.join(out_dir, name)
    os.makedirs(inc, exist_ok=True)
    os.makedirs(src, exist_ok=True)
    outputs = {os.path.join(inc, name + ".h"): header,
               os.path.join(src, name + "_layout.cpp"):
                       e.layout_checks(include_dir + "/" + name + ".h")}
    for fname, text in e.emit_tables(name).items():
        outputs[os.path.join(src, fname)] = text
    # drop stale chunks of an earlier run
    for f in os.listdir(src):
        p = os.path.join(src, f)
        if p not in outputs and (f.endswith(".c") or f.endswith(".cpp")):
            os.remove(p)
    for p, text in outputs.items():
        old = None
        if os.path.exists(p):
            with open(p) as f:
                old = f.read()
        if old != text:
            with open(p, "w") as f:
                f.write(text)
    return m


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--asn1-dir", help="folder of the 3GPP module folders")
    ap.add_argument("--out", help="output folder (common/asn1)")
    ap.add_argument("--inventory", action="store_true", help="print model counts as JSON")
    ap.add_argument("--files", nargs="*", help="module files of a single set")
    ap.add_argument("--set", help="set name for --files")
    ap.add_argument("--include-dir", default="common/asn1",
                    help="where the header goes under <out>/include, and how the generated "
                         "code includes it (a module's private sets take their own)")
    ap.add_argument("sets", nargs="*", help="module sets (default: all)")
    args = ap.parse_args()
    try:
        if args.files:
            jobs = [(args.set or "test", args.files)]
        else:
            if not args.asn1_dir:
                ap.error("--asn1-dir is required")
            names = args.sets or list(SETS)
            for n in names:
                if n not in SETS:
                    ap.error("unknown set %s" % n)
            jobs = [(n, set_files(args.asn1_dir, n)) for n in names]
        report = {}
        for name, files in jobs:
            if args.inventory:
                report[name] = inventory(build_model(name, files))
            else:
                if not args.out:
                    ap.error("--out is required")
                generate(name, files, args.out, args.include_dir)
        if args.inventory:
            json.dump(report, sys.stdout, indent=1, sort_keys=True)
            sys.stdout.write("\n")
    except parser.Asn1Error as e:
        sys.stderr.write("asn1gen: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
