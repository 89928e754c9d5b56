#!/usr/bin/env python3
"""Cross-check of our PER encodings with Erlang's asn1 compiler.

  erlang_check.py DUMP SHARED_ASN1 WORK SET FOLDER TYPE per|uper COUNT SEED [FILE...]

Compiles the module set FOLDER (all its files, or the FILEs given) with
erlc into WORK, encodes COUNT random values of TYPE with our encoder
(the DUMP tool), and has Erlang decode and re-encode each one: the octets
must come back the same. Exit 77 (skipped) when the 3GPP modules or erlc
are missing.
"""

import os
import shutil
import subprocess
import sys

SKIP = 77

ERL_CHECK = r"""
{ok, Bin} = file:read_file("%(values)s"),
Lines = binary:split(Bin, <<"\n">>, [global, trim_all]),
Check = fun(Hex, {P, F}) ->
    B = binary:decode_hex(Hex),
    R = try '%(mod)s':decode('%(type)s', B) of
            {ok, V} -> '%(mod)s':encode('%(type)s', V);
            {ok, V, _} -> '%(mod)s':encode('%(type)s', V);
            Err -> Err
        catch C:E -> {error, {C, E}}
        end,
    case R of
        {ok, B2} when B2 =:= B -> {P + 1, F};
        {ok, B2} -> io:format("differs: ~s -> ~s~n", [Hex, binary:encode_hex(B2)]), {P, F + 1};
        Other -> io:format("error: ~s: ~p~n", [Hex, Other]), {P, F + 1}
    end
end,
{Passed, Failed} = lists:foldl(Check, {0, 0}, Lines),
io:format("~p passed, ~p failed~n", [Passed, Failed]),
halt(case Failed of 0 -> 0; _ -> 1 end).
"""


def main():
    if len(sys.argv) < 10:
        print(__doc__)
        return 2
    dump, shared, work, set_name, folder, typ, enc, count, seed = sys.argv[1:10]
    files = sys.argv[10:]
    src = os.path.join(shared, folder)
    if not os.path.isdir(src):
        print("3GPP modules not found: skipped")
        return SKIP
    if not shutil.which("erlc") or not shutil.which("erl"):
        print("erlc not found: skipped")
        return SKIP
    if not files:
        files = sorted(f for f in os.listdir(src) if f.endswith(".asn"))
    mod = set_name.upper()
    out = os.path.join(work, "%s_%s" % (mod, enc))
    os.makedirs(out, exist_ok=True)
    beam = os.path.join(out, mod + ".beam")
    if not os.path.exists(beam):
        with open(os.path.join(out, mod + ".set.asn"), "w") as f:
            for name in files:
                f.write(name + "\n")
                dst = os.path.join(out, name)
                if not os.path.exists(dst):
                    shutil.copy(os.path.join(src, name), dst)
        r = subprocess.run(["erlc", "-b" + enc, "+noobj", mod + ".set.asn"], cwd=out,
                           capture_output=True, text=True)
        if r.returncode:
            print(r.stdout + r.stderr)
            return 1
        r = subprocess.run(["erlc", "+no_debug_info", mod + ".erl"], cwd=out,
                           capture_output=True, text=True)
        if r.returncode:
            print(r.stdout + r.stderr)
            return 1
    r = subprocess.run([dump, set_name, typ, "aper" if enc == "per" else "uper", count, seed],
                       capture_output=True, text=True)
    if r.returncode:
        print(r.stderr)
        return 1
    values = os.path.join(out, "values-%s.txt" % seed)
    with open(values, "w") as f:
        f.write(r.stdout)
    code = ERL_CHECK % {"values": values, "mod": mod, "type": typ}
    r = subprocess.run(["erl", "-noshell", "-pa", out, "-eval", code], capture_output=True,
                       text=True)
    sys.stdout.write(r.stdout[-20000:])
    sys.stderr.write(r.stderr[-5000:])
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
