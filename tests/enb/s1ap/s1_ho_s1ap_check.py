#!/usr/bin/env python3
"""S1 handover PDUs against Erlang's asn1 and tshark.

  s1_ho_s1ap_check.py SHARED_ASN1 WORK ENB_TEST

Runs the S1Handover tests of ENB_TEST with NORVEX_S1AP_SENT set, then has
Erlang decode and re-encode (aligned PER) every PDU the base station sent,
byte for byte, and inside them the transparent containers (IE 104 as
SourceeNB-ToTargeteNB-TransparentContainer, IE 123 as
TargeteNB-ToSourceeNB-TransparentContainer); tshark dissects each PDU: no
malformed packet, no expert error, and the handover messages all seen.

Exit 77 (skipped) when erlc, the 3GPP modules, tshark or text2pcap are missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "network"))
sys.path.insert(0, HERE)
import s1ap_erlang  # noqa: E402
import erab_s1ap_check  # noqa: E402

SKIP = s1ap_erlang.SKIP

# What tshark must show among the sent PDUs (its S1AP dissector's names).
EXPECTED = ["HandoverRequired", "HandoverRequestAcknowledge", "HandoverFailure",
            "ENBStatusTransfer", "HandoverNotify", "HandoverCancel", "PathSwitchRequest",
            "SourceeNB-ToTargeteNB-TransparentContainer", "E-RABAdmittedItem",
            "Bearers-SubjectToStatusTransfer-Item", "E-RABToBeSwitchedDLItem"]

ERL_CHECK = r"""
{ok, Bin} = file:read_file("%s"),
Lines = binary:split(Bin, <<"\n">>, [global, trim_all]),
Kind = fun(104) -> 'SourceeNB-ToTargeteNB-TransparentContainer';
          (123) -> 'TargeteNB-ToSourceeNB-TransparentContainer';
          (_) -> none end,
Same = fun(T, B) ->
    try 'S1AP':decode(T, B) of
        {ok, V} -> case 'S1AP':encode(T, V) of {ok, B} -> true; _ -> false end;
        _ -> false
    catch _:_ -> false
    end
end,
Check = fun(Hex, {P, C, F}) ->
    B = binary:decode_hex(Hex),
    case catch 'S1AP':decode('S1AP-PDU', B) of
        {ok, V} ->
            {_, #{value := Msg}} = V,
            IEs = maps:get(protocolIEs, Msg, []),
            %% Towards an NR cell (eps-to-5gs) the containers are NGAP ones.
            Nr = [T || #{id := 1, value := T} <- IEs] =:= ['eps-to-5gs'],
            Inner = [{Kind(Id), O} || #{id := Id, value := O} <- IEs, Kind(Id) =/= none,
                                      not Nr],
            Bad = [T || {T, O} <- Inner, not Same(T, O)],
            case {Same('S1AP-PDU', B), Bad} of
                {true, []} -> {P + 1, C + length(Inner), F};
                R -> io:format("differs: ~s: ~p~n", [Hex, R]), {P, C, F + 1}
            end;
        Other -> io:format("error: ~s: ~p~n", [Hex, Other]), {P, C, F + 1}
    end
end,
{Passed, Containers, Failed} = lists:foldl(Check, {0, 0, 0}, Lines),
io:format("~p passed (~p containers), ~p failed~n", [Passed, Containers, Failed]),
halt(case {Failed, Containers} of {0, N} when N > 0 -> 0; _ -> 1 end).
"""


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    shared, work, enb_test = sys.argv[1], sys.argv[2], sys.argv[3]
    if not os.path.isdir(os.path.join(shared, "S1AP-36413")):
        print("3GPP modules not found: skipped")
        return SKIP
    for tool in ("erlc", "erl", "tshark", "text2pcap"):
        if not shutil.which(tool):
            print(tool + " not found: skipped")
            return SKIP
    os.makedirs(work, exist_ok=True)
    beam = s1ap_erlang.compile_s1ap(shared, work)
    sent = os.path.join(work, "s1_ho_sent.txt")
    if os.path.exists(sent):
        os.remove(sent)
    env = dict(os.environ, NORVEX_S1AP_SENT=sent)
    failures = []
    r = subprocess.run([enb_test, "--gtest_filter=S1Handover.*"], env=env, capture_output=True,
                       text=True)
    if r.returncode:
        failures.append("enb_test failed:\n" + r.stdout[-4000:])
    hexes = []
    if os.path.exists(sent):
        with open(sent) as f:
            hexes = sorted(set(l.split()[0] for l in f if l.strip()))
    if not hexes:
        failures.append("no PDU sent")
    uniq = os.path.join(work, "s1_ho_sent_unique.txt")
    with open(uniq, "w") as f:
        f.write("\n".join(hexes) + "\n")
    r = subprocess.run(["erl", "-noshell", "-pa", beam, "-eval", ERL_CHECK % uniq],
                       capture_output=True, text=True)
    sys.stdout.write(r.stdout[-4000:])
    if r.returncode:
        failures.append("Erlang decoding or re-encoding differs")
    # tshark reads the mobility PDUs (the second octet of the aligned PER
    # encoding is the procedure code); the attach's test NAS PDUs are no
    # complete NAS messages.
    mobility = [h for h in hexes if int(h[2:4], 16) in (0, 1, 2, 3, 4, 24)]
    erab_s1ap_check.EXPECTED = EXPECTED
    with tempfile.TemporaryDirectory() as tmp:
        failures += erab_s1ap_check.dissect(mobility, tmp)
    print("%d PDUs dissected by tshark" % len(mobility))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
