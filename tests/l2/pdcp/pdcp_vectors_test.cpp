// PDU bytes against the formats of TS 36.323 / TS 38.323 and the official
// integrity test sets of TS 33.401 and TS 35.223, through the entity.
#include "../security/vectors.h"
#include "pdcp_harness.h"

using namespace pdcp_test;
using namespace sec_test;

namespace
{

struct VecFile {
    const char *file;
    int alg;
    const char *prefix; ///< sets used
    const char *name;
};

class PdcpMacI : public ::testing::TestWithParam<VecFile>
{
};

// pdcp_srb_integrity_check() with the set's COUNT, BEARER and DIRECTION must
// accept the published MAC-I after the message and refuse a changed one.
TEST_P(PdcpMacI, SrbIntegrityCheckAcceptsPublishedMac)
{
    NORVEX_REQUIRE_DATA(path, rel(GetParam().file));
    int checked = 0;
    for (const Record &r : select(read_records(path), GetParam().prefix)) {
        uint32_t bits = num(r, "LENGTH", 10);
        if (bits % 8 || bits == 0)
            continue;
        Bytes msg = hex(r.at("MESSAGE"));
        Bytes mac = hex(r.at("MAC"));
        Bytes key = hex(r.at("KEY"));
        uint32_t count = num(r, "COUNT");
        for (int rat : {PDCP_RAT_LTE, PDCP_RAT_NR}) {
            Wheel wh;
            int dir = (int)num(r, "DIRECTION");
            PdcpConfig c =
                    make_config(rat, PDCP_MODE_SRB, rat == PDCP_RAT_LTE ? 5 : 12, dir, &wh.w);
            c.rb_id = (uint8_t)(num(r, "BEARER") + 1);
            Entity e(c);
            CryptoIntegrityCtx *ic = crypto_integrity_new(GetParam().alg, key.data());
            ASSERT_NE(ic, nullptr);
            pdcp_set_security(e, nullptr, ic);
            // The check runs once the PDU has been delivered: the receive
            // state is one past its COUNT.
            if (rat == PDCP_RAT_NR) {
                e->rx_deliv = count + 1;
            } else {
                e->rx_hfn = (count + 1) >> 5;
                e->next_rx_sn = (count + 1) & 31;
            }
            Bytes buf = msg;
            buf.insert(buf.end(), mac.begin(), mac.end());
            EXPECT_EQ(pdcp_srb_integrity_check(e, buf.data(), (int)msg.size()), 1) << r.at("SET");
            buf[0] ^= 0x01;
            EXPECT_EQ(pdcp_srb_integrity_check(e, buf.data(), (int)msg.size()), 0) << r.at("SET");
            crypto_integrity_free(ic);
            checked++;
        }
    }
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(
        Sets, PdcpMacI,
        // The official EIA3 sets have no byte-aligned length: the
        // computed, cross-checked edge cases stand in for them.
        ::testing::Values(VecFile{"eia1.txt", 1, "TS", "eia1"},
                          VecFile{"eia2.txt", 2, "TS", "eia2"},
                          VecFile{"computed_edge_cases.txt", 3, "COMPUTED-EIA3", "eia3_computed"}),
        [](const ::testing::TestParamInfo<VecFile> &p) { return std::string(p.param.name); });

Bytes
mac_of(CryptoIntegrityCtx *ic, const Bytes &m, uint32_t count, int bearer, int dir)
{
    Bytes mac(4);
    crypto_integrity_compute(ic, mac.data(), m.data(), (uint32_t)m.size() * 8, count,
                             (uint8_t)bearer, (uint8_t)dir);
    return mac;
}

Bytes
cipher_of(CryptoCipherCtx *cc, const Bytes &m, uint32_t count, int bearer, int dir)
{
    Bytes out(m.size());
    crypto_cipher_apply(cc, out.data(), m.data(), (uint32_t)m.size() * 8, count, (uint8_t)bearer,
                        (uint8_t)dir);
    return out;
}

// The EIA2 key of TS 33.401 C.2 set 1 and the EEA2 key of C.1 set 1.
const Bytes kIntKey = {0x2b, 0xd6, 0x45, 0x9f, 0x82, 0xc5, 0xb3, 0x00,
                       0x95, 0x2c, 0x49, 0x10, 0x48, 0x81, 0xff, 0x48};
const Bytes kEncKey = {0xd3, 0xc5, 0xd5, 0x92, 0x32, 0x7f, 0xb1, 0x1c,
                       0x40, 0x35, 0xc6, 0x68, 0x0a, 0xf8, 0xc6, 0xd1};

TEST(PdcpPduFormat, LteSrbHandBuilt)
{
    // LTE SRB PDU (TS 36.323 6.2.2): R R R, 5-bit SN, data, MAC-I; MAC-I over
    // header and data, ciphering over data and MAC-I (TS 36.323 5.6, 5.7).
    Wheel wh;
    for (int alg : {1, 2, 3}) {
        PdcpConfig c = make_config(PDCP_RAT_LTE, PDCP_MODE_SRB, 5, 0, &wh.w);
        c.rb_id = 2;
        Entity e(c);
        CryptoIntegrityCtx *ic = crypto_integrity_new(alg, kIntKey.data());
        CryptoCipherCtx *cc = crypto_cipher_new(alg, kEncKey.data(), 0);
        pdcp_set_security(e, cc, ic);
        e->tx_hfn = 2;
        e->next_tx_sn = 3;
        Bytes sdu = {'h', 'e', 'l', 'l', 'o'};
        pdcp_tx_sdu(e, packet(sdu), -1, 0, 0);
        auto pdus = drain(e);
        ASSERT_EQ(pdus.size(), 1u);
        const uint32_t count = (2 << 5) | 3;
        Bytes plain = {0x03};
        plain.insert(plain.end(), sdu.begin(), sdu.end());
        Bytes mac = mac_of(ic, plain, count, 1, 1);
        Bytes tail = sdu;
        tail.insert(tail.end(), mac.begin(), mac.end());
        Bytes expect = {0x03};
        Bytes ct = cipher_of(cc, tail, count, 1, 1);
        expect.insert(expect.end(), ct.begin(), ct.end());
        EXPECT_EQ(to_hex(pdus[0]), to_hex(expect)) << "alg " << alg;
        crypto_integrity_free(ic);
        crypto_cipher_free(cc);
    }
}

TEST(PdcpPduFormat, NrDrb18WithSdapAndMacI)
{
    // NR DRB PDU with 18-bit SN (TS 38.323 6.2.2.3): D/C 1, R x5, SN; the SDAP
    // octet stays in clear (TS 38.323 5.8); MAC-I after the data.
    Wheel wh;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 18, 0, &wh.w);
    c.maci_present = 1;
    c.sdap_header = 1;
    c.rb_id = 4;
    Entity e(c);
    CryptoIntegrityCtx *ic = crypto_integrity_new(2, kIntKey.data());
    CryptoCipherCtx *cc = crypto_cipher_new(2, kEncKey.data(), 0);
    pdcp_set_security(e, cc, ic);
    e->tx_next = (7u << 18) | 0x2abcd;
    Bytes sdu = {0x45, 1, 2, 3, 4, 5, 6};
    pdcp_tx_sdu(e, packet(sdu), -1, 0, 0);
    auto pdus = drain(e);
    ASSERT_EQ(pdus.size(), 1u);
    const uint32_t count = (7u << 18) | 0x2abcd;
    Bytes hdr = {0x82, 0xab, 0xcd};
    Bytes plain = hdr;
    plain.insert(plain.end(), sdu.begin(), sdu.end());
    Bytes mac = mac_of(ic, plain, count, 3, 1);
    Bytes tail(sdu.begin() + 1, sdu.end());
    tail.insert(tail.end(), mac.begin(), mac.end());
    Bytes expect = hdr;
    expect.push_back(0x45);
    Bytes ct = cipher_of(cc, tail, count, 3, 1);
    expect.insert(expect.end(), ct.begin(), ct.end());
    EXPECT_EQ(to_hex(pdus[0]), to_hex(expect));
    crypto_integrity_free(ic);
    crypto_cipher_free(cc);
}

TEST(PdcpPduFormat, HeadersOfEveryWidth)
{
    // D/C 1 and the SN right-aligned in 1, 2 or 3 octets (TS 36.323 6.2.3-6.2.4a,
    // TS 38.323 6.2.2.2-6.2.2.3); SRBs without D/C.
    struct W {
        int rat, mode, bits;
        uint32_t sn;
        Bytes hdr;
    };
    const W cases[] = {
            {PDCP_RAT_LTE, PDCP_MODE_SRB, 5, 0x1d, {0x1d}},
            {PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_UM, 7, 0x55, {0xd5}},
            {PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 12, 0xabc, {0x8a, 0xbc}},
            {PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 15, 0x7abc, {0xfa, 0xbc}},
            {PDCP_RAT_LTE, PDCP_MODE_DRB_RLC_AM, 18, 0x3abcd, {0x83, 0xab, 0xcd}},
            {PDCP_RAT_NR, PDCP_MODE_SRB, 12, 0xabc, {0x0a, 0xbc}},
            {PDCP_RAT_NR, PDCP_MODE_DRB_RLC_UM, 12, 0x123, {0x81, 0x23}},
            {PDCP_RAT_NR, PDCP_MODE_MRB, 18, 0x21234, {0x82, 0x12, 0x34}},
    };
    for (const W &w : cases) {
        Wheel wh;
        PdcpConfig c = make_config(w.rat, w.mode, w.bits, 0, &wh.w);
        Entity e(c);
        if (w.rat == PDCP_RAT_LTE)
            e->next_tx_sn = w.sn;
        else
            e->tx_next = w.sn;
        pdcp_tx_sdu(e, packet(Bytes{0x77}), -1, 0, 0);
        auto pdus = drain(e);
        ASSERT_EQ(pdus.size(), 1u);
        EXPECT_EQ(to_hex(Bytes(pdus[0].begin(), pdus[0].begin() + (long)w.hdr.size())),
                  to_hex(w.hdr))
                << w.bits << " bits";
        EXPECT_EQ(pdus[0][w.hdr.size()], 0x77);
        EXPECT_EQ(pdus[0].size(), w.hdr.size() + 1 + (w.mode == PDCP_MODE_SRB ? 4 : 0));
    }
}

} // namespace
