#!/usr/bin/env python3
"""S1AP cross-checks with Erlang's asn1 and tshark.

  s1ap_erlang.py gen  SHARED_ASN1 WORK OUT
      encodes the test MME's PDUs (Erlang terms below) with Erlang's asn1
      (aligned PER) and writes them as "name hex" lines to OUT
      (tests/network/data/s1ap_mme_pdus.txt).
  s1ap_erlang.py check SHARED_ASN1 WORK NETWORK_TEST DATA
      regenerates the MME's PDUs and compares them with DATA; runs the
      S1AP tests of NETWORK_TEST with NORVEX_S1AP_SENT set, then has Erlang
      decode and re-encode every PDU the base station sent (byte for byte)
      and tshark dissect each one (no malformed packet, no expert error;
      the S1 Setup Request's PLMN read as MCC 310 MNC 410).

Exit 77 (skipped) when erlc, the 3GPP modules or tshark are missing.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 1 if os.environ.get("NORVEX_TEST_STRICT", "") not in ("", "0") else 77

PLMN = "<<16#13,16#40,16#01>>"  # MCC 310, MNC 410
CAUSE = "#{id => 2, criticality => ignore, value => {misc, unspecified}}"


def im(code, crit, ies):
    return "{initiatingMessage, #{procedureCode => %d, criticality => %s, value => " \
           "#{protocolIEs => [%s]}}}" % (code, crit, ", ".join(ies))


def so(code, crit, ies):
    return "{successfulOutcome, #{procedureCode => %d, criticality => %s, value => " \
           "#{protocolIEs => [%s]}}}" % (code, crit, ", ".join(ies))


def uo(code, crit, ies):
    return "{unsuccessfulOutcome, #{procedureCode => %d, criticality => %s, value => " \
           "#{protocolIEs => [%s]}}}" % (code, crit, ", ".join(ies))


def ie(i, crit, value):
    return "#{id => %d, criticality => %s, value => %s}" % (i, crit, value)


GUMMEIS = ie(105, "reject", "[#{servedPLMNs => [%s], servedGroupIDs => [<<16#80,16#01>>], "
             "servedMMECs => [<<16#01>>, <<16#02>>]}]" % PLMN)
GUMMEI = "#{'pLMN-Identity' => %s, 'mME-Group-ID' => <<16#80,16#01>>, 'mME-Code' => <<16#01>>}" \
    % PLMN
TAI_ITEM = "#{id => 47, criticality => ignore, value => #{tAI => #{pLMNidentity => %s, " \
    "tAC => <<0,1>>}}}" % PLMN
PAGING = [ie(80, "ignore", "<<5:10>>"),
          ie(43, "ignore", "{'s-TMSI', #{mMEC => <<1>>, 'm-TMSI' => <<16#C0,0,0,7>>}}"),
          ie(109, "ignore", "ps"),
          ie(46, "ignore", "[%s]" % TAI_ITEM)]
WARNING = [ie(111, "reject", "<<16#1100:16>>"), ie(112, "reject", "<<16#3000:16>>")]

PDUS = [
    ("setup_response", so(17, "reject", [ie(61, "ignore", '"mme-test"'), GUMMEIS,
                                         ie(87, "ignore", "10"),
                                         ie(247, "ignore", "[#{'dCN-ID' => 7, "
                                            "relativeDCNCapacity => 20}]")])),
    ("setup_response_no_gummeis", so(17, "reject", [ie(87, "ignore", "10")])),
    ("setup_failure_v10s", uo(17, "reject", [CAUSE, ie(65, "ignore", "v10s")])),
    ("paging", im(10, "ignore", PAGING)),
    ("paging_other_tai", im(10, "ignore", PAGING[:3] + [ie(46, "ignore", "[%s]" % TAI_ITEM.replace(
        "<<0,1>>", "<<0,9>>"))])),
    ("reset_all", im(14, "reject", [CAUSE, ie(92, "reject", "{'s1-Interface', 'reset-all'}")])),
    ("reset_part", im(14, "reject", [
        ie(2, "ignore", "{radioNetwork, 'load-balancing-tau-required'}"),
        ie(92, "reject", "{'partOfS1-Interface', [%s, %s]}" % (
            ie(91, "reject", "#{'mME-UE-S1AP-ID' => 5, 'eNB-UE-S1AP-ID' => 3}"),
            ie(91, "reject", "#{'mME-UE-S1AP-ID' => 9}")))])),
    ("reset_no_type", im(14, "reject", [CAUSE])),
    ("mme_configuration_update", im(30, "reject", [ie(61, "ignore", '"mme-two"'),
                                                   ie(87, "reject", "30")])),
    ("overload_start", im(34, "ignore", [
        ie(101, "reject", "{overloadAction, 'reject-rrc-cr-signalling'}"),
        ie(154, "ignore", "[%s]" % GUMMEI)])),
    ("overload_stop", im(35, "reject", [])),
    ("overload_start_reduction", im(34, "ignore", [
        ie(101, "reject", "{overloadAction, 'reject-non-emergency-mo-dt'}"),
        ie(161, "ignore", "40")])),
    ("overload_stop_listed", im(35, "reject", [ie(154, "ignore", "[%s]" % GUMMEI)])),
    ("write_replace_warning", im(36, "reject", WARNING + [ie(114, "reject", "10"),
                                                          ie(115, "reject", "1")])),
    ("write_replace_warning_no_period", im(36, "reject", WARNING + [ie(115, "reject", "1")])),
    ("kill", im(43, "reject", WARNING)),
    ("lppa_non_ue", im(46, "ignore", [ie(148, "reject", "3"),
                                      ie(147, "reject", "<<16#00,16#00,16#00,16#05,16#00,16#00>>")])),
    ("lppa_non_ue_no_routing", im(46, "ignore", [ie(147, "reject", "<<0,1,2>>")])),
    ("deactivate_trace", im(26, "ignore", [
        ie(0, "reject", "1"), ie(8, "reject", "2"),
        ie(86, "ignore", "<<1,2,3,4,5,6,7,8>>")])),
]

ERL_ENCODE = r"""
Enc = fun(Name, V) ->
    case 'S1AP':encode('S1AP-PDU', V) of
        {ok, B} -> io:format("~s ~s~n", [Name, binary:encode_hex(B)]);
        Err -> io:format(standard_error, "~s: ~p~n", [Name, Err]), halt(1)
    end
end,
%s
halt(0).
"""

ERL_CHECK = r"""
{ok, Bin} = file:read_file("%s"),
Lines = binary:split(Bin, <<"\n">>, [global, trim_all]),
Check = fun(Hex, {P, F}) ->
    B = binary:decode_hex(Hex),
    R = try 'S1AP':decode('S1AP-PDU', B) of
            {ok, V} -> 'S1AP':encode('S1AP-PDU', V);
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


ERL_EXT = r"""
{ok, Bin} = file:read_file("%s"),
Lines = binary:split(Bin, <<"\n">>, [global, trim_all]),
Raw = lists:append([[V || #{id := 1000, value := {asn1_OPENTYPE, V}} <- IEs]
                    || H <- Lines,
                       {ok, {initiatingMessage, #{procedureCode := 12,
                             value := #{protocolIEs := IEs}}}} <- ['S1AP':decode('S1AP-PDU',
                                                                   binary:decode_hex(H))]]),
Check = fun(B, N) ->
    {ok, V} = 'NORVEX-S1AP-Extensions':decode('UEInformationExtension', B),
    {ok, B2} = 'NORVEX-S1AP-Extensions':encode('UEInformationExtension', V),
    io:format("UEInformationExtension ~p~n", [V]),
    case B2 =:= B of true -> N + 1; false -> halt(1) end
end,
N = lists:foldl(Check, 0, Raw),
halt(case N of 0 -> 1; _ -> 0 end).
"""


def compile_ext(src, work):
    out = os.path.join(work, "s1ap_ext")
    if os.path.exists(os.path.join(out, "NORVEX-S1AP-Extensions.beam")):
        return out
    os.makedirs(out, exist_ok=True)
    shutil.copy(src, os.path.join(out, "NORVEX-S1AP-Extensions.asn"))
    subprocess.run(["erlc", "-bper", "+maps", "NORVEX-S1AP-Extensions.asn"], cwd=out, check=True,
                   capture_output=True)
    return out


def compile_s1ap(shared, work):
    src = os.path.join(shared, "S1AP-36413")
    out = os.path.join(work, "S1AP_maps")
    if os.path.exists(os.path.join(out, "S1AP.beam")):
        return out
    os.makedirs(out, exist_ok=True)
    files = sorted(f for f in os.listdir(src) if f.endswith(".asn"))
    with open(os.path.join(out, "S1AP.set.asn"), "w") as f:
        for name in files:
            shutil.copy(os.path.join(src, name), os.path.join(out, name))
            f.write(name + "\n")
    subprocess.run(["erlc", "-bper", "+maps", "+noobj", "S1AP.set.asn"], cwd=out, check=True,
                   capture_output=True)
    subprocess.run(["erlc", "+no_debug_info", "+no_ssa_opt", "+no_bsm_opt", "+no_bool_opt",
                    "S1AP.erl"], cwd=out, check=True, capture_output=True)
    return out


def encode_all(beam_dir):
    body = "\n".join('Enc("%s", %s),' % (n, t) for n, t in PDUS)
    r = subprocess.run(["erl", "-noshell", "-pa", beam_dir, "-eval", ERL_ENCODE % body],
                       capture_output=True, text=True)
    if r.returncode:
        sys.stderr.write(r.stderr)
        raise SystemExit(1)
    return r.stdout


def tshark_check(hex_lines, work):
    """Dissects each PDU as S1AP over SCTP; returns the failures."""
    bad = []
    seen_plmn = False
    for i, h in enumerate(hex_lines):
        octets = bytes.fromhex(h)
        dump = os.path.join(work, "pdu.txt")
        pcap = os.path.join(work, "pdu.pcap")
        with open(dump, "w") as f:
            for k in range(0, len(octets), 16):
                f.write("%06x %s\n" % (k, " ".join("%02x" % b for b in octets[k:k + 16])))
        subprocess.run(["text2pcap", "-q", "-S", "36412,36412,18", dump, pcap], check=True,
                       capture_output=True)
        r = subprocess.run(["tshark", "-r", pcap, "-V", "-z", "expert,error"],
                           capture_output=True, text=True)
        text = r.stdout
        if r.returncode or "Malformed" in text or "Errors (" in text:
            bad.append("%d %s: %s" % (i, h, text[-2000:]))
        if "S1SetupRequest" in text and re.search(r"Mobile Country Code \(MCC\): .*\(310\)", text) \
                and re.search(r"Mobile Network Code \(MNC\): .*\(410\)", text):
            seen_plmn = True
    if hex_lines and not seen_plmn:
        bad.append("no S1 Setup Request with MCC 310 MNC 410 seen")
    return bad


def main():
    if len(sys.argv) < 5:
        print(__doc__)
        return 2
    mode, shared, work = sys.argv[1], sys.argv[2], sys.argv[3]
    if not os.path.isdir(os.path.join(shared, "S1AP-36413")):
        print("3GPP modules not found: skipped")
        return SKIP
    if not shutil.which("erlc") or not shutil.which("erl"):
        print("erlc not found: skipped")
        return SKIP
    os.makedirs(work, exist_ok=True)
    beam = compile_s1ap(shared, work)
    encoded = encode_all(beam)
    if mode == "gen":
        with open(sys.argv[4], "w") as f:
            f.write("# S1AP PDUs of the test MME, encoded by Erlang's asn1 (aligned PER) from\n"
                    "# the terms of tests/network/s1ap_erlang.py (regenerate with its gen mode).\n")
            f.write(encoded)
        return 0
    network_test, data = sys.argv[4], sys.argv[5]
    with open(data) as f:
        committed = "".join(l for l in f if not l.startswith("#"))
    failures = []
    if committed != encoded:
        failures.append("the committed MME PDUs differ from Erlang's encoding")
    sent = os.path.join(work, "sent.txt")
    if os.path.exists(sent):
        os.remove(sent)
    env = dict(os.environ, NORVEX_S1AP_SENT=sent)
    r = subprocess.run([network_test, "--gtest_filter=S1apMme.*"], env=env, capture_output=True,
                       text=True)
    if r.returncode:
        failures.append("network_test failed:\n" + r.stdout[-4000:])
    hexes = []
    if os.path.exists(sent):
        with open(sent) as f:
            hexes = sorted(set(l.split()[0] for l in f if l.strip()))
    if not hexes:
        failures.append("no PDU sent")
    uniq = os.path.join(work, "sent_unique.txt")
    with open(uniq, "w") as f:
        f.write("\n".join(hexes) + "\n")
    r = subprocess.run(["erl", "-noshell", "-pa", beam, "-eval", ERL_CHECK % uniq],
                       capture_output=True, text=True)
    sys.stdout.write(r.stdout[-4000:])
    if r.returncode:
        failures.append("Erlang re-encoding differs")
    # The own extension IE of the Initial UE Message, read with its module.
    ext = compile_ext(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                   "network", "src", "s1ap", "asn1", "s1ap_ext.asn"), work)
    r = subprocess.run(["erl", "-noshell", "-pa", beam, "-pa", ext, "-eval", ERL_EXT % uniq],
                       capture_output=True, text=True)
    sys.stdout.write(r.stdout[-2000:])
    if r.returncode:
        failures.append("UEInformationExtension not re-encoded by Erlang:\n" + r.stderr[-2000:])
    if shutil.which("tshark") and shutil.which("text2pcap"):
        with tempfile.TemporaryDirectory() as tmp:
            failures += tshark_check(hexes, tmp)
        print("%d PDUs dissected by tshark" % len(hexes))
    elif not failures:
        print("tshark not found: skipped")
        return SKIP
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
