#!/usr/bin/env python3
"""Decodes NB-IoT RRC PDUs with Erlang's asn1 (unaligned PER).

  nb_rrc_erlang.py SHARED_ASN1 WORK < LINES

Each input line is "TYPE HEX": TYPE one of UL-CCCH-Message-NB,
DL-CCCH-Message-NB, UL-DCCH-Message-NB, DL-DCCH-Message-NB. The 3GPP
NB-IoT module, cut down to these four messages, and the part of the E-UTRA
module that it imports are compiled together with erlc into WORK once.
Prints one line per input: "ok " and the decoded value as an Erlang term
(maps for SEQUENCEs, {Alt, V} for CHOICEs), or "error ...". A value that
does not re-encode to the same octets is an error too.
Exit 77 (skipped) when the modules or erlc are missing, 1 on any error.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "asn1gen"))
from erlang_check import cut_module  # noqa: E402

SKIP = 77
TYPES = ["UL-CCCH-Message-NB", "DL-CCCH-Message-NB", "UL-DCCH-Message-NB", "DL-DCCH-Message-NB"]
NB_FILE = "NBIOT-RRC-Definitions.asn"
EUTRA_FILE = "EUTRA-RRC-Definitions.asn"
MOD = "NBRRC"


def imported_names(text):
    m = re.search(r"\bIMPORTS\b(.*?)\bFROM\s+EUTRA-RRC-Definitions", text, re.S)
    if not m:
        return []
    body = re.sub(r"--[^\n]*", "", m.group(1))
    return [n for n in re.split(r"[\s,]+", body) if n]


def compile_modules(folder, work):
    out = os.path.join(work, MOD)
    if os.path.exists(os.path.join(out, MOD + ".beam")):
        return out, None
    os.makedirs(work, exist_ok=True)
    tmp = tempfile.mkdtemp(dir=work)
    with open(os.path.join(folder, NB_FILE), encoding="utf-8", errors="replace") as f:
        nb = cut_module(f.read(), NB_FILE, TYPES)
    with open(os.path.join(folder, EUTRA_FILE), encoding="utf-8", errors="replace") as f:
        eutra_text = f.read()
    if nb is None:
        return None, "NB-IoT messages not found"
    eutra = cut_module(eutra_text, EUTRA_FILE, imported_names(nb))
    if eutra is None:
        return None, "imported E-UTRA types not found"
    with open(os.path.join(tmp, NB_FILE), "w") as f:
        f.write(nb)
    with open(os.path.join(tmp, EUTRA_FILE), "w") as f:
        f.write(eutra)
    with open(os.path.join(tmp, MOD + ".set.asn"), "w") as f:
        f.write(EUTRA_FILE + "\n" + NB_FILE + "\n")
    for args in (["erlc", "-buper", "+maps", "+noobj", MOD + ".set.asn"],
                 ["erlc", "+no_debug_info", MOD + ".erl"]):
        r = subprocess.run(args, cwd=tmp, capture_output=True, text=True)
        if r.returncode:
            return None, r.stdout + r.stderr
    try:
        os.rename(tmp, out)
    except OSError:
        shutil.rmtree(tmp)  # another process was first
    return out, None


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    shared, work = sys.argv[1:3]
    folder = os.path.join(shared, "RRC-36331")
    if not all(os.path.exists(os.path.join(folder, f)) for f in (NB_FILE, EUTRA_FILE)):
        print("3GPP modules not found: skipped")
        return SKIP
    if not shutil.which("erlc") or not shutil.which("erl"):
        print("erlc not found: skipped")
        return SKIP
    out, err = compile_modules(folder, work)
    if out is None:
        print(err)
        return 1
    prog = []
    for i, line in enumerate(x.strip() for x in sys.stdin.read().split("\n")):
        if not line:
            continue
        parts = line.split()
        if len(parts) != 2 or parts[0] not in TYPES or not re.fullmatch(r"[0-9A-Fa-f]+", parts[1]) \
                or len(parts[1]) % 2:
            print("error bad input line %d" % (i + 1))
            return 1
        typ, h = parts
        prog.append("""try '%s':decode('%s', binary:decode_hex(<<"%s">>)) of
  {ok, V_%d} ->
    case '%s':encode('%s', V_%d) of
      {ok, B_%d} ->
        case binary:encode_hex(B_%d) =:= string:uppercase(<<"%s">>) of
          true -> io:format("ok ~w~n", [V_%d]);
          false -> io:format("error re-encoded ~s~n", [binary:encode_hex(B_%d)])
        end;
      RE_%d -> io:format("error ~w~n", [RE_%d])
    end;
  E_%d -> io:format("error ~w~n", [E_%d])
catch C_%d:X_%d -> io:format("error ~w~n", [{C_%d, X_%d}]) end,"""
                    % (MOD, typ, h, i, MOD, typ, i, i, i, h, i, i, i, i, i, i, i, i, i, i))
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
