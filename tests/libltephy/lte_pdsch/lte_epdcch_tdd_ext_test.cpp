// EPDCCH sets in TDD special subframes and with the extended cyclic prefix,
// read back by a receiver written from TS 36.211 6.8A and 6.10.3A: the EREG
// numbering of a PRB pair around the demodulation reference signals of the
// subframe kind, EREGs per ECCE (Table 6.8A.1-2), the ECCE-to-EREG rule of
// localized and distributed sets, the antenna port of each RE, scrambling,
// QPSK and the DMRS sequence; the DCI is decoded and its RNTI-masked CRC
// checked (TS 36.212 5.3.3).
#include "../lte_dl/lte_dl_ref.h"

#include "libltephy/conv.h"

#include <gtest/gtest.h>

namespace
{
using dl_ref::Cx;

struct EpdcchCase {
    const char *name;
    bool ext;
    int special; // special subframe configuration, -1: FDD normal subframe
    bool distributed;
    int first_ecce, aggr;
    uint16_t rnti;
};

class LteEpdcchTddExtTest : public ::testing::TestWithParam<EpdcchCase>
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
};

const int DWPTS_NORMAL[10] = {3, 9, 10, 11, 12, 3, 9, 10, 11, 6}; // TS 36.211 Table 4.2-1
const int DWPTS_EXT[8] = {3, 8, 9, 10, 3, 8, 9, 5};

// DMRS REs of antenna port 107 + p in a PRB pair (TS 36.211 6.10.3A.2 with
// the positions of 6.10.3.2): (symbol, sub-carrier, l', m').
struct DmrsRe {
    int l, k, lp, m;
};

std::vector<DmrsRe>
dmrs_res(int p, bool ext, int special)
{
    std::vector<DmrsRe> out;
    if (!ext) {
        bool four_in_slot0 = special == 1 || special == 2 || special == 6 || special == 7;
        int kp = (p == 0 || p == 1) ? 1 : 0;
        for (int slot = 0; slot < 2; slot++) {
            std::vector<int> lps;
            if (four_in_slot0)
                lps = slot == 0 ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{};
            else
                lps = slot == 0 ? std::vector<int>{0, 1} : std::vector<int>{2, 3};
            for (int lp : lps) {
                int l;
                if (special == 3 || special == 4 || special == 8 || special == 9)
                    l = lp % 2 + 2;
                else if (four_in_slot0)
                    l = lp % 2 + 2 + 3 * (lp / 2);
                else
                    l = lp % 2 + 5;
                for (int m = 0; m < 3; m++)
                    out.push_back({7 * slot + l, 5 * m + kp, lp, m});
            }
        }
    } else {
        for (int slot = 0; slot < (special >= 0 ? 1 : 2); slot++)
            for (int i = 0; i < 2; i++)
                for (int m = 0; m < 4; m++)
                    out.push_back({6 * slot + 4 + i, 3 * m + 1 + slot, 2 * slot + i, m});
    }
    return out;
}

// TS 36.211 6.8A.1: the REs of a PRB pair other than the DMRS of ports
// 107..110 (normal CP) or 107, 108 (extended CP), numbered frequency first
// from 0 cyclically; returns the running number i per RE (EREG = i mod 16),
// -1 on DMRS REs.
std::vector<int>
ereg_numbers(bool ext, int special)
{
    const int n_symb = ext ? 12 : 14;
    std::vector<int> num(14 * 12, -1);
    std::set<std::pair<int, int>> dm;
    for (int p = 0; p < (ext ? 2 : 4); p++)
        for (const DmrsRe &x : dmrs_res(p, ext, special))
            dm.insert({x.l, x.k});
    int i = 0;
    for (int l = 0; l < n_symb; l++)
        for (int k = 0; k < 12; k++)
            if (!dm.count({l, k}))
                num[l * 12 + k] = i++;
    return num;
}

// TS 36.211 Table 6.8A.1-2: EREGs per ECCE.
int
eregs_per_ecce(bool ext, int special)
{
    if (ext)
        return 8;
    if (special == 1 || special == 2 || special == 6 || special == 7 || special == 9)
        return 8;
    return 4;
}

std::vector<uint8_t>
dmrs_seq(int n_sf, int n_id)
{
    // TS 36.211 6.10.3A.1: n_SCID^EPDCCH = 2.
    return dl_ref::gold((uint32_t)(n_sf + 1) * (uint32_t)(2 * n_id + 1) * 65536u + 2u, 3520);
}

Cx
qpsk(const std::vector<uint8_t> &c, int i)
{
    return Cx((1 - 2 * c[2 * i]) / std::sqrt(2.0), (1 - 2 * c[2 * i + 1]) / std::sqrt(2.0));
}

const int COVER[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, 1, 1}, {1, -1, 1, -1}};
} // namespace

TEST_P(LteEpdcchTddExtTest, ReceiverDecodesTheDci)
{
    const EpdcchCase &tc = GetParam();
    dl_ref::ModCell c;
    c.cfg.n_rb_dl = 25;
    c.cfg.n_id_cell = 7;
    c.cfg.cyclic_prefix = tc.ext ? LTE_CP_EXTENDED : LTE_CP_NORMAL;
    int n_sf = 2;
    if (tc.special >= 0) {
        c.cfg.frame_structure = LTE_FS_TYPE_2;
        c.cfg.uldl_config = 1;
        c.cfg.special_sf_config = tc.special;
        n_sf = 6;
    }
    ASSERT_TRUE(c.open(2));
    const int n_symb_total = tc.ext ? 12 : 14, per_slot = n_symb_total / 2;
    const int n_dl = tc.special < 0 ? n_symb_total
                                    : (tc.ext ? DWPTS_EXT[tc.special] : DWPTS_NORMAL[tc.special]);
    uint8_t payload[4] = {0x5B, 0xE1, 0x07, 0xC0}; // 27 bits
    const int a_bits = 27;
    LteEpdcchEntry ep{};
    ep.first_ecce = (uint16_t)tc.first_ecce;
    ep.aggr = (uint8_t)tc.aggr;
    ep.rnti = tc.rnti;
    ep.payload_bits = a_bits;
    ep.payload = payload;
    ep.gain = 1.1f;
    ep.weights[0] = CFloat{1, 0};
    LteEpdcchSet set{};
    set.n_epdcch = 1;
    set.epdcch = &ep;
    set.n_prb = 2;
    set.prb[0] = 2; // away from the PSS/SSS of the centre PRBs
    set.prb[1] = 20;
    set.distributed = tc.distributed;
    set.start_symb = 2;
    set.n_id_epdcch = 300;
    set.dmrs_gain = 0.7f;
    // Distributed: the first port on antenna 0, the second on antenna 1.
    set.dist_weights[0][0] = CFloat{1, 0};
    set.dist_weights[1][1] = CFloat{1, 0};
    LteDlSubframeDesc d{};
    d.frame = 5;
    d.subframe = (uint8_t)n_sf;
    d.n_symb_cch = 2;
    d.n_epdcch_set = 1;
    d.epdcch_set = &set;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const double amp = lte_dl_mod_get_amplitude(c.mod.get());
    const double g = 1.1 * amp;

    // ECCE -> (PRB of the set, EREG) of TS 36.211 6.8A.1.
    const int n_ereg = eregs_per_ecce(tc.ext, tc.special), n_ecce_rb = 16 / n_ereg, N = 2;
    std::vector<uint16_t> owned(N, 0);
    for (int n = tc.first_ecce; n < tc.first_ecce + tc.aggr; n++)
        for (int j = 0; j < n_ereg; j++) {
            int prb, er;
            if (tc.distributed) {
                prb = (n + j * std::max(1, N / n_ereg)) % N;
                er = n / N + j * n_ecce_rb;
            } else {
                prb = n / n_ecce_rb;
                er = n % n_ecce_rb + j * n_ecce_rb;
            }
            owned[prb] |= (uint16_t)(1u << er);
        }
    // Localized: port 107 + n', n' = (n_ECCE,low mod N_ECCE^RB) + (n_RNTI mod
    // min(L, N_ECCE^RB)); with two ECCEs per PRB pair and normal CP n' = 1 is
    // port 109 (TS 36.211 6.8A.5 / TS 36.213 9.1.4).
    int loc_port = tc.first_ecce % n_ecce_rb + tc.rnti % std::min(tc.aggr, n_ecce_rb);
    if (n_ecce_rb == 2 && !tc.ext)
        loc_port *= 2;

    const auto num = ereg_numbers(tc.ext, tc.special);
    const int v = 7 % 6;
    const uint8_t *res = lte_dl_mod_get_reserved(c.mod.get());
    const int n_sc = lte_dl_mod_get_n_sc(c.mod.get());
    std::vector<int8_t> soft;
    int on_port[2] = {0, 0};
    for (int l = 2; l < n_dl; l++)
        for (int q = 0; q < N; q++)
            for (int k = 0; k < 12; k++) {
                int i = num[l * 12 + k];
                if (i < 0 || !(owned[q] & (1u << (i % 16))))
                    continue;
                int ls = l % per_slot;
                bool crs = (ls == 0 && k % 6 == v) || (ls == per_slot - 3 && k % 6 == (v + 3) % 6);
                if (crs) // not an EPDCCH RE (TS 36.211 6.8A.5)
                    continue;
                int kk = 12 * set.prb[q] + k;
                // Distributed: the REs of one EREG alternate between the two
                // ports, starting with the first.
                int ant = tc.distributed ? (i / 16) & 1 : 0;
                on_port[ant]++;
                EXPECT_TRUE(res[l * n_sc + kk]) << "not marked " << l << " " << kk;
                Cx y = dl_ref::grid_at(c.mod.get(), ant, l, kk) / g;
                Cx other = dl_ref::grid_at(c.mod.get(), 1 - ant, l, kk);
                EXPECT_NEAR(std::abs(y), 1.0, 1e-4) << l << " " << kk;
                EXPECT_LT(std::abs(other), 1e-6) << l << " " << kk;
                soft.push_back(y.real() < 0 ? 7 : -7);
                soft.push_back(y.imag() < 0 ? 7 : -7);
            }
    if (tc.distributed) {
        EXPECT_GT(on_port[0], 0);
        EXPECT_GT(on_port[1], 0);
    }
    ASSERT_GT(soft.size(), (size_t)(a_bits + 16));
    auto cs = dl_ref::gold((uint32_t)n_sf * 512u + 300u, (int)soft.size());
    for (size_t i = 0; i < soft.size(); i++)
        if (cs[i])
            soft[i] = (int8_t)-soft[i];
    uint8_t dec[8] = {0};
    lte_conv_decode_rm(dec, a_bits + 16, soft.data(), (int)soft.size());
    std::vector<int> a;
    for (int i = 0; i < a_bits; i++)
        a.push_back((dec[i / 8] >> (7 - i % 8)) & 1);
    uint32_t crc = 0;
    for (int i = 0; i < 16; i++)
        crc = (crc << 1) | ((dec[(a_bits + i) / 8] >> (7 - (a_bits + i) % 8)) & 1);
    EXPECT_EQ(crc ^ tc.rnti, dl_ref::crc16(a));
    for (int i = 0; i < a_bits; i++)
        EXPECT_EQ(a[i], (payload[i / 8] >> (7 - i % 8)) & 1) << i;

    // DMRS of port 107 (distributed, antenna 0) or of the EPDCCH's port
    // (localized) on the PRBs that carry it, within the DwPTS.
    const int port = tc.distributed ? 0 : loc_port;
    const double dmrs_amp = tc.distributed ? 0.7 * amp : g;
    auto seq = dmrs_seq(n_sf, 300);
    int checked = 0;
    for (int q = 0; q < N; q++) {
        if (!tc.distributed && !owned[q])
            continue;
        int prb = set.prb[q];
        for (const DmrsRe &x : dmrs_res(port, tc.ext, tc.special)) {
            if (x.l >= n_dl)
                continue;
            Cx r;
            int cov;
            if (!tc.ext) {
                r = qpsk(seq, 3 * x.lp * 110 + 3 * prb + x.m);
                cov = ((x.m + prb) & 1) ? COVER[port][3 - x.lp] : COVER[port][x.lp];
            } else {
                r = qpsk(seq, 4 * x.lp * 110 + 4 * prb + x.m);
                cov = 1; // port 107
            }
            Cx got = dl_ref::grid_at(c.mod.get(), 0, x.l, 12 * prb + x.k);
            EXPECT_LT(std::abs(got - r * (double)cov * dmrs_amp), 1e-5)
                    << "DMRS l " << x.l << " k " << x.k << " prb " << prb;
            EXPECT_TRUE(res[x.l * n_sc + 12 * prb + x.k]);
            checked++;
        }
    }
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(
        Sets, LteEpdcchTddExtTest,
        ::testing::Values(
                // Normal CP, special configuration 1: DMRS at 2, 3, 5, 6; 9
                // symbols, 8 EREGs per ECCE.
                EpdcchCase{"special1_localized", false, 1, false, 1, 1, 0x1001},
                EpdcchCase{"special1_distributed", false, 1, true, 0, 2, 0x1002},
                // Configuration 3: DMRS at 2, 3, 9, 10; 11 symbols, 4 EREGs per ECCE.
                EpdcchCase{"special3_localized", false, 3, false, 2, 2, 0x2003},
                EpdcchCase{"special3_distributed", false, 3, true, 3, 4, 0x2004},
                // Configuration 9: 6 symbols.
                EpdcchCase{"special9_localized", false, 9, false, 2, 2, 0x3005},
                // Extended CP: 8 EREGs per ECCE, ports 107 and 108.
                EpdcchCase{"extended_localized", true, -1, false, 2, 1, 0x4006},
                EpdcchCase{"extended_distributed", true, -1, true, 1, 2, 0x4007},
                EpdcchCase{"extended_special1_distributed", true, 1, true, 0, 2, 0x5008},
                EpdcchCase{"extended_special6_localized", true, 6, false, 0, 2, 0x500A}),
        [](const ::testing::TestParamInfo<EpdcchCase> &i) { return std::string(i.param.name); });
