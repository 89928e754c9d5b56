// EAP: the trace text with its faults, the codec and builders read back by
// tshark's eap dissector, EAP-5G, and the keys and MACs against independent
// truth: the RFC 5448 Appendix C vectors (typed from the RFC), the FIPS 186-2
// Appendix 3.1 example, and a python script written from RFC 4187 7 and FIPS
// 186-2 (data/eap_aka_keys.py) with python's hmac for AT_MAC.
// GCC 12 at -O3 reports a false -Wstringop-overflow in PduPcap::add() here
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "nas/eap.h"

#include "trace_test_util.h"

#include "common/asn1.h"
#include "l2/crypto_hash.h"
#include "libcutils/alloc.h"
#include "nas/nas_msg.h"
#include "nas/nas_print.h"

#include <string.h>

using namespace trace_test;

namespace
{

std::string
text_of(const std::vector<uint8_t> &p, int indent = 0)
{
    // a private copy of exactly the packet, so that ASan sees a read past it
    uint8_t *copy = new uint8_t[p.size() + 1];
    memcpy(copy, p.data(), p.size());
    char *t = eap_msg_to_text(copy, (int)p.size(), indent);
    delete[] copy;
    EXPECT_NE(t, nullptr);
    std::string s = t ? t : "";
    tvk_free(t);
    return s;
}

std::vector<uint8_t>
take(uint8_t *p, int n)
{
    EXPECT_GT(n, 0);
    std::vector<uint8_t> v(p, p + (n > 0 ? n : 0));
    asn1_free(p);
    return v;
}

std::vector<uint8_t>
hx(const char *s)
{
    return from_hex(s);
}

std::string
python(const std::string &args)
{
    int st = 0;
    std::string out =
            run_command("/usr/bin/python3 " + data_path("eap_aka_keys.py") + " " + args, &st);
    EXPECT_EQ(st, 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

bool
have_python()
{
    return access("/usr/bin/python3", X_OK) == 0;
}

TEST(EapText, Faults)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> pkt;
        std::string text;
    } cases[] = {
            {"length field 8 of 10 octets", hx("01070008170100000000"), "Length incorrect 8 10\n"},
            {"Success of 5 octets", hx("0307000500"), "Length incorrect\n"},
            {"Success", hx("03070004"), "Type: EAP Success\nIdentifier: 7\n"},
            {"Failure", hx("04090004"), "Type: EAP Failure\nIdentifier: 9\n"},
            {"code 5", hx("05010004"), "Unknown message\n"},
            {"Identity response", hx("0201000b01757365723031"),
             "Type: EAP Identity response\nIdentifier: 1\nData: 757365723031\n"},
            {"empty", {}, "Length incorrect 65535 0\n"},
            // AT_RAND, then an attribute with length octet 0
            {"zero attribute length",
             hx("01020020320100000105000000112233445566778899aabbccddeeff0b000000"),
             "Type: EAP AKA' Challenge request\nIdentifier: 2\nAT_RAND:\n"
             "  0105000000112233445566778899aabbccddeeff\nInvalid message\n"},
            // type 200 (skippable, unknown), then AT_RESULT_IND: the walk goes on
            {"unknown attribute", hx("0203001032010000c801abcd87010000"),
             "Type: EAP AKA' Challenge response\nIdentifier: 3\n"
             "Attribute type unknown: 200\n  c801abcd\nAT_RESULT_IND:\n  87010000\n"},
            // 5G-NAS request: the NAS-PDU length right after the spare octet
            {"5G-NAS request", hx("0105001201fe0028af000000030200000400000000"), ""},
            {"5G-Start", hx("01050010fe0028af0000000301000000"), ""},
            {"Message-Id 3", hx("0105000ffe0028af00000003030000"),
             "Type: EAP-Request/Expanded types\nIdentifier: 5\nVendor-Id: 0028af\n"
             "Vendor-Type: 00000003\nMessage-Id: 3\nSpare: 0\nUnknown 5G message\n"},
            {"expanded too short", hx("0105000cfe0028af00000003"),
             "Type: EAP-Request/Expanded types\nIdentifier: 5\nInvalid message\n"},
    };
    // the 5G-NAS request of 4 NAS-PDU octets, fixed up
    cases[9].pkt = hx("01050014fe0028af0000000302000004"
                      "7e005c00");
    cases[9].text = "Type: EAP-Request/Expanded types\nIdentifier: 5\nVendor-Id: 0028af\n"
                    "Vendor-Type: 00000003\nMessage-Id: 2\nSpare: 0\nNAS-PDU length: 4\n"
                    "NAS-PDU: 7e005c00\n";
    cases[10].text = "Type: EAP-Request/Expanded types\nIdentifier: 5\nVendor-Id: 0028af\n"
                     "Vendor-Type: 00000003\nMessage-Id: 1\nSpare: 0\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(c.pkt), c.text);
    }
    // a 5G-NAS response: its AN parameters first (GUAMI, an unknown type 9),
    // then the NAS-PDU; lines after the first indented
    std::vector<uint8_t> rsp = hx("02060024fe0028af000000030200"
                                  "000b"
                                  "0106"
                                  "00f110010203"
                                  "0901aa"
                                  "0003"
                                  "7e0041");
    rsp[3] = (uint8_t)rsp.size();
    EXPECT_EQ(text_of(rsp, 2), "Type: EAP-Response/Expanded types\n  Identifier: 6\n"
                               "  Vendor-Id: 0028af\n  Vendor-Type: 00000003\n  Message-Id: 2\n"
                               "  Spare: 0\n  AN-parameters length: 11\n  AN-parameters:\n"
                               "    GUAMI: 00f110010203\n    AN type 9\n"
                               "  NAS-PDU length: 3\n  NAS-PDU: 7e0041\n");
    // an AN parameter running past its list
    std::vector<uint8_t> bad = hx("02060016fe0028af000000030200"
                                  "0003"
                                  "0106aa");
    bad[3] = (uint8_t)bad.size();
    EXPECT_EQ(text_of(bad).substr(text_of(bad).find("AN-parameters:")),
              "AN-parameters:\n  Invalid AN length\n");
    // every prefix and one-bit change of these: no read past the packet
    for (const Case &c : cases)
        for (size_t n = 0; n < c.pkt.size(); n++) {
            std::vector<uint8_t> v(c.pkt.begin(), c.pkt.begin() + (long)n);
            text_of(v);
            for (size_t b = 0; b < n * 8; b += 3) {
                std::vector<uint8_t> m = v;
                m[b / 8] ^= (uint8_t)(0x80 >> (b % 8));
                if (m.size() >= 4) { // keep the length field true, so the walk runs
                    m[2] = (uint8_t)(m.size() >> 8);
                    m[3] = (uint8_t)m.size();
                }
                text_of(m);
            }
        }
}

// The NAS trace prints the "EAP message" IE through the EAP text.
TEST(EapText, InTheNasTrace)
{
    LogCtx *log = lte_log_new(0);
    ASSERT_NE(log, nullptr);
    LogCapture out;
    out.attach(log);
    const uint8_t pdu[] = {0x7E, 0x00, 0x5A, 0x00, 0x00, 0x04, 0x03, 0x07, 0x00, 0x04};
    NasPrintCtx ctx = {};
    ctx.log = log;
    ctx.indent = 2;
    nas_print_msg(&ctx, pdu, sizeof pdu, 1, NAS_DIR_DL);
    std::string t = out.text();
    EXPECT_NE(t.find("  EAP message:\n    Type: EAP Success\n    Identifier: 7\n"),
              std::string::npos)
            << t;
    EXPECT_EQ(t.find("Data ="), std::string::npos) << t;
    out.detach(log);
    lte_log_free(log);
}

TEST(EapCodec, DecodeResults)
{
    struct Case {
        const char *hex;
        int result;
    } cases[] = {
            {"010100", EAP_DECODE_SHORT},
            {"01010004", EAP_DECODE_SHORT},
            {"00010004", EAP_DECODE_BAD_CODE},
            {"05010004", EAP_DECODE_BAD_CODE},
            {"0301000500", EAP_DECODE_LENGTH},
            {"01010009", EAP_DECODE_LENGTH},
            {"010100050d", EAP_DECODE_LENGTH},                         // EAP-TLS without flags
            {"010100070d8000", EAP_DECODE_LENGTH},                     // L set, length cut
            {"0101000563", EAP_DECODE_UNKNOWN},                        // type 99
            {"0101000817630000", EAP_DECODE_UNKNOWN},                  // AKA subtype 99
            {"010100101701000001030000aabbccdd", EAP_DECODE_BAD_ATTR}, // AT_RAND of 3 units
            {"0101000c1701000001050000", EAP_DECODE_BAD_ATTR},         // past the packet
            {"0101000c1701000003010000", EAP_DECODE_UNKNOWN_ATTR},     // AT_RES in a request
            {"0201000c1701000081010000", 12},                          // 129 skipped
            {"03010004", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<uint8_t> p = hx(c.hex);
        EapMsg *m = nullptr;
        int mac = 0;
        EXPECT_EQ(eap_decode_msg(&m, &mac, p.data(), (int)p.size()), c.result);
        EXPECT_EQ(m != nullptr, c.result >= 0);
        eap_msg_free(m);
    }
}

struct Built {
    const char *name;
    std::vector<uint8_t> pkt;
};

std::vector<Built>
all_builders(const uint8_t k_aut[16])
{
    std::vector<Built> v;
    uint8_t *o = nullptr;
    const uint8_t rand[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                              0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};
    const uint8_t autn[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t res[8] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};
    const uint8_t auts[14] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    v.push_back({"success", take(o, build_eap_success(&o, 1))});
    v.push_back({"failure", take(o, build_eap_failure(&o, 2))});
    v.push_back({"identity request", take(o, build_eap_identity_request(&o, 3))});
    v.push_back(
            {"identity response",
             take(o, build_eap_identity_response(&o, 4, (const uint8_t *)"0001010123456789", 16))});
    v.push_back({"md5 request", take(o, build_eap_md5_challenge_request(&o, 5, rand, 16))});
    v.push_back({"md5 response", take(o, build_eap_md5_challenge_rsp(&o, 6, autn, 16))});
    v.push_back({"gtc request", take(o, build_eap_gtc_request(&o, 7, "Password", 8))});
    v.push_back({"gtc response", take(o, build_eap_gtc_response(&o, 8, "secret", 6))});
    v.push_back({"aka challenge request",
                 take(o, build_eap_aka_challenge_request(&o, 9, rand, autn, k_aut))});
    v.push_back({"aka challenge response",
                 take(o, build_eap_aka_challenge_response(&o, 10, res, 8, k_aut))});
    v.push_back({"aka reject", take(o, build_eap_aka_authentication_reject(&o, 11))});
    v.push_back({"aka client error", take(o, build_eap_aka_client_error(&o, 12, 0))});
    v.push_back({"aka sync failure", take(o, build_eap_aka_sync_failure(&o, 13, auts))});
    return v;
}

// Every builder's packet decodes, encodes back to the same octets, prints,
// and tshark's eap dissector reads the code, identifier, length, type,
// subtype and attribute types and lengths that our text shows.
TEST(EapCodec, BuildersDecodeReencodeAndTshark)
{
    const uint8_t k_aut[16] = {0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    std::vector<Built> built = all_builders(k_aut);
    // AKA' packets through the encoder: challenge request with AT_KDF and
    // AT_KDF_INPUT, identity request and response
    {
        EapMsg *m = eap_msg_new(eap_msg_desc_find(1, EAP_TYPE_AKA_PRIME, EAP_AKA_CHALLENGE), 20);
        ASSERT_NE(m, nullptr);
        memset(m->rand, 0x5a, 16);
        memset(m->autn, 0xa5, 16);
        m->kdf = 1;
        const char *net = "5G:mnc001.mcc001.3gppnetwork.org";
        m->kdf_input.buf = static_cast<uint8_t *>(tvk_malloc(strlen(net)));
        memcpy(m->kdf_input.buf, net, strlen(net));
        m->kdf_input.len = (uint32_t)strlen(net);
        m->result_ind_present = 1;
        uint8_t k32[32] = {7};
        uint8_t *o = nullptr;
        built.push_back({"aka' challenge request", take(o, eap_encode_msg(&o, m, k32, 32))});
        eap_msg_free(m);
        m = eap_msg_new(eap_msg_desc_find(1, EAP_TYPE_AKA_PRIME, EAP_AKA_IDENTITY), 21);
        m->any_id_req_present = 1;
        built.push_back({"aka' identity request", take(o, eap_encode_msg(&o, m, nullptr, 0))});
        eap_msg_free(m);
        m = eap_msg_new(eap_msg_desc_find(2, EAP_TYPE_AKA_PRIME, EAP_AKA_IDENTITY), 21);
        m->identity_present = 1;
        m->identity.buf = static_cast<uint8_t *>(tvk_malloc(5));
        memcpy(m->identity.buf, "0user", 5);
        m->identity.len = 5;
        built.push_back({"aka' identity response", take(o, eap_encode_msg(&o, m, nullptr, 0))});
        eap_msg_free(m);
        // an AT_MAC without K_aut is refused
        m = eap_msg_new(eap_msg_desc_find(2, EAP_TYPE_AKA_PRIME, EAP_AKA_NOTIFICATION), 22);
        EXPECT_EQ(eap_encode_msg(&o, m, nullptr, 0), -1);
        EXPECT_EQ(o, nullptr);
        eap_msg_free(m);
    }
    // EAP-5G both ways
    {
        Eap5gParams p;
        eap_5g_params_init(&p);
        p.msg_id = EAP_5G_NAS;
        const uint8_t nas[] = {0x7E, 0x00, 0x41, 0x79};
        p.nas_pdu.buf = static_cast<uint8_t *>(tvk_malloc(sizeof nas));
        memcpy(p.nas_pdu.buf, nas, sizeof nas);
        p.nas_pdu.len = sizeof nas;
        p.plmn_present = 1;
        p.plmn.buf = static_cast<uint8_t *>(tvk_malloc(3));
        memcpy(p.plmn.buf, "\x00\xf1\x10", 3);
        p.plmn.len = 3;
        uint8_t *o = nullptr;
        built.push_back({"eap-5g response", take(o, eap_5g_encode(&o, &p, NAS_DIR_UL, 30))});
        built.push_back({"eap-5g request", take(o, eap_5g_encode(&o, &p, NAS_DIR_DL, 31))});
        std::vector<uint8_t> rsp = built[built.size() - 2].pkt;
        Eap5gParams q;
        ASSERT_EQ(eap_5g_decode(&q, rsp.data() + 5, (int)rsp.size() - 5, NAS_DIR_UL), 0);
        EXPECT_EQ(q.msg_id, EAP_5G_NAS);
        EXPECT_EQ(q.plmn_present, 1);
        EXPECT_EQ(to_hex(q.plmn.buf, q.plmn.len), "00f110");
        EXPECT_EQ(q.guami_present, 0);
        EXPECT_EQ(to_hex(q.nas_pdu.buf, q.nas_pdu.len), "7e004179");
        eap_5g_params_free(&q);
        // cut in its NAS-PDU, or with another vendor type: refused
        EXPECT_EQ(eap_5g_decode(&q, rsp.data() + 5, (int)rsp.size() - 6, NAS_DIR_UL), -1);
        std::vector<uint8_t> other = rsp;
        other[5 + 6] = 4;
        EXPECT_EQ(eap_5g_decode(&q, other.data() + 5, (int)other.size() - 5, NAS_DIR_UL), -1);
        // a PLMN of 2 octets is refused
        std::vector<uint8_t> bad = rsp;
        bad[5 + 9 + 2 + 1] = 2;
        EXPECT_EQ(eap_5g_decode(&q, bad.data() + 5, (int)bad.size() - 5, NAS_DIR_UL), -1);
        p.msg_id = EAP_5G_STOP;
        built.push_back({"eap-5g stop", take(o, eap_5g_encode(&o, &p, NAS_DIR_DL, 32))});
        eap_5g_params_free(&p);
    }

    PduPcap pcap;
    for (const Built &b : built) {
        SCOPED_TRACE(b.name);
        EapMsg *m = nullptr;
        int mac = -2;
        ASSERT_EQ(eap_decode_msg(&m, &mac, b.pkt.data(), (int)b.pkt.size()), (int)b.pkt.size());
        const bool has_mac = strstr(b.name, "aka challenge") || strstr(b.name, "aka' challenge");
        EXPECT_EQ(mac >= 0, has_mac);
        uint8_t *o = nullptr;
        const uint8_t k32[32] = {7};
        const bool prime = strstr(b.name, "aka'") != nullptr;
        std::vector<uint8_t> again =
                take(o, eap_encode_msg(&o, m, prime ? k32 : k_aut, prime ? 32 : 16));
        EXPECT_EQ(to_hex(again.data(), again.size()), to_hex(b.pkt.data(), b.pkt.size()));
        eap_msg_free(m);
        pcap.add("eap", b.pkt);
    }
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    std::vector<std::vector<std::string>> rows = pcap.fields_all(
            {"eap.code", "eap.id", "eap.len", "eap.type", "eap.aka.subtype", "eap.aka.subtype.type",
             "eap.aka.subtype.len", "_ws.malformed", "eap.ext.vendor_id", "eap.ext.vendor_type"});
    ASSERT_EQ(rows.size(), built.size());
    for (size_t i = 0; i < built.size(); i++) {
        const std::vector<uint8_t> &p = built[i].pkt;
        SCOPED_TRACE(built[i].name);
        std::string t = text_of(p);
        EXPECT_EQ(t.find("Invalid"), std::string::npos) << t;
        EXPECT_EQ(rows[i][0], std::to_string(p[0]));
        EXPECT_EQ(rows[i][1], std::to_string(p[1]));
        EXPECT_EQ(rows[i][2], std::to_string(p.size()));
        EXPECT_EQ(rows[i][3], p.size() > 4 ? std::to_string(p[4]) : "");
        EXPECT_TRUE(rows[i][7].empty()) << "malformed";
        // our identifier line, and the type and length octets at the head
        // of each attribute's hex line
        EXPECT_NE(t.find("Identifier: " + std::to_string(p[1]) + "\n"), std::string::npos);
        if (p.size() > 4 && (p[4] == EAP_TYPE_AKA || p[4] == EAP_TYPE_AKA_PRIME)) {
            EXPECT_EQ(rows[i][4], std::to_string(p[5]));
            std::string types, lens;
            for (const std::string &l : lines_of(t)) {
                if (l.compare(0, 2, "  "))
                    continue;
                std::vector<uint8_t> a = from_hex(l.substr(2));
                types += (types.empty() ? "" : ",") + std::to_string(a[0]);
                lens += (lens.empty() ? "" : ",") + std::to_string(a[1]);
            }
            EXPECT_EQ(rows[i][5], types) << t;
            EXPECT_EQ(rows[i][6], lens) << t;
        }
        if (p.size() > 4 && p[4] == EAP_TYPE_EXPANDED) {
            EXPECT_NE(t.find("Vendor-Id: 0028af\nVendor-Type: 00000003\n"), std::string::npos);
            EXPECT_EQ(rows[i][8], "0x28af"); // 3GPP
        }
    }
}

/* ---- Keys ---- */

TEST(EapKeys, Rfc5448AppendixC)
{
    // identity 0555444333222111 in all four cases
    struct Vector {
        const char *net, *ck, *ik, *autn, *ck_p, *ik_p, *k_aut, *emsk;
    } vectors[] = {
            {"WLAN", "5349fbe098649f948f5d2e973a81c00f", "9744871ad32bf9bbd1dd5ce54e3e2e5a",
             "bb52e91c747ac3ab2a5c23d15ee351d5", "0093962d0dd84aa5684b045c9edffa04",
             "ccfc230ca74fcc96c0a5d61164f5a76c",
             "0842ea722ff6835bfa2032499fc3ec23c2f0e388b4f07543ffc677f1696d71ea",
             "f861703cd775590e16c7679ea3874ada866311de290764d760cf76df647ea01c"
             "313f69924bdd7650ca9bac141ea075c4ef9e8029c0e290cdbad5638b63bc23fb"},
            {"HRPD", "5349fbe098649f948f5d2e973a81c00f", "9744871ad32bf9bbd1dd5ce54e3e2e5a",
             "bb52e91c747ac3ab2a5c23d15ee351d5", "3820f0277fa5f77732b1fb1d90c1a0da",
             "db94a0ab557ef6c9ab48619ca05b9a9f",
             "5b4acaef62c6ebb8882b2f3d534c4b35277337a00184f20ff25d224c04be2afd",
             "c891d5f20f148a1007553e2dea555c9cb672e9675f4a66b4bafa027379f93aee"
             "539a5979d0a0042b9d2ae28bed3b17a31dc8ab75072b80bd0c1da612466e402c"},
            {"WLAN", "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0", "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0",
             "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0", "cd4c8e5c68f57dd1d7d7dfd0c538e577",
             "3ece6b705dbbf7dfc459a11280c65524",
             "c40700e7722483ae3dc7139eb0b88bb558cb3081eccd057f9207d1286ee7dd53",
             "724de00bdb9e568187be3fe746114557d5018779537ee37f4d3c6c738cb97b9d"
             "c651bc19bfadc344ffe2b52ca78bd8316b51dacc5f2b1440cb9515521cc7ba23"},
            {"HRPD", "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0", "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0",
             "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0", "8310a71ce6f754889613da8f64d5fb46",
             "5adf14360ae838192db23f6fcb7f8c76",
             "3e1d2aa4e677025cfd862a4be18361a13a645765571463df833a9759e8099879",
             "7fb56813838adafa99d140c2f198f6dacebfb6afee444961105402b508c7f363"
             "352cb2919644b50463e6a69354150147ae09cbc54b8a651d8787a6893ed8536d"},
    };
    const char *identity = "0555444333222111";
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.ck_p);
        std::vector<uint8_t> ck = hx(v.ck), ik = hx(v.ik), autn = hx(v.autn);
        uint8_t ck_p[16], ik_p[16];
        eap_aka_prime_derive_ck_ik(ck.data(), ik.data(), autn.data(), (const uint8_t *)v.net,
                                   (int)strlen(v.net), ck_p, ik_p);
        EXPECT_EQ(to_hex(ck_p, 16), v.ck_p);
        EXPECT_EQ(to_hex(ik_p, 16), v.ik_p);
        uint8_t k_aut[32], emsk[64];
        eap_aka_prime_derive_keys((const uint8_t *)identity, 16, ck_p, ik_p, k_aut, emsk);
        EXPECT_EQ(to_hex(k_aut, 32), v.k_aut);
        EXPECT_EQ(to_hex(emsk, 64), v.emsk);
    }
}

TEST(EapKeys, AkaKeysAndMacsAgainstPython)
{
    // FIPS 186-2 Appendix 3.1 example (XKEY bd02...b6): the first two outputs
    uint8_t x[40];
    crypto_fips186_2_prf(x, 40, hx("bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6").data());
    EXPECT_EQ(to_hex(x, 40), "2070b3223dba372fde1c0ffc7b2e3b498b260614"
                             "3c6c18bacb0f6c55babb13788e20d737a3275116");
    if (!have_python())
        NORVEX_SKIP("/usr/bin/python3 not found");
    EXPECT_EQ(python("--prf bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6 40"), to_hex(x, 40));
    uint8_t longer[163];
    crypto_fips186_2_prf(longer, sizeof longer,
                         hx("00112233445566778899aabbccddeeff00112233").data());
    EXPECT_EQ(python("--prf 00112233445566778899aabbccddeeff00112233 163"),
              to_hex(longer, sizeof longer));
    struct Case {
        const char *identity, *ik, *ck;
    } cases[] = {
            {"0001010123456789@wlan.mnc001.mcc001.3gppnetwork.org",
             "00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100"},
            {"", "0102030405060708090a0b0c0d0e0f10", "a1a2a3a4a5a6a7a8a9aaabacadaeafb0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.identity);
        std::vector<uint8_t> ik = hx(c.ik), ck = hx(c.ck);
        uint8_t k_aut[16], msk[64];
        eap_aka_derive_keys((const uint8_t *)c.identity, (int)strlen(c.identity), ik.data(),
                            ck.data(), nullptr, k_aut, msk);
        std::string id_hex = to_hex((const uint8_t *)c.identity, strlen(c.identity));
        std::vector<std::string> w =
                split(python((id_hex.empty() ? "''" : id_hex) + " " + c.ik + " " + c.ck));
        ASSERT_EQ(w.size(), 5u);
        EXPECT_EQ(to_hex(k_aut, 16), w[2]);
        EXPECT_EQ(to_hex(msk, 64), w[3]);
    }
    // HMACs of every digest against python's hmac
    const std::vector<uint8_t> key = hx("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                               data = hx("4869205468657265");
    const char *names[] = {"sha1", "md5", "sha256", "sha384", "sha512"};
    for (int d = 0; d < 5; d++) {
        uint8_t out[64];
        const int n =
                crypto_hmac(out, d, key.data(), (int)key.size(), data.data(), (int)data.size());
        ASSERT_GT(n, 0);
        EXPECT_EQ(to_hex(out, (size_t)n),
                  python(std::string("--hmac ") + names[d] + " " + to_hex(key.data(), key.size()) +
                         " " + to_hex(data.data(), data.size())));
    }
    uint8_t out[64];
    EXPECT_EQ(crypto_hmac(out, 5, key.data(), 4, data.data(), 4), -1);
    // AT_MAC of AKA (HMAC-SHA-1) and AKA' (HMAC-SHA-256) against python, and
    // the check: 0, the MAC octets zeroed; a changed octet fails
    const uint8_t k_aut[16] = {0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    const uint8_t k32[32] = {7};
    std::vector<Built> built = all_builders(k_aut);
    for (const Built &b : built) {
        EapMsg *m = nullptr;
        int mac = -1;
        ASSERT_GT(eap_decode_msg(&m, &mac, b.pkt.data(), (int)b.pkt.size()), 0);
        eap_msg_free(m);
        if (mac < 0)
            continue;
        SCOPED_TRACE(b.name);
        std::vector<uint8_t> zeroed = b.pkt;
        memset(&zeroed[mac], 0, 16);
        std::string want = python("--hmac sha1 " + to_hex(k_aut, 16) + " " +
                                  to_hex(zeroed.data(), zeroed.size()));
        EXPECT_EQ(to_hex(&b.pkt[mac], 16), want.substr(0, 32));
        std::vector<uint8_t> p = b.pkt;
        EXPECT_EQ(eap_aka_check_mac(k_aut, 16, p.data(), (int)p.size(), mac), 0);
        EXPECT_EQ(to_hex(p.data(), p.size()), to_hex(zeroed.data(), zeroed.size()));
        p = b.pkt;
        p[1] ^= 1;
        EXPECT_EQ(eap_aka_check_mac(k_aut, 16, p.data(), (int)p.size(), mac), -1);
        EXPECT_EQ(eap_aka_check_mac(k_aut, 16, p.data(), mac + 15, mac), -1);
    }
    EapMsg *m = eap_msg_new(eap_msg_desc_find(2, EAP_TYPE_AKA_PRIME, EAP_AKA_CHALLENGE), 3);
    m->res.buf = static_cast<uint8_t *>(tvk_malloc(4));
    memcpy(m->res.buf, "\x01\x02\x03\x04", 4);
    m->res.len = 4;
    uint8_t *o = nullptr;
    std::vector<uint8_t> p = take(o, eap_encode_msg(&o, m, k32, 32));
    eap_msg_free(m);
    int mac = -1;
    ASSERT_GT(eap_decode_msg(&m, &mac, p.data(), (int)p.size()), 0);
    eap_msg_free(m);
    std::vector<uint8_t> zeroed = p;
    memset(&zeroed[mac], 0, 16);
    EXPECT_EQ(to_hex(&p[mac], 16), python("--hmac sha256 " + to_hex(k32, 32) + " " +
                                          to_hex(zeroed.data(), zeroed.size()))
                                           .substr(0, 32));
    EXPECT_EQ(eap_aka_prime_check_mac(k32, 32, p.data(), (int)p.size(), mac), 0);
    EXPECT_EQ(eap_aka_check_mac(k32, 32, zeroed.data(), (int)zeroed.size(), mac), -1);
}

// The key derivation logs lengths; key octets only with the "key" option.
TEST(EapKeys, KeysReachTheLogOnlyWithTheKeyOption)
{
    LogCtx *log = lte_log_new(0);
    ASSERT_NE(log, nullptr);
    LogCapture out;
    out.attach(log);
    log->level[LOG_LAYER_NAS] = LOG_LEVEL_DEBUG;
    const uint8_t ik[16] = {0xa1, 0xa1, 0xa1, 0xa1, 0xa1, 0xa1, 0xa1, 0xa1,
                            0xa1, 0xa1, 0xa1, 0xa1, 0xa1, 0xa1, 0xa1, 0xa1};
    const uint8_t ck[16] = {0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3,
                            0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3, 0xc3};
    uint8_t k_aut[16], msk[64];
    eap_aka_derive_keys((const uint8_t *)"id", 2, ik, ck, log, k_aut, msk);
    std::string t = out.text();
    EXPECT_NE(t.find("Compute AKA keys"), std::string::npos) << t;
    EXPECT_NE(t.find("identity=id"), std::string::npos) << t;
    EXPECT_NE(t.find("IK=(16 octets)"), std::string::npos) << t;
    EXPECT_EQ(t.find("a1a1a1a1"), std::string::npos) << t;
    EXPECT_EQ(t.find("c3c3c3c3"), std::string::npos) << t;
    EXPECT_EQ(t.find(to_hex(k_aut, 16)), std::string::npos) << t;
    out.clear();
    log->options[LOG_LAYER_NAS] |= LOG_OPT_KEY;
    eap_aka_derive_keys((const uint8_t *)"id", 2, ik, ck, log, k_aut, msk);
    t = out.text();
    EXPECT_NE(t.find("IK: a1a1a1a1"), std::string::npos) << t;
    EXPECT_NE(t.find("K_AUT: " + to_hex(k_aut, 16)), std::string::npos) << t;
    out.detach(log);
    lte_log_free(log);
}

} // namespace
