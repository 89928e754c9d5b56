#!/usr/bin/env python3
"""M2AP cross-checks with Erlang's asn1 and tshark.

  m2ap_erlang.py SHARED_ASN1 WORK TEST_BINARY [GTEST_FILTER]
      runs the M2AP tests of TEST_BINARY (by default the M2ap tests of the
      base-station tests) with NORVEX_M2AP_SENT set, which collects every PDU
      of both sides: what the base station sent and what the test MCE sent
      it. Erlang's asn1 (aligned PER, compiled from the 3GPP M2AP modules)
      decodes and re-encodes each one byte for byte, and tshark dissects
      each one as M2AP over SCTP (no malformed packet, no expert error).
      Erlang also encodes the test MCE's PDUs from their values: the tests
      must have sent exactly those octets.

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
    R = try 'M2AP':decode('M2AP-PDU', B) of
            {ok, V} -> 'M2AP':encode('M2AP-PDU', V);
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


# The test MCE's PDUs of the M2AP checks, encoded by Erlang from their
# values: the tests must have sent exactly these octets. The cell of the
# checks is 0x1A2D001 (eNB 0x1A2D0, cell 1) of PLMN 001 01, whose TBCD
# octets (TS 24.008 10.5.1.13) are MCC2 MCC1, MNC3 (F: two digits) MCC3,
# MNC2 MNC1.
_PLMN = "<<16#00, 16#F1, 16#10>>"


def _ie(i, v, crit="reject"):
    return "#{id => %d, criticality => %s, value => %s}" % (i, crit, v)


def _msg(kind, code, ies):
    return ("{%s, #{procedureCode => %d, criticality => reject, value => "
            "#{protocolIEs => [%s]}}}" % (kind, code, ", ".join(ies)))


def _tmgi(service):
    return "#{pLMNidentity => %s, serviceID => <<%d:24>>}" % (_PLMN, service)


PEER_PDUS = [
    # M2 Setup Response: the cell in area 1, not reserved (the fixture's set-up)
    _msg("successfulOutcome", 5, [
        _ie(17, "#{'pLMN-Identity' => %s, 'mCE-ID' => <<16#01, 16#02>>}" % _PLMN),
        _ie(19, "[%s]" % _ie(20, (
            "#{mbsfnArea => 1, pdcchLength => s2, repetitionPeriod => rf32, offset => 0, "
            "modificationPeriod => rf512, subframeAllocationInfo => <<2#100000:6>>, "
            "modulationAndCodingScheme => n7, cellInformationList => [#{eCGI => "
            "#{'pLMN-Identity' => %s, eUTRANcellIdentifier => <<16#1A2D001:28>>}, "
            "cellReservationInfo => nonReservedCell}]}" % _PLMN)))]),
    # MBMS Session Start Request: MCE id 0x12345, service 0x111, session 9,
    # two service areas (5 octets, first octet 1), group 239.1.2.3 from
    # 10.9.0.1, TEID 0x100
    _msg("initiatingMessage", 0, [
        _ie(0, "16#12345"), _ie(2, _tmgi(0x111)), _ie(3, "<<9>>", "ignore"),
        _ie(6, "<<1, 0, 1, 0, 2>>"),
        _ie(7, "#{iPMCAddress => <<239, 1, 2, 3>>, iPSourceAddress => <<10, 9, 0, 1>>, "
               "'gTP-TEID' => <<16#100:32>>}")]),
    # MBMS Session Stop Request of that session
    _msg("initiatingMessage", 1, [_ie(0, "16#12345"), _ie(1, "16#2345")]),
    # MBMS Scheduling Information: area 1, CSA period rf8, one PMCH ending at
    # subframe 3, data MCS 10, rf8, carrying service 0x111 on LCID 1, subframe
    # allocation 100000 every frame
    _msg("initiatingMessage", 2, [
        _ie(25, "1"),
        _ie(10, "[[%s]]" % ", ".join([
            _ie(11, "[%s]" % _ie(12, (
                "#{'pmch-Configuration' => #{allocatedSubframesEnd => 3, dataMCS => 10, "
                "mchSchedulingPeriod => rf8}, 'mbms-Session-List' => [#{tmgi => %s, "
                "lcid => 1}]}" % _tmgi(0x111)))),
            _ie(22, "[%s]" % _ie(23, (
                "#{radioframeAllocationPeriod => n1, radioframeAllocationOffset => 0, "
                "subframeAllocation => {oneFrame, <<2#100000:6>>}}"))),
            _ie(24, "rf8"),
            _ie(29, "1")]))]),
]

ERL_PEER = r"""
lists:foreach(fun(V) ->
    case 'M2AP':encode('M2AP-PDU', V) of
        {ok, B} -> io:format("~s~n", [binary:encode_hex(B)]);
        Err -> io:format(standard_error, "~p~n", [Err]), halt(1)
    end
end, [%s]),
halt(0).
"""


def compile_m2ap(shared, work):
    src = os.path.join(shared, "M2AP-36443")
    out = os.path.join(work, "M2AP_maps")
    if os.path.exists(os.path.join(out, "M2AP.beam")):
        return out
    os.makedirs(out, exist_ok=True)
    files = sorted(f for f in os.listdir(src) if f.endswith(".asn"))
    with open(os.path.join(out, "M2AP.set.asn"), "w") as f:
        for name in files:
            shutil.copy(os.path.join(src, name), os.path.join(out, name))
            f.write(name + "\n")
    subprocess.run(["erlc", "-bper", "+maps", "+noobj", "M2AP.set.asn"], cwd=out, check=True,
                   capture_output=True)
    subprocess.run(["erlc", "+no_debug_info", "+no_ssa_opt", "+no_bsm_opt", "+no_bool_opt",
                    "M2AP.erl"], cwd=out, check=True, capture_output=True)
    return out


def tshark_check(hex_lines, work):
    """Dissects each PDU as M2AP over SCTP; returns the failures."""
    bad = []
    for i, h in enumerate(hex_lines):
        octets = bytes.fromhex(h)
        dump = os.path.join(work, "pdu.txt")
        pcap = os.path.join(work, "pdu.pcap")
        with open(dump, "w") as f:
            for k in range(0, len(octets), 16):
                f.write("%06x %s\n" % (k, " ".join("%02x" % b for b in octets[k:k + 16])))
        subprocess.run(["text2pcap", "-q", "-S", "36443,36443,43", dump, pcap], check=True,
                       capture_output=True)
        r = subprocess.run(["tshark", "-r", pcap, "-V", "-z", "expert,error"],
                           capture_output=True, text=True)
        text = r.stdout
        if r.returncode or "Malformed" in text or "Errors (" in text or "M2AP" not in text:
            bad.append("%d %s: %s" % (i, h, text[-2000:]))
    return bad


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    shared, work, network_test = sys.argv[1], sys.argv[2], sys.argv[3]
    gtest_filter = sys.argv[4] if len(sys.argv) > 4 else "M2ap.*"
    if not os.path.isdir(os.path.join(shared, "M2AP-36443")):
        print("3GPP modules not found: skipped")
        return SKIP
    if not shutil.which("erlc") or not shutil.which("erl"):
        print("erlc not found: skipped")
        return SKIP
    os.makedirs(work, exist_ok=True)
    beam = compile_m2ap(shared, work)
    failures = []
    sent = os.path.join(work, "m2_sent.txt")
    if os.path.exists(sent):
        os.remove(sent)
    env = dict(os.environ, NORVEX_M2AP_SENT=sent)
    env.setdefault("NORVEX_REALTIME", "0")
    r = subprocess.run([network_test, "--gtest_filter=" + gtest_filter], env=env,
                       capture_output=True, text=True)
    if r.returncode:
        failures.append(os.path.basename(network_test) + " failed:\n" + r.stdout[-4000:])
    hexes = []
    if os.path.exists(sent):
        with open(sent) as f:
            hexes = sorted(set(l.split()[0] for l in f if l.strip()))
    if not hexes:
        failures.append("no PDU sent")
    uniq = os.path.join(work, "m2_sent_unique.txt")
    with open(uniq, "w") as f:
        f.write("\n".join(hexes) + "\n")
    r = subprocess.run(["erl", "-noshell", "-pa", beam, "-eval", ERL_CHECK % uniq],
                       capture_output=True, text=True)
    sys.stdout.write(r.stdout[-4000:])
    if r.returncode:
        failures.append("Erlang re-encoding differs")
    # The MCE's PDUs, as Erlang encodes them, among those the tests sent.
    r = subprocess.run(["erl", "-noshell", "-pa", beam, "-eval", ERL_PEER % ", ".join(PEER_PDUS)],
                       capture_output=True, text=True)
    if r.returncode:
        failures.append("Erlang could not encode the MCE's PDUs: " + r.stderr[-2000:])
    if len(r.stdout.split()) != len(PEER_PDUS):
        failures.append("Erlang encoded %d of %d MCE PDUs" % (len(r.stdout.split()),
                                                              len(PEER_PDUS)))
    recorded = {h.upper() for h in hexes}
    for h in r.stdout.split():
        if h.upper() not in recorded:
            failures.append("MCE PDU encoded by Erlang not sent by the tests: " + h)
    print("%d MCE PDUs encoded by Erlang from their values" % len(r.stdout.split()))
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
