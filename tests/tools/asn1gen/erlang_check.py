#!/usr/bin/env python3
"""Cross-check of our PER encodings with Erlang's asn1 compiler.

  erlang_check.py DUMP SHARED_ASN1 WORK SET FOLDER TYPE per|uper COUNT SEED
                  [--cut] [FILE...]

Compiles the module set FOLDER (all its files, or the FILEs given) with
erlc into WORK, encodes COUNT random values of TYPE with our encoder
(the DUMP tool), and has Erlang decode and re-encode each one: the octets
must come back the same. Exit 77 (skipped) when the 3GPP modules or erlc
are missing.

With --cut, each FILE keeps only the assignments that TYPE needs (its
closure over referenced names): the RRC modules are too big for the Erlang
compiler to build whole in a test's time.
"""

import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools", "asn1gen"))
from asn1gen import parser  # noqa: E402

# Exit status of a check that cannot run for a missing tool or file: 77
# (skipped), or 1 (failed) when NORVEX_TEST_STRICT is set.
SKIP = 1 if os.environ.get("NORVEX_TEST_STRICT", "") not in ("", "0") else 77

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


def cut_module(text, fname, top):
    """The module text with only the type and value assignments reachable
    from top (a name or a list of names, by the names their bodies
    mention); header and END stay."""
    tops = [top] if isinstance(top, str) else list(top)
    lines = text.split("\n")
    toks = parser.tokenize(text, fname)
    heads = []  # (name, first line, index of the first head token, index of ::=)
    for i, t in enumerate(toks):
        if t.kind == "punct" and t.text == "::=":
            j = i
            while j > 0 and toks[j - 1].line == t.line:
                j -= 1
            heads.append((toks[j].text, t.line, j, i))
    body = heads[1:]  # heads[0] is the module header
    end_line = max(t.line for t in toks if t.kind == "id" and t.text == "END")
    spans = {}
    for k, (name, line, _, i) in enumerate(body):
        nxt = body[k + 1] if k + 1 < len(body) else None
        stop = nxt[2] if nxt else len(toks) - 1
        last_line = nxt[1] - 1 if nxt else end_line - 1
        # the head's governor (a value's type) counts as well
        refs = {t.text for t in toks[body[k][2] + 1:stop] if t.kind == "id"}
        spans[name] = (line, last_line, refs)
    if any(t not in spans for t in tops):
        return None
    seen = set()
    todo = list(tops)
    while todo:
        n = todo.pop()
        if n in seen or n not in spans:
            continue
        seen.add(n)
        todo.extend(spans[n][2] - seen)
    out = lines[:body[0][1] - 1]
    for name, (a, b, _) in sorted(spans.items(), key=lambda x: x[1][0]):
        if name in seen:
            out += lines[a - 1:b]
    out.append("END")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) < 10:
        print(__doc__)
        return 2
    dump, shared, work, set_name, folder, typ, enc, count, seed = sys.argv[1:10]
    files = sys.argv[10:]
    cut = "--cut" in files
    files = [f for f in files if f != "--cut"]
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
    out = os.path.join(work, "%s_%s%s" % (mod, enc, "_" + typ if cut else ""))
    os.makedirs(out, exist_ok=True)
    beam = os.path.join(out, mod + ".beam")
    if not os.path.exists(beam):
        with open(os.path.join(out, mod + ".set.asn"), "w") as f:
            for name in files:
                f.write(name + "\n")
                dst = os.path.join(out, name)
                if cut:
                    with open(os.path.join(src, name), encoding="utf-8", errors="replace") as m:
                        text = cut_module(m.read(), name, typ)
                    if text is None:
                        print("%s not in %s" % (typ, name))
                        return 1
                    with open(dst, "w") as m:
                        m.write(text)
                elif not os.path.exists(dst):
                    shutil.copy(os.path.join(src, name), dst)
        r = subprocess.run(["erlc", "-b" + enc, "+noobj", mod + ".set.asn"], cwd=out,
                           capture_output=True, text=True)
        if r.returncode:
            print(r.stdout + r.stderr)
            return 1
        # Without the SSA optimisation passes the Erlang compiler builds the
        # large generated modules several times faster (the code is only run
        # once here).
        r = subprocess.run(["erlc", "+no_debug_info", "+no_ssa_opt", "+no_bsm_opt", "+no_bool_opt",
                            mod + ".erl"], cwd=out,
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
