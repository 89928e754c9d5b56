#!/usr/bin/env python3
"""Decodes UPER encodings of an NR RRC type with Erlang's asn1 and encodes
the decoded values again.

  nr_rrc_erl_roundtrip.py SHARED_ASN1 WORK TYPE < HEX_LINES

The module RRC-38331/NR-RRC-Definitions.asn of SHARED_ASN1 is cut down to
what TYPE needs and compiled with erlc into WORK once. Prints one line per
input: "ok " and the new encoding in hexadecimal, then "= " and the decoded
value as an Erlang term (maps for SEQUENCEs, {Alt, V} for CHOICEs), or
"error ...". Erlang's encoder leaves out extension addition groups of a
value decoded into maps: a value with such groups comes back shorter. Exit 77
(skipped) when the module or erlc is missing, 1 on any error.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "asn1gen"))
from erlang_check import cut_module  # noqa: E402

SKIP = 77


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    shared, work, typ = sys.argv[1:4]
    fname = "NR-RRC-Definitions.asn"
    src = os.path.join(shared, "RRC-38331", fname)
    if not os.path.exists(src):
        print("3GPP modules not found: skipped")
        return SKIP
    if not shutil.which("erlc") or not shutil.which("erl"):
        print("erlc not found: skipped")
        return SKIP
    mod = "RT-NR-RRC"
    out = os.path.join(work, "%s_%d" % (mod, zlib.crc32(typ.encode()) % 100000))
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(out, mod + ".beam")):
        final, out = out, tempfile.mkdtemp(dir=work)
        with open(src, encoding="utf-8", errors="replace") as m:
            text = cut_module(m.read(), fname, [typ])
        if text is None:
            print("%s: %s not found" % (fname, typ))
            return 1
        head = re.search(r"^([A-Za-z][-\w]*)(\s+DEFINITIONS\b)", text, re.M)
        with open(os.path.join(out, mod + ".asn"), "w") as m:
            m.write(text[:head.start()] + mod + text[head.start(2):])
        for args in (["erlc", "-buper", "+maps", "+noobj", mod + ".asn"],
                     ["erlc", "+no_debug_info", mod + ".erl"]):
            r = subprocess.run(args, cwd=out, capture_output=True, text=True)
            if r.returncode:
                print(r.stdout + r.stderr)
                return 1
        try:
            os.rename(out, final)
        except OSError:
            shutil.rmtree(out)  # another process was first
        out = final
    lines = [x.strip() for x in sys.stdin.read().split("\n") if x.strip()]
    prog = []
    for i, h in enumerate(lines):
        if not re.fullmatch(r"[0-9A-Fa-f]*", h) or len(h) % 2:
            print("error bad hex on line %d" % (i + 1))
            return 1
        prog.append("""try '%s':decode('%s', binary:decode_hex(<<"%s">>)) of
  {ok, V_%d} ->
    {ok, B_%d} = '%s':encode('%s', V_%d),
    io:format("ok ~s~n= ~w~n", [binary:encode_hex(B_%d), V_%d]);
  E_%d -> io:format("error ~w~n", [E_%d])
catch C_%d:X_%d -> io:format("error ~w~n", [{C_%d, X_%d}]) end,"""
                    % (mod, typ, h, i, i, mod, typ, i, i, i, i, i, i, i, i, i))
    prog.append("halt(0).")
    r = subprocess.run(["erl", "-noshell", "-pa", out, "-eval", "\n".join(prog)],
                       capture_output=True, text=True)
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr[-5000:])
    if r.returncode or "error" in r.stdout:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
