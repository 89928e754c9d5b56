// NAS security context: key derivation against python's hmac, protection
// against OpenSSL's command line (128-EIA2 as AES-CMAC, 128-EEA2 as
// AES-CTR), both ends of the link talking to each other, the COUNT
// estimate, the header rules and their failures, and tshark reading our
// protected headers.
#include "nas/nas_sec.h"

#include "trace_test_util.h"

#include "common/asn1.h"
#include "l2/crypto.h"

#include <random>

using namespace trace_test;

namespace
{

std::string
hex_of(const std::vector<uint8_t> &v)
{
    return to_hex(v.data(), v.size());
}

std::vector<uint8_t>
take(uint8_t *p, int n)
{
    std::vector<uint8_t> v;
    if (p && n > 0)
        v.assign(p, p + n);
    asn1_free(p);
    return v;
}

const uint8_t KEY[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                         0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a,
                         0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

// A network side and a UE side with the same keys.
struct Link {
    NasSecCtx *net, *ue;
    Link(int is_5gs, int enc, int integ)
    {
        net = nas_sec_ctx_new(0, is_5gs, 0, nullptr);
        ue = nas_sec_ctx_new(1, is_5gs, 0, nullptr);
        EXPECT_EQ(nas_sec_ctx_set_keys(net, enc, integ, KEY, 3, 1, 0), 0);
        EXPECT_EQ(nas_sec_ctx_set_keys(ue, enc, integ, KEY, 3, 1, 1), 0);
    }
    ~Link()
    {
        nas_sec_ctx_free(net);
        nas_sec_ctx_free(ue);
    }
};

std::vector<uint8_t>
protect(NasSecCtx *c, const std::vector<uint8_t> &msg, int sht, int is_5gs)
{
    uint8_t *out = nullptr;
    int n = nas_sec_protect(c, &out, msg.data(), (int)msg.size(), sht, is_5gs);
    EXPECT_GT(n, 0);
    return take(out, n);
}

struct Rx {
    int ret, mac_ok, ciphered;
    std::vector<uint8_t> msg;
};

Rx
unprotect(NasSecCtx *c, const std::vector<uint8_t> &pdu)
{
    Rx r = {};
    uint8_t *out = nullptr;
    r.ret = nas_sec_unprotect(c, &out, pdu.data(), (int)pdu.size(), &r.mac_ok, &r.ciphered);
    if (r.ret >= 0)
        r.msg = take(out, r.ret);
    else
        EXPECT_EQ(out, nullptr);
    return r;
}

bool
have_python()
{
    return access("/usr/bin/python3", X_OK) == 0;
}

// K_NASenc and K_NASint from S = FC || P0 || L0 || P1 || L1, computed by
// python's hmac, for EPS (FC 0x15) and 5GS (FC 0x69) and each algorithm.
TEST(NasSec, KeyDerivationAgreesWithPythonHmac)
{
    if (!have_python())
        NORVEX_SKIP("/usr/bin/python3 not present");
    std::string script = "import hmac,hashlib\nk=bytes.fromhex('" + to_hex(KEY, 32) + "')\n"
                         "def d(fc,t,a):\n"
                         "  s=bytes([fc,t,0,1,a,0,1])\n"
                         "  print(hmac.new(k,s,hashlib.sha256).digest()[16:].hex())\n";
    std::vector<std::string> expect;
    for (int is_5gs = 0; is_5gs < 2; is_5gs++)
        for (int alg = 1; alg <= 3; alg++) {
            NasSecCtx *c = nas_sec_ctx_new(0, is_5gs, 0, nullptr);
            ASSERT_EQ(nas_sec_ctx_set_keys(c, alg, alg, KEY, 1, 1, 0), 0);
            char line[64];
            snprintf(line, sizeof(line), "d(%d,1,%d)\nd(%d,2,%d)\n", is_5gs ? 0x69 : 0x15, alg,
                     is_5gs ? 0x69 : 0x15, alg);
            script += line;
            expect.push_back(to_hex(c->k_nas_enc, 16));
            expect.push_back(to_hex(c->k_nas_int, 16));
            nas_sec_ctx_free(c);
        }
    std::string path = testing::TempDir() + "nas_kdf.py";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    fclose(f);
    std::vector<std::string> got = lines_of(norvex_test::run_command("/usr/bin/python3 " + path));
    ASSERT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], expect[i]) << i;
}

// A protected EPS message with 128-EEA2/128-EIA2, rebuilt with openssl's
// command line: the body with AES-128-CTR under IV = COUNT || BEARER ||
// DIRECTION || 0, the MAC as AES-CMAC over COUNT || BEARER || DIRECTION ||
// 0^26 || sequence number || ciphered body.
TEST(NasSec, Eea2AndEia2AgreeWithOpensslCommandLine)
{
    std::string openssl = norvex_test::find_program("openssl");
    if (openssl.empty())
        NORVEX_SKIP("openssl command not found");
    for (int is_5gs = 0; is_5gs < 2; is_5gs++) {
        SCOPED_TRACE(is_5gs);
        Link l(is_5gs, 2, 2);
        l.net->tx_count = 0x012345;
        std::vector<uint8_t> msg = {0x07, 0x61, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
        std::vector<uint8_t> pdu = protect(l.net, msg, 2, is_5gs);
        const int hdr = is_5gs ? 7 : 6;
        ASSERT_EQ(pdu.size(), msg.size() + hdr);
        EXPECT_EQ(pdu[hdr - 1], 0x45);
        const uint32_t count = 0x012345;
        const uint8_t bearer = is_5gs ? 1 : 0, dir = 1;
        uint8_t iv[16] = {(uint8_t)(count >> 24), (uint8_t)(count >> 16), (uint8_t)(count >> 8),
                          (uint8_t)count, (uint8_t)(bearer << 3 | dir << 2)};
        std::string body_file = testing::TempDir() + "nas_body.bin";
        FILE *f = fopen(body_file.c_str(), "wb");
        fwrite(msg.data(), 1, msg.size(), f);
        fclose(f);
        std::string ct = norvex_test::run_command(
                openssl + " enc -aes-128-ctr -K " + to_hex(l.net->k_nas_enc, 16) + " -iv " +
                to_hex(iv, 16) + " -in " + body_file + " | od -An -v -tx1 | tr -d ' \\n'");
        EXPECT_EQ(ct, to_hex(pdu.data() + hdr, msg.size()));
        // CMAC input
        std::vector<uint8_t> m(iv, iv + 8);
        m.insert(m.end(), pdu.begin() + hdr - 1, pdu.end());
        f = fopen(body_file.c_str(), "wb");
        fwrite(m.data(), 1, m.size(), f);
        fclose(f);
        std::string mac = norvex_test::run_command(
                openssl + " mac -cipher AES-128-CBC -macopt hexkey:" + to_hex(l.net->k_nas_int, 16) +
                " -in " + body_file + " CMAC");
        for (char &c : mac)
            c = (char)tolower((unsigned char)c);
        EXPECT_EQ(mac.substr(0, 8), to_hex(pdu.data() + hdr - 5, 4));
        unlink(body_file.c_str());
    }
}

// Every algorithm pair and header type, both directions, EPS and 5GS: what
// one end protects the other reads back, with the MAC verified and the COUNT
// followed.
TEST(NasSec, BothEndsAgreeOverAlgorithmsAndHeaderTypes)
{
    std::mt19937 rng(3);
    for (int is_5gs = 0; is_5gs < 2; is_5gs++)
        for (int enc = 0; enc <= 3; enc++)
            for (int integ = 0; integ <= 3; integ++) {
                SCOPED_TRACE(testing::Message() << is_5gs << " " << enc << " " << integ);
                Link l(is_5gs, enc, integ);
                for (int i = 0; i < 20; i++) {
                    std::vector<uint8_t> msg(3 + rng() % 40);
                    for (auto &b : msg)
                        b = (uint8_t)rng();
                    // network to UE: types 1, 2, 3; UE to network: 1, 2, 4
                    const int dl_types[] = {1, 2, 3}, ul_types[] = {1, 2, 4};
                    int t = dl_types[i % 3];
                    Rx r = unprotect(l.ue, protect(l.net, msg, t, is_5gs));
                    ASSERT_EQ(r.ret, (int)msg.size());
                    EXPECT_EQ(r.msg, msg);
                    if (t != 3) {
                        EXPECT_EQ(r.mac_ok, 1);
                    }
                    EXPECT_EQ(r.ciphered, t == 2);
                    t = ul_types[i % 3];
                    r = unprotect(l.net, protect(l.ue, msg, t, is_5gs));
                    ASSERT_EQ(r.ret, (int)msg.size());
                    EXPECT_EQ(r.msg, msg);
                    EXPECT_EQ(r.mac_ok, 1);
                    EXPECT_EQ(r.ciphered, t != 1);
                }
                EXPECT_EQ(l.net->tx_count, 20u);
                EXPECT_EQ(l.ue->tx_count, 20u);
                EXPECT_EQ(l.net->rx_count, 19u);
            }
}

TEST(NasSec, CountEstimateFromSequenceNumbers)
{
    struct Case {
        uint32_t rx, sent, expect;
    } cases[] = {{0xFFFFFF, 0x000005, 0x000005},
                 {0x0001FF, 0x000210, 0x000210},
                 {0x000210, 0x000310, 0x000310},
                 {0xFFFF80, 0x000010, 0x000010}};
    for (const Case &c : cases) {
        Link l(0, 0, 2);
        l.net->tx_count = c.sent;
        l.ue->rx_count = c.rx;
        Rx r = unprotect(l.ue, protect(l.net, {0x07, 0x5d, 0x01}, 1, 0));
        EXPECT_EQ(r.mac_ok, 1);
        EXPECT_EQ(l.ue->rx_count, c.expect);
    }
}

TEST(NasSec, HeaderRulesAndFailures)
{
    Link l(0, 2, 2);
    // a 5GS PDU 7E 00 followed by a plain message is handed back as is
    Rx r = unprotect(l.net, {0x7E, 0x00, 0x41, 0x01});
    EXPECT_EQ(r.ret, 4);
    EXPECT_EQ(hex_of(r.msg), "7e004101");
    EXPECT_EQ(unprotect(l.net, {0x7E, 0x01}).ret, -2);
    EXPECT_EQ(unprotect(l.net, {0x17}).ret, -2);
    EXPECT_EQ(unprotect(l.net, {0x17, 0, 0, 0, 0, 0, 0x07}).ret, -2); // 7 < 8
    // header types a side never receives
    std::vector<uint8_t> t3 = protect(l.net, {0x07, 0x5d, 0x01}, 3, 0);
    EXPECT_EQ(unprotect(l.net, t3).ret, -1);
    std::vector<uint8_t> t4 = protect(l.ue, {0x07, 0x5e, 0x01}, 4, 0);
    EXPECT_EQ(unprotect(l.ue, t4).ret, -1);
    std::vector<uint8_t> t6 = t4;
    t6[0] = 0x67;
    EXPECT_EQ(unprotect(l.net, t6).ret, -1);
    Link g(1, 2, 2);
    std::vector<uint8_t> g5 = {0x7E, 0x05, 0, 0, 0, 0, 0, 0x7E, 0x00, 0x4c};
    EXPECT_EQ(unprotect(g.net, g5).ret, -1);
    // a wrong MAC: in clear with the flag down for type 1, refused for type 2
    std::vector<uint8_t> msg = {0x07, 0x61, 0xAA, 0xBB};
    std::vector<uint8_t> p1 = protect(l.net, msg, 1, 0);
    p1[2] ^= 1;
    r = unprotect(l.ue, p1);
    EXPECT_EQ(r.ret, 4);
    EXPECT_EQ(r.mac_ok, 0);
    EXPECT_EQ(r.msg, msg);
    std::vector<uint8_t> p2 = protect(l.net, msg, 2, 0);
    p2[1] ^= 1;
    EXPECT_EQ(unprotect(l.ue, p2).ret, -3);
    // header type 0 leaves the message and tx_count alone
    uint32_t before = l.net->tx_count;
    EXPECT_EQ(protect(l.net, msg, 0, 0), msg);
    EXPECT_EQ(l.net->tx_count, before);
    // an algorithm outside 0..3 is refused
    NasSecCtx *c = nas_sec_ctx_new(0, 0, 0, nullptr);
    EXPECT_EQ(nas_sec_ctx_set_keys(c, 4, 2, KEY, 1, 1, 0), -1);
    EXPECT_EQ(nas_sec_ctx_set_keys(c, 2, 7, KEY, 1, 1, 0), -1);
    nas_sec_ctx_free(c);
    // bearer by access: EPS 0, 5GS 1, or 2 for the second identifier
    c = nas_sec_ctx_new(1, 1, 1, nullptr);
    EXPECT_EQ(c->conn_id, 2);
    EXPECT_EQ(c->ksi, 7);
    EXPECT_EQ(c->available, 0);
    nas_sec_ctx_free(c);
}

TEST(NasSec, NullAlgorithmsGiveZeroMacsAndClearText)
{
    Link l(0, 0, 0);
    std::vector<uint8_t> msg = {0x07, 0x61, 0x10, 0x20};
    std::vector<uint8_t> p = protect(l.net, msg, 2, 0);
    EXPECT_EQ(hex_of(p), "270000000000" + hex_of(msg));
    Rx r = unprotect(l.ue, p);
    EXPECT_EQ(r.mac_ok, 1);
    EXPECT_EQ(r.msg, msg);
    // keys set with KSI 7: not available, messages go out in clear
    NasSecCtx *c = nas_sec_ctx_new(0, 0, 0, nullptr);
    ASSERT_EQ(nas_sec_ctx_set_keys(c, 2, 2, KEY, 7, 1, 0), 0);
    EXPECT_EQ(protect(c, msg, 2, 0), msg);
    nas_sec_ctx_free(c);
}

// Type 5: only the value of the container named by the fourth octet is
// ciphered (0x78 with a two-octet length, 0x67 with one); a container
// running past the end leaves everything in clear.
TEST(NasSec, PartialCiphering)
{
    struct Case {
        std::vector<uint8_t> msg;
        int off, len; ///< the ciphered value, len 0: all clear
    } cases[] = {
            {{0x07, 0x4d, 0x71, 0x78, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0xDD}, 6, 3},
            {{0x07, 0x4d, 0x71, 0x67, 0x02, 0xAA, 0xBB}, 5, 2},
            {{0x07, 0x4d, 0x71, 0x67, 0x01, 0xAA}, 5, 1},
            {{0x07, 0x4d, 0x71, 0x78, 0x00, 0x09, 0xAA, 0xBB}, 0, 0},
            {{0x07, 0x4d, 0x71, 0x78, 0x00, 0x00}, 0, 0}, // six octets: 0x67 only
            {{0x07, 0x4d, 0x71, 0x55, 0x01, 0xAA, 0xBB}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(hex_of(c.msg));
        Link l(0, 2, 2);
        std::vector<uint8_t> p = protect(l.ue, c.msg, 5, 0);
        std::vector<uint8_t> body(p.begin() + 6, p.end());
        for (size_t i = 0; i < body.size(); i++) {
            bool in = (int)i >= c.off && (int)i < c.off + c.len;
            if (!in) {
                EXPECT_EQ(body[i], c.msg[i]) << i;
            }
        }
        if (c.len) {
            EXPECT_NE(std::vector<uint8_t>(body.begin() + c.off, body.begin() + c.off + c.len),
                      std::vector<uint8_t>(c.msg.begin() + c.off, c.msg.begin() + c.off + c.len));
        }
        Rx r = unprotect(l.net, p);
        EXPECT_EQ(r.mac_ok, 1);
        EXPECT_EQ(r.ciphered, 1);
        EXPECT_EQ(r.msg, c.msg);
        // with a broken MAC the container stays ciphered
        if (c.len) {
            p[2] ^= 0x40;
            r = unprotect(l.net, p);
            EXPECT_EQ(r.mac_ok, 0);
            EXPECT_EQ(r.msg, body);
        }
    }
}

TEST(NasSec, ServiceRequestAndShortMacs)
{
    Link l(0, 2, 2);
    l.ue->tx_count = 0x123;
    uint8_t *out = nullptr;
    ASSERT_EQ(nas_sec_build_service_request(l.ue, &out), 4);
    std::vector<uint8_t> sr = take(out, 4);
    EXPECT_EQ(sr[0], 0xC7);
    EXPECT_EQ(sr[1], 3 << 5 | (0x123 & 0x1F));
    EXPECT_EQ(l.ue->tx_count, 0x124u);
    l.net->rx_count = 0x11F;
    Rx r = unprotect(l.net, sr);
    EXPECT_EQ(r.ret, 4);
    EXPECT_EQ(r.mac_ok, 1);
    EXPECT_EQ(l.net->rx_count, 0x123u);
    EXPECT_EQ(unprotect(l.ue, sr).ret, -1); // the UE never receives one
    EXPECT_EQ(unprotect(l.net, {0xC7, 0x01, 0x00}).ret, -2);

    // 28-bit MAC: the receiver checks the high 16 bits and learns the low 16.
    const uint8_t data[4] = {0x12, 0x34, 0x56, 0x70};
    l.ue->tx_count = 0x45;
    uint32_t mac = nas_sec_compute_mac28(l.ue, data);
    uint8_t ref[4];
    crypto_integrity_compute(l.ue->integrity, ref, data, 28, 0x45, 0, 0);
    EXPECT_EQ(mac, (uint32_t)ref[0] << 24 | ref[1] << 16 | ref[2] << 8 | ref[3]);
    l.net->rx_count = 0x30;
    uint16_t lo = 0;
    EXPECT_EQ(nas_sec_verify_mac28(l.net, data, 0x45 & 0x1F, (uint16_t)(mac >> 16) ^ 1, &lo), 0);
    EXPECT_EQ(l.net->rx_count, 0x30u);
    EXPECT_EQ(nas_sec_verify_mac28(l.net, data, 0x45 & 0x1F, (uint16_t)(mac >> 16), &lo), 1);
    EXPECT_EQ(lo, (uint16_t)mac);
    EXPECT_EQ(l.net->rx_count, 0x45u);

    // verify_mac on a full PDU, by header type
    std::vector<uint8_t> p = protect(l.net, {0x07, 0x5d, 0x01}, 3, 0);
    EXPECT_EQ(nas_sec_verify_mac(l.ue, p.data(), (int)p.size(), 1), 0);
    EXPECT_EQ(nas_sec_verify_mac(l.ue, p.data(), (int)p.size(), 3), 1);
    nas_sec_tx_count_dec(l.net);
    nas_sec_tx_count_dec(l.net);
    EXPECT_EQ(l.net->tx_count, 0xFFFFFFu);
    nas_sec_tx_count_dec(l.net);
    EXPECT_EQ(l.net->tx_count, 0xFFFFFEu);

    // bare payloads both ways
    std::vector<uint8_t> pay = {1, 2, 3, 4, 5};
    l.net->tx_count = l.ue->rx_count = 9;
    ASSERT_EQ(nas_sec_cipher_payload(l.net, &out, pay.data(), 5, 0), 5);
    std::vector<uint8_t> ct = take(out, 5);
    EXPECT_NE(ct, pay);
    ASSERT_EQ(nas_sec_cipher_payload(l.ue, &out, ct.data(), 5, 1), 5);
    EXPECT_EQ(take(out, 5), pay);

    NasSecSnapshot *snap = nullptr;
    ASSERT_EQ(nas_sec_ctx_snapshot(&snap, l.net, KEY), 0);
    ASSERT_EQ(nas_sec_ctx_snapshot(&snap, l.ue, KEY), 0); // replaces, frees the first
    EXPECT_EQ(snap->role, 1);
    EXPECT_EQ(snap->ksi, 3);
    EXPECT_EQ(snap->enc_alg, 2u);
    nas_sec_snapshot_free(&snap);
    EXPECT_EQ(snap, nullptr);
}

// tshark's nas-eps and nas-5gs read our security headers: header type,
// MAC and sequence number as we wrote them.
TEST(NasSec, TsharkReadsProtectedHeaders)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    Link eps(0, 0, 2), fgs(1, 0, 2);
    eps.net->tx_count = 0x2A;
    fgs.net->tx_count = 0x2B;
    std::vector<std::vector<uint8_t>> pdus = {
            protect(eps.net, {0x07, 0x60, 0x6F}, 1, 0),
            protect(fgs.net, {0x7E, 0x00, 0x54, 0x00}, 1, 1)};
    PduPcap pcap;
    pcap.add("nas-eps", pdus[0]);
    pcap.add("nas-5gs", pdus[1]);
    std::vector<std::vector<std::string>> rows =
            pcap.fields({"nas_eps.security_header_type", "nas_eps.seq_no", "nas_eps.msg_auth_code",
                         "nas_5gs.security_header_type", "nas_5gs.seq_no",
                         "nas_5gs.msg_auth_code", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_EQ(rows[0][1], "42");
    uint32_t mac = (uint32_t)pdus[0][1] << 24 | pdus[0][2] << 16 | pdus[0][3] << 8 | pdus[0][4];
    EXPECT_EQ(strtoul(rows[0][2].c_str(), nullptr, 0), mac);
    EXPECT_TRUE(rows[0][6].empty());
    EXPECT_EQ(rows[1][3], "1");
    EXPECT_EQ(rows[1][4], "43");
    mac = (uint32_t)pdus[1][2] << 24 | pdus[1][3] << 16 | pdus[1][4] << 8 | pdus[1][5];
    EXPECT_EQ(strtoul(rows[1][5].c_str(), nullptr, 0), mac);
    EXPECT_TRUE(rows[1][6].empty());
}

} // namespace
