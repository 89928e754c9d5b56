#!/usr/bin/env python3
"""LPPa and NRPPa PDUs against Erlang's asn1 and tshark.

  pos_erlang.py SHARED_ASN1 WORK ENB_TEST

Runs the positioning tests of ENB_TEST (LPPa with the test MME, NRPPa with
the test AMF) with NORVEX_POS_PDUS set, so that every LPPa and NRPPa PDU
of both directions and every S1AP and NGAP transport carrying them is
recorded. Erlang's asn1 (aligned PER, compiled from the 3GPP modules)
decodes each one and re-encodes it byte for byte: the servers' requests
the tests encode and the base station's answers alike. tshark dissects
each S1AP and NGAP transport: no malformed packet, no expert error, and
the LPPa / NRPPa layer inside.

Exit 77 (skipped) when erlc, the 3GPP modules, tshark or text2pcap are missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "network"))
sys.path.insert(0, os.path.join(HERE, "..", "ngap"))
import s1ap_erlang  # noqa: E402
import ngap_erlang  # noqa: E402

SKIP = s1ap_erlang.SKIP

# protocol → (3GPP folder, Erlang module, PDU type)
MODULES = {
    "lppa": ("LPPa-36455", "LPPA", "LPPA-PDU"),
    "nrppa": ("NRPPa-38455", "NRPPA", "NRPPA-PDU"),
    "s1ap": (None, "S1AP", "S1AP-PDU"),
    "ngap": (None, "NGAP", "NGAP-PDU"),
}

# tshark: SCTP ports and payload protocol, and the layer it must show inside.
TSHARK = {
    "s1ap": (["-S", "36412,36412,18"], "LTE Positioning Protocol A (LPPa)"),
    "ngap": (["-S", "38412,38412,60"], "NR Positioning Protocol A (NRPPa)"),
}

ERL_CHECK = r"""
{ok, Bin} = file:read_file("%s"),
Lines = binary:split(Bin, <<"\n">>, [global, trim_all]),
Check = fun(Line, {P, F}) ->
    [Mod, Type, Hex] = binary:split(Line, <<" ">>, [global]),
    M = binary_to_atom(Mod), T = binary_to_atom(Type),
    B = binary:decode_hex(Hex),
    R = try M:decode(T, B) of
            {ok, V} -> M:encode(T, V);
            Err -> Err
        catch C:E -> {error, {C, E}}
        end,
    case R of
        {ok, B2} when B2 =:= B -> {P + 1, F};
        {ok, B2} -> io:format("differs: ~s ~s -> ~s~n", [Mod, Hex, binary:encode_hex(B2)]),
                    {P, F + 1};
        Other -> io:format("error: ~s ~s: ~p~n", [Mod, Hex, Other]), {P, F + 1}
    end
end,
{Passed, Failed} = lists:foldl(Check, {0, 0}, Lines),
io:format("~p passed, ~p failed~n", [Passed, Failed]),
halt(case Failed of 0 -> 0; _ -> 1 end).
"""


# The E-SMLC's requests of the LPPa checks, encoded by Erlang from their
# values: the tests must have sent exactly these octets.
def _mq(v):
    return "#{id => 11, criticality => reject, value => #{measurementQuantitiesValue => %s}}" % v


def _ot(v):
    return ("#{id => 10, criticality => reject, value => #{'oTDOA-Information-Type-Item' => %s}}"
            % v)


PEER_PDUS = [
    # E-CID Measurement Initiation Request, onDemand (Lppa.OnDemandInitiationAnsweredWithResults)
    "{initiatingMessage, #{procedureCode => 2, criticality => reject, lppatransactionID => 3, "
    "value => #{protocolIEs => [#{id => 2, criticality => reject, value => 9}, "
    "#{id => 3, criticality => reject, value => onDemand}, "
    "#{id => 5, criticality => reject, value => [%s]}]}}}"
    % ", ".join(_mq(v) for v in ("'cell-ID'", "timingAdvanceType1", "timingAdvanceType2", "rSRP",
                                 "rSRQ")),
    # OTDOA Information Request for pci and dlBandwidth (Lppa.OtdoaInformation)
    "{initiatingMessage, #{procedureCode => 6, criticality => reject, lppatransactionID => 9, "
    "value => #{protocolIEs => [#{id => 9, criticality => reject, value => [%s, %s]}]}}}"
    % (_ot("pci"), _ot("dlBandwidth")),
]

ERL_PEER = r"""
lists:foreach(fun(V) ->
    case 'LPPA':encode('LPPA-PDU', V) of
        {ok, B} -> io:format("~s~n", [binary:encode_hex(B)]);
        Err -> io:format(standard_error, "~p~n", [Err]), halt(1)
    end
end, [%s]),
halt(0).
"""


def compile_set(src, out, name):
    if os.path.exists(os.path.join(out, name + ".beam")):
        return out
    os.makedirs(out, exist_ok=True)
    files = sorted(f for f in os.listdir(src) if f.endswith(".asn"))
    with open(os.path.join(out, name + ".set.asn"), "w") as f:
        for n in files:
            shutil.copy(os.path.join(src, n), os.path.join(out, n))
            f.write(n + "\n")
    subprocess.run(["erlc", "-bper", "+maps", "+noobj", name + ".set.asn"], cwd=out, check=True,
                   capture_output=True)
    subprocess.run(["erlc", "+no_debug_info", name + ".erl"], cwd=out, check=True,
                   capture_output=True)
    return out


def dissect(proto, octets, work):
    how, layer = TSHARK[proto]
    dump = os.path.join(work, "pdu.txt")
    pcap = os.path.join(work, "pdu.pcap")
    with open(dump, "w") as f:
        for k in range(0, len(octets), 16):
            f.write("%06x %s\n" % (k, " ".join("%02x" % b for b in octets[k:k + 16])))
    subprocess.run(["text2pcap", "-q"] + how + [dump, pcap], check=True, capture_output=True)
    r = subprocess.run(["tshark", "-r", pcap, "-V", "-z", "expert,error"], capture_output=True,
                       text=True)
    text = r.stdout
    if r.returncode or "Malformed" in text or "Errors (" in text:
        return "%s %s: %s" % (proto, octets.hex(), text[-2000:])
    if layer not in text:
        return "%s %s: no %s layer" % (proto, octets.hex(), layer)
    return None


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    shared, work, enb_test = sys.argv[1], sys.argv[2], sys.argv[3]
    for d in ("LPPa-36455", "NRPPa-38455", "S1AP-36413", "NGAP-38413"):
        if not os.path.isdir(os.path.join(shared, d)):
            print("3GPP modules not found: skipped")
            return SKIP
    for tool in ("erlc", "erl", "tshark", "text2pcap"):
        if not shutil.which(tool):
            print(tool + " not found: skipped")
            return SKIP
    os.makedirs(work, exist_ok=True)
    beams = [s1ap_erlang.compile_s1ap(shared, work), ngap_erlang.compile_ngap(shared, work),
             compile_set(os.path.join(shared, "LPPa-36455"), os.path.join(work, "LPPA_maps"),
                         "LPPA"),
             compile_set(os.path.join(shared, "NRPPa-38455"), os.path.join(work, "NRPPA_maps"),
                         "NRPPA")]
    sent = os.path.join(work, "pos_pdus.txt")
    if os.path.exists(sent):
        os.remove(sent)
    failures = []
    r = subprocess.run([enb_test, "--gtest_filter=Lppa.*:Nrppa.*"],
                       env=dict(os.environ, NORVEX_POS_PDUS=sent, NORVEX_REALTIME="0"),
                       capture_output=True, text=True)
    if r.returncode:
        failures.append("enb_test failed:\n" + r.stdout[-4000:])
    rows = []
    if os.path.exists(sent):
        with open(sent) as f:
            rows = sorted(set(tuple(l.split()) for l in f if l.strip()))
    seen = {(p, d) for p, d, _ in rows}
    for want in (("lppa", "dl"), ("lppa", "ul"), ("nrppa", "dl"), ("nrppa", "ul"),
                 ("s1ap", "ul"), ("ngap", "ul")):
        if want not in seen:
            failures.append("no %s %s PDU recorded" % want)
    lines = os.path.join(work, "pos_erlang_in.txt")
    with open(lines, "w") as f:
        for p, _, h in rows:
            _, mod, typ = MODULES[p]
            f.write("%s %s %s\n" % (mod, typ, h))
    cmd = ["erl", "-noshell"]
    for b in beams:
        cmd += ["-pa", b]
    r = subprocess.run(cmd + ["-eval", ERL_CHECK % lines], capture_output=True, text=True)
    sys.stdout.write(r.stdout[-4000:])
    if r.returncode:
        failures.append("Erlang re-encoding differs")
    # The requests, as Erlang encodes them, among those the tests sent.
    r = subprocess.run(cmd + ["-eval", ERL_PEER % ", ".join(PEER_PDUS)], capture_output=True,
                       text=True)
    sent_dl = {h.upper() for p, d, h in rows if p == "lppa" and d == "dl"}
    if r.returncode:
        failures.append("Erlang could not encode the requests: " + r.stderr[-2000:])
    if len(r.stdout.split()) != len(PEER_PDUS):
        failures.append("Erlang encoded %d of %d requests" % (len(r.stdout.split()),
                                                              len(PEER_PDUS)))
    for h in r.stdout.split():
        if h.upper() not in sent_dl:
            failures.append("request encoded by Erlang not sent by the tests: " + h)
    n = 0
    with tempfile.TemporaryDirectory() as tmp:
        for p, _, h in rows:
            if p in TSHARK:
                n += 1
                bad = dissect(p, bytes.fromhex(h), tmp)
                if bad:
                    failures.append(bad)
    print("%d PDUs re-encoded by Erlang, %d transports dissected by tshark" % (len(rows), n))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
