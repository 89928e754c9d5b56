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


URSP = bytes.fromhex("000d0100010100070005010002" "0101")
URSP_TD = bytes.fromhex(
    "0031" "05" "0024" "10c6336400ffffff00" "3011" "5201bb" "520c110035" "8804036170" "70"
    "9001" "01" "0009" "0007" "02" "0004" "01" "0101" "0200")
SEEDS = {
    # DL NAS transport, UE policy container: Manage UE policy command
    "policy_ursp": (3, b"\x7e\x00\x68\x05" + lv_e(b"\x05\x01" + lv_e(policy_list(1, URSP)))),
    "policy_andsp": (3, b"\x7e\x00\x68\x05" + lv_e(b"\x05\x01" + lv_e(policy_list(2, b"\xde\xad")))),
    "policy_td": (3, b"\x7e\x00\x68\x05" + lv_e(b"\x05\x01" + lv_e(policy_list(1, URSP_TD)))),
    # UL NAS transport, Manage UE policy reject with a result
    "policy_result": (2, b"\x7e\x00\x67\x05" + lv_e(b"\x05\x03" + lv_e(bytes.fromhex("0100f110000100026f")))),
    # PDU session establishment accept: QoS rules, session AMBR
    "qos_rules": (3, bytes.fromhex("2e0101c211") + lv_e(bytes.fromhex(
        "010006313f0101ff09" "04001521251088020000000001020000000f830064" "0a05" "030001" "40"))
        + bytes.fromhex("06060103060103")),
    # PDU session modification command: mapped EPS bearer contexts
    "mapped_ctx": (3, bytes.fromhex("2e0100cb75") + lv_e(bytes.fromhex(
        "5000087201010904" "02fefe" "700001" "80" "60000dc10210" "0001000100010001000100"))),
    # ESM modify EPS bearer context request with a TFT (parameters list too)
    "esm_tft": (3, bytes.fromhex("5201c9360f3131" "0a0751" "03e807d03011" "0102abcd")),
    # Authentication result with an EAP-AKA' challenge request
    "eap_akap": (3, bytes.fromhex("7e005a00") + lv_e(bytes.fromhex(
        "01020044320100000105000011223344556677889900aabbccddeeff0102050000112233445566778899"
        "aabbccddeeff00180100011701000457"
        "4c414e" "00" "0b050000" "00000000000000000000000000000000"))),
    # Authentication request with EAP-5G (5G-NAS response form)
    "eap_5g": (2, bytes.fromhex("7e005700") + lv_e(bytes.fromhex(
        "02060020fe0028af000000030200" "0007" "020300f110" "0401" "05" "0003" "7e0041"))),
}

out = os.path.join(HERE, "nas_print_fuzz")
for name, (flags, pdu) in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([flags]) + pdu)
