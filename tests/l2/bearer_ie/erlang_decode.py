#!/usr/bin/env python3
"""Decodes PER encodings with Erlang's asn1 and prints the values.

  erlang_decode.py SHARED_ASN1 WORK FOLDER FILE SET uper|per TYPE[,TYPE...]

Reads lines "TYPE HEX" from standard input. The module FILE of FOLDER is
cut down to what the TYPEs need, compiled with erlc (maps for SEQUENCEs)
into WORK once, and each encoding is decoded and encoded again by Erlang.
Prints one line per input: "TYPE ok VALUE" (VALUE in Erlang's ~w form) when
the encoding comes back the same octets, else "TYPE bad WHAT". Exit 77
(skipped) when the modules or erlc are missing, 1 when any line is bad.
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

ERL = r"""
{ok, Bin} = file:read_file("%(values)s"),
Lines = binary:split(Bin, <<"\n">>, [global, trim_all]),
Dec = fun(M, Type, B) ->
    try M:decode(Type, B) of
        {ok, V} -> {ok, V};
        {ok, V, _} -> {ok, V};
        Err -> Err
    catch C:E -> {error, {C, E}}
    end
end,
Do = fun(Line, Bad) ->
    [T, Hex] = binary:split(Line, <<" ">>),
    Type = binary_to_atom(T),
    B = binary:decode_hex(Hex),
    Again = case Dec('%(rec)s', Type, B) of
                {ok, R} -> '%(rec)s':encode(Type, R);
                Err -> Err
            end,
    case {Dec('%(mod)s', Type, B), Again} of
        {{ok, V}, {ok, B2}} when B2 =:= B -> io:format("~s ok ~w~n", [T, V]), Bad;
        {_, {ok, B2}} -> io:format("~s bad ~s re-encoded ~s~n", [T, Hex, binary:encode_hex(B2)]), Bad + 1;
        {D, Other} -> io:format("~s bad ~w ~w~n", [T, D, Other]), Bad + 1
    end
end,
Failed = lists:foldl(Do, 0, Lines),
halt(case Failed of 0 -> 0; _ -> 1 end).
"""


def main():
    if len(sys.argv) != 8:
        print(__doc__)
        return 2
    shared, work, folder, fname, set_name, enc, types = sys.argv[1:8]
    tops = types.split(",")
    src = os.path.join(shared, folder, fname)
    if not os.path.exists(src):
        print("3GPP modules not found: skipped")
        return SKIP
    if not shutil.which("erlc") or not shutil.which("erl"):
        print("erlc not found: skipped")
        return SKIP
    mod = set_name.upper().replace("_", "-")
    rec = mod + "-REC"
    out = os.path.join(work, "%s_%s_%s" % (mod, enc, "_".join(sorted(tops))))
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(out, rec + ".beam")):
        # compiled in a folder of its own, then moved in place: several test
        # processes may ask at once
        final, out = out, tempfile.mkdtemp(dir=work)
        with open(src, encoding="utf-8", errors="replace") as m:
            text = cut_module(m.read(), fname, tops)
        if text is None:
            print("%s: not all of %s found" % (fname, types))
            return 1
        # the module takes the set's name, so that one folder holds one set
        head = re.search(r"^([A-Za-z][-\w]*)(\s+DEFINITIONS\b)", text, re.M)
        # twice: with maps for SEQUENCEs, whose members print by name, and
        # with records, which Erlang also encodes again faithfully (its map
        # encoder wants extension groups that its decoder flattens)
        for name, opts in ((mod, ["+maps"]), (rec, [])):
            with open(os.path.join(out, name + ".asn"), "w") as m:
                m.write(text[:head.start()] + name + text[head.start(2):])
            for args in (["erlc", "-b" + enc] + opts + ["+noobj", name + ".asn"],
                         ["erlc", "+no_debug_info", name + ".erl"]):
                r = subprocess.run(args, cwd=out, capture_output=True, text=True)
                if r.returncode:
                    print(r.stdout + r.stderr)
                    return 1
        try:
            os.rename(out, final)
        except OSError:
            shutil.rmtree(out)  # another process was first
        out = final
    values = os.path.join(out, "values-%d.txt" % os.getpid())
    with open(values, "w") as f:
        f.write(sys.stdin.read())
    r = subprocess.run(["erl", "-noshell", "-pa", out, "-eval", ERL % {"values": values, "mod": mod, "rec": rec}],
                       capture_output=True, text=True)
    os.unlink(values)
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr[-5000:])
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
