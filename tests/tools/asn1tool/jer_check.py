#!/usr/bin/env python3
"""Cross-check of our JSON form with the JSON encoding rules of Erlang's asn1.

  jer_check.py ASN1TOOL DUMP SHARED_ASN1 WORK SET FOLDER TYPE per|uper COUNT SEED [FILE...]

Compiles the module set FOLDER with erlc (PER and JER) into WORK, encodes
COUNT random values of TYPE in PER with our encoder (the DUMP tool), has
Erlang decode each one and write it in JER, and compares that with the JSON
form that asn1tool prints for the same octets (as JSON values, hexadecimal
digits in either case). Erlang's JER cannot write open types, so only module
sets without them can be checked.

Known difference: Erlang's decoder drops every trailing 0 bit of a BIT
STRING with named bits, even below the lower size bound, where we keep the
string grown to that bound (X.691 16.3); such strings are counted, not
failed. Exit 77 (skipped) when the 3GPP modules
or erlc are missing.
"""

import json
import os
import shutil
import subprocess
import sys

# Exit status of a check that cannot run for a missing tool or file: 77
# (skipped), or 1 (failed) when NORVEX_TEST_STRICT is set.
SKIP = 1 if os.environ.get("NORVEX_TEST_STRICT", "") not in ("", "0") else 77

# The least of the jsx JSON library that the asn1 application's JER code
# calls (jsx is not part of Erlang/OTP).
JSX = r"""
-module(jsx).
-export([encode/1, encode/2]).
encode(T) -> encode(T, []).
encode(T, _Opts) -> iolist_to_binary(e(T)).
e(true) -> <<"true">>;
e(false) -> <<"false">>;
e(null) -> <<"null">>;
e(A) when is_atom(A) -> str(atom_to_binary(A, utf8));
e(I) when is_integer(I) -> integer_to_binary(I);
e(F) when is_float(F) -> float_to_binary(F, [{scientific, 17}]);
e(B) when is_binary(B) -> str(B);
e(M) when is_map(M) -> obj(maps:to_list(M));
e([{}]) -> <<"{}">>;
e([{_, _} | _] = L) -> obj(L);
e(L) when is_list(L) -> [$[, join([e(X) || X <- L]), $]].
obj(L) -> [${, join([[str(key(K)), $:, e(V)] || {K, V} <- L]), $}].
key(K) when is_atom(K) -> atom_to_binary(K, utf8);
key(K) when is_list(K) -> list_to_binary(K);
key(K) -> K.
join([]) -> [];
join([H | T]) -> [H | [[$,, X] || X <- T]].
str(B) -> [$", [esc(C) || <<C>> <= B], $"].
esc($") -> <<"\\\"">>;
esc($\\) -> <<"\\\\">>;
esc(C) when C < 32 -> io_lib:format("\\u~4.16.0b", [C]);
esc(C) -> C.
"""

ERL_DUMP = r"""
{ok, Bin} = file:read_file("%(values)s"),
Lines = binary:split(Bin, <<"\n">>, [global, trim_all]),
Out = [begin
    B = binary:decode_hex(Hex),
    R = try '%(mod)s':decode('%(type)s', B) of
            {ok, V} -> '%(mod)s':jer_encode('%(type)s', V);
            {ok, V, _} -> '%(mod)s':jer_encode('%(type)s', V);
            Err -> Err
        catch C:E -> {error, {C, E}}
        end,
    case R of
        {ok, J} -> [J, "\n"];
        Other -> io_lib:format("error ~0p~n", [Other])
    end
end || Hex <- Lines],
ok = file:write_file("%(out)s", Out),
halt(0).
"""


def norm(x):
    if isinstance(x, dict):
        return {k: norm(v) for k, v in x.items()}
    if isinstance(x, list):
        return [norm(v) for v in x]
    if isinstance(x, str):
        return x.lower()
    return x


def top_bits(value, length):
    """The first length bits of a hex string, as a number (None if too short)."""
    total = 4 * len(value)
    if total < length:
        return None
    return (int(value, 16) if value else 0) >> (total - length)


def trailing_zero_cut(ours, theirs):
    """A bit string {length, value} that only lost trailing 0 bits."""
    if not (isinstance(ours, dict) and isinstance(theirs, dict)):
        return False
    if set(ours) != {"length", "value"} or set(theirs) != {"length", "value"}:
        return False
    n, m = ours["length"], theirs["length"]
    if not (isinstance(n, int) and isinstance(m, int) and m < n):
        return False
    a, b = top_bits(ours["value"], n), top_bits(theirs["value"], m)
    return a is not None and b is not None and a == b << (n - m)


def diff(a, b, path, named):
    """First difference of a (ours) and b (Erlang's), or None."""
    if trailing_zero_cut(a, b):
        named.append(path)
        return None
    # an ENUMERATED item named true or false: Erlang's value is that atom,
    # which the JSON writer cannot tell from a BOOLEAN
    if isinstance(b, bool) and a == ("true" if b else "false"):
        return None
    if type(a) is not type(b):
        return "%s: %r vs %r" % (path, a, b)
    if isinstance(a, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                return "%s.%s only in %s" % (path, k, "Erlang's" if k not in a else "ours")
            d = diff(a[k], b[k], path + "." + k, named)
            if d:
                return d
    elif isinstance(a, list):
        if len(a) != len(b):
            return "%s: %d vs %d elements" % (path, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            d = diff(x, y, "%s[%d]" % (path, i), named)
            if d:
                return d
    elif a != b:
        return "%s: %r vs %r" % (path, a, b)
    return None


def main():
    if len(sys.argv) < 11:
        print(__doc__)
        return 2
    tool, dump, shared, work, set_name, folder, typ, enc, count, seed = sys.argv[1:11]
    files = sys.argv[11:]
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
    out = os.path.join(work, "%s_%s_jer" % (mod, enc))
    os.makedirs(out, exist_ok=True)
    if not os.path.exists(os.path.join(out, "jsx.beam")):
        with open(os.path.join(out, "jsx.erl"), "w") as f:
            f.write(JSX)
        r = subprocess.run(["erlc", "jsx.erl"], cwd=out, capture_output=True, text=True)
        if r.returncode:
            print(r.stdout + r.stderr)
            return 1
    if not os.path.exists(os.path.join(out, mod + ".beam")):
        with open(os.path.join(out, mod + ".set.asn"), "w") as f:
            for name in files:
                f.write(name + "\n")
                dst = os.path.join(out, name)
                if not os.path.exists(dst):
                    shutil.copy(os.path.join(src, name), dst)
        for args in (["erlc", "-b" + enc, "+jer", "+noobj", mod + ".set.asn"],
                     ["erlc", "+no_debug_info", mod + ".erl"]):
            r = subprocess.run(args, cwd=out, capture_output=True, text=True)
            if r.returncode:
                print(r.stdout + r.stderr)
                return 1
    variant = "aper" if enc == "per" else "uper"
    r = subprocess.run([dump, set_name, typ, variant, count, seed], capture_output=True,
                       text=True)
    if r.returncode:
        print(r.stderr)
        return 1
    hexes = r.stdout.split()
    values = os.path.join(out, "values-%s.txt" % seed)
    theirs_path = os.path.join(out, "jer-%s.txt" % seed)
    with open(values, "w") as f:
        f.write(r.stdout)
    code = ERL_DUMP % {"values": values, "mod": mod, "type": typ, "out": theirs_path}
    r = subprocess.run(["erl", "-noshell", "-pa", out, "-eval", code], capture_output=True,
                       text=True)
    if r.returncode:
        print(r.stdout[-5000:] + r.stderr[-5000:])
        return 1
    with open(theirs_path) as f:
        theirs = f.read().splitlines()
    r = subprocess.run([tool, "decode", variant, set_name, typ, "-", "--json", "--compact"],
                       input="\n".join(hexes) + "\n",
                       capture_output=True, text=True)
    ours = r.stdout.splitlines()
    if len(ours) != len(hexes) or len(theirs) != len(hexes):
        print("value counts differ: %d encodings, %d ours, %d Erlang's" %
              (len(hexes), len(ours), len(theirs)))
        print(r.stderr[-2000:])
        return 1
    same = failed = 0
    named = []
    for h, o, t in zip(hexes, ours, theirs):
        if t.startswith("error"):
            print("Erlang: %s: %s" % (h, t[:500]))
            failed += 1
            continue
        d = diff(norm(json.loads(o)), norm(json.loads(t)), "", named)
        if d:
            print("differs: %s: %s" % (h, d[:500]))
            failed += 1
        else:
            same += 1
    print("%d same, %d differ; %d named-bit strings without their trailing 0 bits in Erlang's "
          "form" % (same, failed, len(named)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
