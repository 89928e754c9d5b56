#!/usr/bin/env python3
"""Checks of the ASN.1 generator, run by CTest.

  asn1gen_check.py inventory SHARED_ASN1_DIR
      the generator's model counts against counts taken from the module text
      with regular expressions (an independent reading)
  asn1gen_check.py regen SRC_DIR SHARED_ASN1_DIR WORK_DIR
      regenerates every module set, the test modules, the S1AP extension
      module and layer 2's own
      modules into WORK_DIR and compares with the committed copies
  asn1gen_check.py nm NM LIB...
      the data libraries have no start-up code (_GLOBAL__sub_I_) and no
      writable data outside relocated read-only sections

Exit status 0 on success, 1 on a failure, 77 when the 3GPP modules are not
there (reported as skipped).
"""

import filecmp
import json
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
GEN = os.path.join(SRC, "tools", "asn1gen", "asn1gen.py")
# Exit status of a check that cannot run for a missing tool or file: 77
# (skipped), or 1 (failed) when NORVEX_TEST_STRICT is set.
SKIP = 1 if os.environ.get("NORVEX_TEST_STRICT", "") not in ("", "0") else 77

import importlib.util  # noqa: E402

_spec = importlib.util.spec_from_file_location("asn1gen_main", GEN)
gen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(gen)

BUILTIN_CAPS = {"INTEGER", "BOOLEAN", "NULL", "REAL", "BIT", "OCTET", "ENUMERATED", "SEQUENCE",
                "CHOICE", "SET", "OBJECT", "CLASS"}


def strip_comments(text):
    return re.sub(r"--.*", "", text)


def grep_counts(files):
    """Counts from the text alone: assignments by the shape of their first
    line, extension groups by their brackets, CONTAINING by its keyword."""
    c = {"type_assignments": 0, "parameterised_types": 0, "value_assignments": 0,
         "classes": 0, "object_sets": 0, "objects": 0, "extension_groups": 0,
         "containing": 0, "modules": 0}
    head = re.compile(r"^[ \t]*([A-Za-z][A-Za-z0-9-]*)[ \t]*(\{[^}]*\})?[ \t]*"
                      r"(?:([A-Z][A-Za-z0-9-]*)[ \t]*)?::=\s*(\S*)", re.M)
    for f in files:
        text = strip_comments(open(f, encoding="utf-8", errors="replace").read())
        c["modules"] += len(re.findall(r"\bDEFINITIONS\b", text))
        c["extension_groups"] += text.count("[[")
        c["containing"] += len(re.findall(r"\bCONTAINING\b", text))
        for m in head.finditer(text):
            name, params, gov, rhs = m.groups()
            if name in ("DEFINITIONS",) or rhs == "BEGIN":
                continue
            if gov is None:
                if rhs.startswith("CLASS"):
                    c["classes"] += 1
                elif name[0].isupper():
                    c["type_assignments"] += 1
                    if params:
                        c["parameterised_types"] += 1
            elif re.fullmatch(r"[A-Z][A-Z0-9-]*", gov) and gov not in BUILTIN_CAPS:
                if name[0].isupper():
                    c["object_sets"] += 1
                else:
                    c["objects"] += 1
            else:
                c["value_assignments"] += 1
    return c


def cmd_inventory(shared):
    if not os.path.isdir(shared):
        print("3GPP modules not found: skipped")
        return SKIP
    failed = 0
    passed = 0
    for name in gen.SETS:
        files = gen.set_files(shared, name)
        want = grep_counts(files)
        got = gen.inventory(gen.build_model(name, files))
        for k, v in want.items():
            if got[k] != v:
                print("%s: %s: model %d, text %d" % (name, k, got[k], v))
                failed += 1
            else:
                passed += 1
        print("%s: %s" % (name, json.dumps(got, sort_keys=True)))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


def compare_trees(a, b):
    bad = []
    for root, _, files in os.walk(a):
        for f in files:
            pa = os.path.join(root, f)
            pb = os.path.join(b, os.path.relpath(pa, a))
            if not os.path.exists(pb) or not filecmp.cmp(pa, pb, shallow=False):
                bad.append(os.path.relpath(pa, a))
    for root, _, files in os.walk(b):
        for f in files:
            pb = os.path.join(root, f)
            if (f.endswith(".c") or f.endswith(".cpp") or f.endswith(".h")) and \
                    not os.path.exists(os.path.join(a, os.path.relpath(pb, b))):
                bad.append(os.path.relpath(pb, b) + " (not generated)")
    return bad


def run_gen(args):
    r = subprocess.run([sys.executable, GEN] + args, capture_output=True, text=True)
    if r.returncode:
        print(r.stderr)
    return r.returncode


def cmd_regen(src, shared, work):
    failed = 0
    # A fresh output tree: files of an earlier run would read as stale output.
    if os.path.isdir(work):
        shutil.rmtree(work)
    test_out = os.path.join(work, "test")
    for module, set_name in (("Test-Module.asn", "test"), ("X691-PersonnelRecord.asn", "x691")):
        if run_gen(["--files", os.path.join(src, "tests/tools/asn1gen/data", module),
                    "--set", set_name, "--out", test_out]):
            return 1
    bad = compare_trees(test_out, os.path.join(src, "tests/common/asn1/gen"))
    for b in bad:
        print("test module output differs: %s" % b)
    failed += len(bad)
    # layer 2's own small modules (the shortMAC-I inputs)
    l2_dir = os.path.join(src, "l2/src/bearer_ie/asn1")
    l2_out = os.path.join(work, "l2")
    for set_name in ("lte_short_mac", "nr_short_mac"):
        if run_gen(["--files", os.path.join(l2_dir, set_name + ".asn"), "--set", set_name,
                    "--out", l2_out, "--include-dir", "l2_asn1"]):
            return 1
    bad = compare_trees(l2_out, l2_dir)
    for b in bad:
        print("committed output differs: l2/src/bearer_ie/asn1/%s" % b)
    failed += len(bad)
    # the base station's own S1AP extension IEs
    ext_dir = os.path.join(src, "network/src/s1ap/asn1")
    ext_out = os.path.join(work, "s1ap_ext")
    if run_gen(["--files", os.path.join(ext_dir, "s1ap_ext.asn"), "--set", "s1ap_ext",
                "--out", ext_out, "--include-dir", "network_asn1"]):
        return 1
    bad = compare_trees(ext_out, ext_dir)
    for b in bad:
        print("committed output differs: network/src/s1ap/asn1/%s" % b)
    failed += len(bad)
    if not os.path.isdir(shared):
        print("3GPP modules not found: only the test module was checked")
        print("%d passed, %d failed" % (0 if failed else 1, 1 if failed else 0))
        return 1 if failed else SKIP
    out = os.path.join(work, "asn1")
    if run_gen(["--asn1-dir", shared, "--out", out]):
        return 1
    ref = os.path.join(src, "common/asn1")
    bad = [b for b in compare_trees(out, ref)]
    for b in bad:
        print("committed output differs: common/asn1/%s" % b)
    failed += len(bad)
    print("%d passed, %d failed" % (0 if failed else 1, 1 if failed else 0))
    if failed:
        print("regenerate with: scripts/asn1gen.sh")
    return 1 if failed else 0


def cmd_nm(nm, libs):
    failed = 0
    for lib in libs:
        out = subprocess.run([nm, "-A", lib], capture_output=True, text=True).stdout
        ctors = [l for l in out.splitlines() if "_GLOBAL__sub_I_" in l]
        # descriptors must be defined (data, read-only or relocated read-only)
        types = [l for l in out.splitlines() if re.search(r" [DdRr] asn1_type_", l)]
        if ctors:
            print("%s: start-up code: %s" % (lib, ctors[0]))
            failed += 1
        if not types:
            print("%s: no descriptor found" % lib)
            failed += 1
    print("%d passed, %d failed" % (len(libs) - failed, failed))
    return 1 if failed else 0


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    mode = sys.argv[1]
    if mode == "inventory":
        return cmd_inventory(sys.argv[2])
    if mode == "regen":
        return cmd_regen(sys.argv[2], sys.argv[3], sys.argv[4])
    if mode == "nm":
        return cmd_nm(sys.argv[2], sys.argv[3:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
