#!/usr/bin/python3
"""Seeds of the NAS printer fuzzer (nas_print_fuzz/) for the UE policy,
packet filter, QoS rule, mapped EPS bearer context and EAP printers, written
from TS 24.501 8.3, D.6, 9.11.4.8, 9.11.4.13, TS 24.301 8.3.18, TS 24.008
10.5.6.12, TS 24.526 5.2 and RFC 4187 / RFC 5448 / TS 24.502 9.3.2. First
octet: bit 0 downlink, bit 1 the detailed decode. Deterministic."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def lv_e(b):
    return struct.pack(">H", len(b)) + b


def policy_list(part_type, contents):
    part = lv_e(bytes([part_type]) + contents)
    instr = lv_e(b"\x00\x01" + part)
    return lv_e(b"\x00\xf1\x10" + instr)


def ursp_rule(prec, td, routes):
    rsds = b"".join(lv_e(bytes([p]) + lv_e(c)) for p, c in routes)
    return lv_e(bytes([prec]) + lv_e(td) + lv_e(rsds))


def eap_attr(t, body):
    body += bytes(-(len(body) + 2) % 4)
    return bytes([t, (len(body) + 2) // 4]) + body


def eap(code, ident, type_data):
    return struct.pack(">BBH", code, ident, 4 + len(type_data)) + type_data


URSP = ursp_rule(1, b"\x01", [(1, b"\x01\x01")])
URSP_TD = ursp_rule(
    9,
    bytes.fromhex("10c6336400ffffff00" "3011" "5001bb" "8809" "08696e7465726e6574"),
    [(7, bytes.fromhex("0101" "020101" "0409" "08696e7465726e6574" "0803")),
     (8, bytes.fromhex("1002" "11"))])
RULES = (bytes.fromhex("010006313f0101ff09")
         + b"\x04" + lv_e(bytes.fromhex("2125" "0c" "81020000000001" "830064" "300b") + b"\x0a\x05")
         + bytes.fromhex("03000140"))
AKAP_CHALLENGE = eap(1, 2, bytes.fromhex("32010000")
                     + eap_attr(1, bytes(2) + bytes(range(16)))
                     + eap_attr(2, bytes(2) + bytes(range(16, 32)))
                     + eap_attr(24, b"\x00\x01")
                     + eap_attr(23, b"\x00\x04WLAN")
                     + eap_attr(11, bytes(18)))
EAP_5G = eap(2, 6, bytes.fromhex("fe0028af000000030200")
             + lv_e(bytes.fromhex("020300f110" "040105"))
             + lv_e(bytes.fromhex("7e0041")))
SEEDS = {
    # DL NAS transport, UE policy container: Manage UE policy command
    "policy_ursp": (3, b"\x7e\x00\x68\x05" + lv_e(b"\x05\x01" + lv_e(policy_list(1, URSP)))),
    "policy_andsp": (3, b"\x7e\x00\x68\x05" + lv_e(b"\x05\x01" + lv_e(policy_list(2, b"\xde\xad")))),
    "policy_td": (3, b"\x7e\x00\x68\x05" + lv_e(b"\x05\x01" + lv_e(policy_list(1, URSP_TD)))),
    # UL NAS transport, Manage UE policy reject with a result
    "policy_result": (2, b"\x7e\x00\x67\x05" + lv_e(b"\x05\x03" + lv_e(bytes.fromhex("0100f110000100026f")))),
    # PDU session establishment accept: QoS rules, session AMBR
    "qos_rules": (3, bytes.fromhex("2e0101c211") + lv_e(RULES) + bytes.fromhex("06060103060103")),
    # PDU session modification command: mapped EPS bearer contexts
    "mapped_ctx": (3, bytes.fromhex("2e0100cb75") + lv_e(bytes.fromhex(
        "50000872010109" "0402fefe" "70000180" "60000dc1020a" "00010001000100010001"))),
    # ESM modify EPS bearer context request with a TFT (parameters list too)
    "esm_tft": (3, bytes.fromhex("5201c9360f3131" "0a0751" "03e807d03011" "0102abcd")),
    # Authentication request with an EAP-AKA' challenge request
    "eap_akap": (3, bytes.fromhex("7e00560002000078") + lv_e(AKAP_CHALLENGE)),
    # Authentication response with an EAP-5G 5G-NAS response
    "eap_5g": (2, bytes.fromhex("7e005778") + lv_e(EAP_5G)),
}

out = os.path.join(HERE, "nas_print_fuzz")
for name, (flags, pdu) in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([flags]) + pdu)
