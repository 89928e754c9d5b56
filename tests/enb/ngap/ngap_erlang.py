#!/usr/bin/env python3
"""NGAP of the ng-eNB against Erlang's asn1 and tshark.

  ngap_erlang.py SHARED_ASN1 WORK ENB_TEST

Runs the NGAP tests of ENB_TEST with NORVEX_NGAP_SENT set, so that every
NGAP PDU between the base station and the test AMF (both directions) and the
G-PDUs of the user-data steps are written out; then Erlang's asn1 (aligned
PER, the 3GPP NGAP modules) decodes and re-encodes each NGAP PDU byte for
byte, and tshark dissects each one as NGAP over SCTP (no malformed packet,
the NAS-PDU of the Initial UE Message dissected as NAS-5GS), each G-PDU
as GTP-U over UDP with its PDU Session Container and QFI 1, and the UPF's
GTP-U Error Indication with its TEID Data I.

Exit 77 (skipped) when erlc, the 3GPP modules or tshark are missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 1 if os.environ.get("NORVEX_TEST_STRICT", "") not in ("", "0") else 77

ERL_CHECK = r"""
{ok, Bin} = file:read_file("%s"),
Lines = binary:split(Bin, <<"\n">>, [global, trim_all]),
Check = fun(Hex, {P, F}) ->
    B = binary:decode_hex(Hex),
    R = try 'NGAP':decode('NGAP-PDU', B) of
            {ok, V} -> 'NGAP':encode('NGAP-PDU', V);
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


def compile_ngap(shared, work):
    src = os.path.join(shared, "NGAP-38413")
    out = os.path.join(work, "NGAP_maps")
    if os.path.exists(os.path.join(out, "NGAP.beam")):
        return out
    os.makedirs(out, exist_ok=True)
    files = sorted(f for f in os.listdir(src) if f.endswith(".asn"))
    with open(os.path.join(out, "NGAP.set.asn"), "w") as f:
        for name in files:
            shutil.copy(os.path.join(src, name), os.path.join(out, name))
            f.write(name + "\n")
    subprocess.run(["erlc", "-bper", "+maps", "+noobj", "NGAP.set.asn"], cwd=out, check=True,
                   capture_output=True)
    subprocess.run(["erlc", "+no_debug_info", "+no_ssa_opt", "+no_bsm_opt", "+no_bool_opt",
                    "NGAP.erl"], cwd=out, check=True, capture_output=True)
    return out


def tshark_text(octets, work, how):
    dump = os.path.join(work, "pdu.txt")
    pcap = os.path.join(work, "pdu.pcap")
    with open(dump, "w") as f:
        for k in range(0, len(octets), 16):
            f.write("%06x %s\n" % (k, " ".join("%02x" % b for b in octets[k:k + 16])))
    subprocess.run(["text2pcap", "-q"] + how + [dump, pcap], check=True, capture_output=True)
    r = subprocess.run(["tshark", "-r", pcap, "-V"], capture_output=True, text=True)
    return r.returncode, r.stdout


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    shared, work, enb_test = sys.argv[1:4]
    if not os.path.isdir(os.path.join(shared, "NGAP-38413")):
        print("3GPP modules not found: skipped")
        return SKIP
    for tool in ("erlc", "erl", "tshark", "text2pcap"):
        if not shutil.which(tool):
            print("%s not found: skipped" % tool)
            return SKIP
    os.makedirs(work, exist_ok=True)
    beam = compile_ngap(shared, work)
    sent = os.path.join(work, "sent.txt")
    if os.path.exists(sent):
        os.remove(sent)
    failures = []
    r = subprocess.run([enb_test, "--gtest_filter=Ng*:TimeToWait/NgSetupFailure.*:Cases/NgSessionRefused.*:"
                        "Cases/NgFlowLimits.*:XnRelay.*:NrEps.*"],
                       env=dict(os.environ, NORVEX_NGAP_SENT=sent), capture_output=True,
                       text=True)
    if r.returncode:
        failures.append("enb_test failed:\n" + r.stdout[-4000:])
    lines = []
    if os.path.exists(sent):
        with open(sent) as f:
            lines = [l.split() for l in f if l.strip()]
    ngap = sorted(set(h for d, h in lines if d in ("ul", "dl")))
    gtp = sorted(set(h for d, h in lines if d == "gtp"))
    gtp_ei = sorted(set(h for d, h in lines if d == "gtp_ei"))
    if not any(d == "ul" for d, h in lines) or not gtp:
        failures.append("no PDU recorded")
    uniq = os.path.join(work, "ngap_unique.txt")
    with open(uniq, "w") as f:
        f.write("\n".join(ngap) + "\n")
    r = subprocess.run(["erl", "-noshell", "-pa", beam, "-eval", ERL_CHECK % uniq],
                       capture_output=True, text=True)
    sys.stdout.write(r.stdout[-4000:])
    if r.returncode:
        failures.append("Erlang re-encoding differs")
    nas_seen = False
    with tempfile.TemporaryDirectory() as tmp:
        for h in ngap:
            rc, text = tshark_text(bytes.fromhex(h), tmp, ["-S", "38412,38412,60"])
            if rc or "Malformed" in text or "NG Application Protocol" not in text:
                failures.append("ngap %s: %s" % (h, text[-2000:]))
            if "InitialUEMessage" in text and "Non-Access-Stratum 5GS (NAS)PDU" in text:
                nas_seen = True
        for h in gtp:
            rc, text = tshark_text(bytes.fromhex(h), tmp, ["-u", "2152,2152"])
            if rc or "Malformed" in text or "PDU Session Container" not in text or \
                    "QoS Flow Identifier (QFI): 1" not in text:
                failures.append("gtp %s: %s" % (h, text[-2000:]))
        # The UPF's Error Indication that releases a session: TEID Data I
        # and GTP-U Peer Address as tshark reads them.
        for h in gtp_ei:
            rc, text = tshark_text(bytes.fromhex(h), tmp, ["-u", "2152,2152"])
            if rc or "Malformed" in text or "error indication" not in text.lower() or \
                    "TEID Data I: 0x0b0c0d0f" not in text:
                failures.append("gtp error indication %s: %s" % (h, text[-2000:]))
        if not gtp_ei:
            failures.append("no GTP-U Error Indication recorded")
    if not nas_seen:
        failures.append("no Initial UE Message NAS-PDU dissected as NAS-5GS")
    print("%d NGAP PDUs and %d G-PDUs dissected by tshark" % (len(ngap), len(gtp)))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
