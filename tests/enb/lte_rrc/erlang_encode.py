#!/usr/bin/env python3
"""Encodes ASN.1 values written as Erlang terms with Erlang's asn1 (UPER).

  erlang_encode.py SHARED_ASN1 WORK FOLDER FILE TYPE[,TYPE...] < VALUES

VALUES holds blocks separated by lines "---": the first line of a block is
the type's name, the rest an Erlang expression of its value (maps for
SEQUENCEs, atoms for ENUMERATED, {Alt, V} for CHOICE, binaries for OCTET
STRING, bitstrings for BIT STRING). Inside an expression Enc('Type', V)
gives V's encoding as a binary (for containers). The module FILE of FOLDER
is cut down to what the TYPEs need and compiled with erlc into WORK once.
Prints one line per block: the encoding in hexadecimal, or "error ...".
Exit 77 (skipped) when the module or erlc is missing, 1 on any error.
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
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    shared, work, folder, fname, types = sys.argv[1:6]
    tops = types.split(",")
    src = os.path.join(shared, folder, fname)
    if not os.path.exists(src):
        print("3GPP modules not found: skipped")
        return SKIP
    if not shutil.which("erlc") or not shutil.which("erl"):
        print("erlc not found: skipped")
        return SKIP
    mod = "ENC-" + re.sub(r"[^A-Za-z0-9]", "-", fname.split(".")[0]).upper()
    out = os.path.join(work, "%s_%d" % (mod, zlib.crc32(",".join(sorted(tops)).encode()) % 100000))
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(out, mod + ".beam")):
        final, out = out, tempfile.mkdtemp(dir=work)
        with open(src, encoding="utf-8", errors="replace") as m:
            text = cut_module(m.read(), fname, tops)
        if text is None:
            print("%s: not all of %s found" % (fname, types))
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
    blocks = [b.strip() for b in sys.stdin.read().split("\n---\n") if b.strip()]
    prog = ["Enc = fun(T, V) -> {ok, B} = '%s':encode(T, V), B end," % mod]
    for b in blocks:
        typ, expr = b.split("\n", 1)
        prog.append("""try io:format("~s~n", [binary:encode_hex(Enc('%s', %s))])
catch C_%d:E_%d -> io:format("error ~p~n", [{C_%d, E_%d}]) end,"""
                    % (typ.strip(), expr.strip(), len(prog), len(prog), len(prog), len(prog)))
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
