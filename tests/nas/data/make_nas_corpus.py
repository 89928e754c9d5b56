#!/usr/bin/python3
# Writes nas_corpus.txt: one minimal valid NAS PDU per message (the header
# and the mandatory IEs of the message layouts of TS 24.501 8.2 and 8.3,
# TS 24.301 8.2 and 8.3 and TS 36.509 6), plus integrity-protected forms and
# the EPS service request. Each line: <dissector> <direction> <hex>, the
# direction being 0 (to the UE) or 1 (from the UE). Also writes the seeds of
# the nas_print fuzzer (first octet: bit 0 downlink, bit 1 detailed).
#
#   tests/nas/data/make_nas_corpus.py
import os

HERE = os.path.dirname(os.path.abspath(__file__))

GUTI5 = "000bf200f110014001" + "12345678"        # 5GS mobile identity, 5G-GUTI
STMSI5 = "0007f4014012345678"                    # 5GS mobile identity, 5G-S-TMSI
GUTI4 = "0bf600f110000101" + "12345678"          # EPS mobile identity, GUTI
IMSI = "08091010103254769" + "8"                 # mobile identity, IMSI 001010123456789
EAP_REQ = "000501010005" + "01"                  # EAP-Request/Identity
EAP_RSP = "000502010005" + "01"                  # EAP-Response/Identity
EAP_OK = "000403010004"                          # EAP-Success
SNSSAI = "0101"
UESEC5 = "02e0e0"
SM_STATUS = "2e0501d61a"                         # 5GSM status, PSI 5, PTI 1, cause 26
LPP_END = "08"                                   # LPP-Message {endTransaction TRUE}
CP_ACK = "0904"                                  # SMS CP-ACK (TS 24.011)

# 5GS mobility management: (type, direction, mandatory IE octets)
MM5 = [
    (0x41, 1, "71" + GUTI5),
    (0x42, 0, "0101" + "5e0121"),                # T3512 value (GPRS timer 3)
    (0x43, 1, ""),
    (0x44, 0, "07"),
    (0x45, 1, "71" + GUTI5),
    (0x46, 0, ""),
    (0x47, 0, "01"),
    (0x48, 1, ""),
    (0x4C, 1, "70" + STMSI5),
    (0x4D, 0, "07"),
    (0x4E, 0, ""),
    (0x4F, 1, "70"),
    (0x50, 0, SNSSAI + EAP_REQ),
    (0x51, 1, SNSSAI + EAP_RSP),
    (0x52, 0, SNSSAI + EAP_OK),
    (0x54, 0, ""),
    (0x55, 1, ""),
    (0x56, 0, "07" + "020000"),
    (0x57, 1, ""),
    (0x58, 0, ""),
    (0x59, 1, "14"),
    (0x5A, 0, "07" + EAP_OK),
    (0x5B, 0, "01"),
    (0x5C, 1, GUTI5),
    (0x5D, 0, "01" + "07" + UESEC5),
    (0x5E, 1, ""),
    (0x5F, 1, "18"),
    (0x64, 1, "60"),
    (0x65, 0, "01"),
    (0x66, 1, ""),
    (0x67, 1, "01" + "%04x" % (len(SM_STATUS) // 2) + SM_STATUS),
    (0x68, 0, "01" + "%04x" % (len(SM_STATUS) // 2) + SM_STATUS),
]
# 5GS session management (PDU session 1, PTI 1)
SM5 = [
    (0xC1, 1, "ffff"),
    (0xC2, 0, "11" + "0006" + "010003" + "30ff01" + "06060001060001"),
    (0xC3, 0, "1a"),
    (0xC5, 0, EAP_REQ),
    (0xC6, 1, EAP_RSP),
    (0xC7, 0, ""),
    (0xC9, 1, ""),
    (0xCA, 0, "1a"),
    (0xCB, 0, ""),
    (0xCC, 1, ""),
    (0xCD, 1, "1a"),
    (0xD1, 1, ""),
    (0xD2, 0, "1a"),
    (0xD3, 0, "24"),
    (0xD4, 1, ""),
    (0xD6, 1, "60"),
]
# EPS mobility management
MM4 = [
    (0x41, 1, "71" + GUTI4 + "02e0e0" + "000402" + "01d011"),
    (0x42, 0, "01" + "21" + "060000f1100001" + "00045201e81a"),
    (0x43, 1, "00035200c2"),
    (0x44, 0, "11" + "160145"),                  # T3402 value (GPRS timer 2)
    (0x45, 1, "71" + GUTI4),
    (0x45, 0, "02"),
    (0x46, 0, ""),
    (0x48, 1, "70" + GUTI4),
    (0x49, 0, "00"),
    (0x4A, 1, ""),
    (0x4B, 0, "09"),
    (0x4C, 1, "70" + "05f412345678"),
    (0x4D, 1, "70"),
    (0x4E, 0, "09"),
    (0x4F, 0, ""),
    (0x50, 0, GUTI4),
    (0x51, 1, ""),
    (0x52, 0, "07" + "00112233445566778899aabbccddeeff" + "10" + "00112233445566778899aabbccddeeff"),
    (0x53, 1, "08" + "0011223344556677"),
    (0x54, 0, ""),
    (0x55, 0, "01"),
    (0x56, 1, IMSI),
    (0x5C, 1, "14"),
    (0x5D, 0, "12" + "07" + "02e0e0"),
    (0x5E, 1, ""),
    (0x5F, 1, "17"),
    (0x60, 1, "60"),
    (0x61, 0, ""),
    (0x62, 0, "02" + CP_ACK),
    (0x63, 1, "02" + CP_ACK),
    (0x64, 0, "00"),
    (0x68, 0, "01" + "0001" + LPP_END),
    (0x69, 1, "01" + "0001" + LPP_END),
]
# EPS session management (EBI 5, PTI 1; PDN connectivity with EBI 0)
SM4 = [
    (0xC1, 0, "0109" + "0403696e74" + "05010a000001"),
    (0xC2, 1, ""),
    (0xC3, 1, "1a"),
    (0xC5, 0, "05" + "0101" + "0140"),
    (0xC6, 1, ""),
    (0xC7, 1, "1a"),
    (0xC9, 0, ""),
    (0xCA, 1, ""),
    (0xCB, 1, "1a"),
    (0xCD, 0, "24"),
    (0xCE, 1, ""),
    (0xD0, 1, "11"),
    (0xD1, 0, "1a"),
    (0xD2, 1, "05"),
    (0xD3, 0, "1a"),
    (0xD4, 1, "05" + "0140" + "0101"),
    (0xD5, 0, "1a"),
    (0xD6, 1, "05" + "0140"),
    (0xD7, 0, "1a"),
    (0xD9, 0, ""),
    (0xDA, 1, ""),
    (0xDB, 0, "0101"),
    (0xE8, 1, "60"),
    (0xEB, 1, "000100"),
]
# Test procedures (TS 36.509)
# One PDU per structured IE printer family: SUCI with each protection scheme,
# 5G-GUTI with NSSAI, EPS QoS with APN-AMBR and PCO (DNS and P-CSCF), and
# QoS flow descriptions: (dissector, direction, hex)
SUCI_KEY_A = "".join("%02x" % (0xA0 + i) for i in range(32))
SUCI_KEY_B = "02" + "".join("%02x" % (0xB0 + i) for i in range(32))
SUCI_TAIL = "0102030405" + "c0c1c2c3c4c5c6c7"    # ciphertext, MAC tag
FAMILY = [
    ("nas-5gs", 1, "7e004171" + "000b" + "0100f110214300002143f5"),
    ("nas-5gs", 1, "7e004171" + "0035" + "0100f11021430105" + SUCI_KEY_A + SUCI_TAIL),
    ("nas-5gs", 1, "7e004171" + "0036" + "0100f11021430205" + SUCI_KEY_B + SUCI_TAIL),
    ("nas-5gs", 1, "7e004171" + GUTI5 + "2f05" + "0401000001"),
    ("nas-eps_plain", 0, "5201c1" + "050140404040" + "0403696e74" + "05010a000001" + "5e024040" +
     "270f" + "80" + "000d0408080808" + "000c0401020304"),
    ("nas-5gs", 0, "2e0101c2" + "11" + "0006010003" + "30ff01" + "06060001060001" + "79000b" +
     "012042" + "010109" + "0403060064"),
]



def lv_e(h):
    return "%04x" % (len(h) // 2) + h


def eap_attr(t, body):
    body += "00" * (-(len(body) // 2 + 2) % 4)
    return "%02x%02x" % (t, (len(body) // 2 + 2) // 4) + body


def eap(code, ident, data):
    return "%02x%02x%04x" % (code, ident, 4 + len(data) // 2) + data


# UE policy (TS 24.501 D.6.2): one sublist, PLMN 001/01, instruction UPSC 1,
# one URSP part: rule 9, IPv4 remote 198.51.100.0/24 and UDP, routes 7 (SSC
# mode 1, S-NSSAI SST 1, DNN "internet") and 8 (non-3GPP access)
URSP_RULE = lv_e("09" + lv_e("10c6336400ffffff00" "3011") +
                 lv_e(lv_e("07" + lv_e("0101" "020101" "040908696e7465726e6574")) +
                      lv_e("08" + lv_e("1002"))))
POLICY_CMD = "0501" + lv_e(lv_e("00f110" + lv_e("0001" + lv_e("01" + URSP_RULE))))
POLICY_REJ = "0503" + lv_e("0100f110000100026f")
# QoS rules: the default rule 1 (match-all, QFI 9) and rule 4 (filter 5:
# IPv4 remote 198.51.100.0/24, remote ports 8000-8015, TCP; precedence 10, QFI 5)
QOS_RULES = ("010006313f0101ff09" + "04" +
             lv_e("2135" "10" "10c6336400ffffff00" "511f401f4f" "3006" "0a05"))
# mapped EPS bearer context 5: create, EPS QoS QCI 9 and a TFT (filter 1,
# precedence 10, remote port 53)
MAPPED = "50" + lv_e("52" "010109" "0307" "21310a03500035")
# TFT of two filters: 1 (both ways, precedence 10, remote ports 1000-2000),
# 5 (uplink, precedence 33, local port 5060, UDP)
TFT = "22" "310a05" "5103e807d0" "252105" "4013c43011"
EAP_AKAP = eap(1, 2, "32010000" + eap_attr(1, "0000" + "00112233445566778899aabbccddeeff") +
               eap_attr(2, "0000" + "ffeeddccbbaa99887766554433221100") +
               eap_attr(24, "0001") + eap_attr(23, "0004" + "574c414e") +
               eap_attr(11, "00" * 18))
EAP_AKAP_RSP = eap(2, 2, "32010000" + eap_attr(3, "0040" + "0102030405060708") +
                   eap_attr(11, "00" * 18))
FAMILY += [
    ("nas-5gs", 0, "7e006805" + lv_e(POLICY_CMD)),
    ("nas-5gs", 1, "7e006705" + lv_e(POLICY_REJ)),
    ("nas-5gs", 0, "2e0101c2" + "11" + lv_e(QOS_RULES) + "06060001060001"),
    ("nas-5gs", 0, "2e0101cb" + "75" + lv_e(MAPPED)),
    ("nas-eps_plain", 0, "5201c9" + "36" + "%02x" % (len(TFT) // 2) + TFT),
    ("nas-5gs", 0, "7e005600020000" + "78" + lv_e(EAP_AKAP)),
    ("nas-5gs", 1, "7e0057" + "78" + lv_e(EAP_AKAP_RSP)),
]

TP = [(0x80, 0, "0000"), (0x81, 1, ""), (0x82, 0, ""), (0x83, 1, ""), (0x84, 0, "00"),
      (0x85, 1, ""), (0x86, 0, ""), (0x87, 1, ""), (0x88, 0, "00")]


def main():
    rows = []
    for t, d, ies in MM5:
        rows.append(("nas-5gs", d, "7e00%02x" % t + ies))
    for t, d, ies in SM5:
        rows.append(("nas-5gs", d, "2e0101%02x" % t + ies))
    for t, d, ies in MM4:
        rows.append(("nas-eps_plain", d, "07%02x" % t + ies))
    for t, d, ies in SM4:
        ebi = "02" if t == 0xD0 else "52"
        rows.append(("nas-eps_plain", d, ebi + "01%02x" % t + ies))
    for t, d, ies in TP:
        rows.append(("nas-eps_plain", d, "0f%02x" % t + ies))
    # integrity protected: MAC, sequence number, then the plain message
    rows.append(("nas-5gs", 1, "7e0112345678" + "01" + "7e0041" + "71" + GUTI5))
    rows.append(("nas-eps", 1, "17" + "12345678" + "02" + "0741" + "71" + GUTI4 + "02e0e0" +
                 "000402" + "01d011"))
    rows.append(("nas-eps", 0, "27" + "12345678" + "03" + "0755" + "01"))
    # EPS service request (security header 12)
    rows.append(("nas-eps", 1, "c7211234"))
    rows.extend(FAMILY)
    with open(os.path.join(HERE, "nas_corpus.txt"), "w") as f:
        f.write("# Minimal NAS PDUs (TS 24.501, TS 24.301, TS 36.509); written by make_nas_corpus.py\n")
        for dis, d, h in rows:
            f.write("%s %d %s\n" % (dis, d, h))
    seeds = os.path.join(HERE, "nas_print_fuzz")
    os.makedirs(seeds, exist_ok=True)
    for n, (dis, d, h) in enumerate(rows):
        with open(os.path.join(seeds, "%03d" % n), "wb") as f:
            f.write(bytes([2 | (1 - d)]) + bytes.fromhex(h))


if __name__ == "__main__":
    main()
