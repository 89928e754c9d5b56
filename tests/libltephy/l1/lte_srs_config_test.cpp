// Cell SRS configuration: bandwidth and subframe tables against the published
// TS 36.211 tables (data/), the PUSCH overlap and ACK/NACK rules, and a UE's
// SRS position and bandwidth against the TS 36.211 5.5.3.2 formulas written
// here in subcarriers.
#include "libltephy/lte_srs_config.h"

#include "test_util.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string.h>
#include <vector>

namespace
{

std::vector<std::vector<int>>
read_rows(const std::string &path)
{
    std::vector<std::vector<int>> rows;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        std::vector<int> r;
        int v;
        while (is >> v)
            r.push_back(v);
        rows.push_back(r);
    }
    return rows;
}

TEST(LteSrsTables, BandwidthTablesAsPublished)
{
    NORVEX_REQUIRE_DATA(path, "3gpp/lte_srs_bandwidth_tables.txt");
    const auto rows = read_rows(path);
    ASSERT_EQ(rows.size(), 32u);
    for (const auto &r : rows) {
        ASSERT_EQ(r.size(), 10u);
        const LteSrsBwRow &row = lte_srs_bw_tables[r[0] - 1][r[1]];
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(row.v[i], r[2 + i]) << "table " << r[0] << " C_SRS " << r[1];
        // The tree: N_0 = 1 and m_SRS,b = N_b+1 m_SRS,b+1.
        EXPECT_EQ(r[3], 1);
        for (int b = 0; b < 3; b++)
            EXPECT_EQ(r[2 + 2 * b], r[3 + 2 * (b + 1)] * r[2 + 2 * (b + 1)]);
    }
    const int bounds[][2] = {{6, 0},  {40, 0}, {41, 1}, {60, 1},
                             {61, 2}, {80, 2}, {81, 3}, {110, 3}};
    for (const auto &b : bounds)
        EXPECT_EQ(lte_srs_bw_table(b[0]), lte_srs_bw_tables[b[1]]) << b[0];
}

TEST(LteSrsTables, SubframeConfigurations)
{
    for (int tdd = 0; tdd < 2; tdd++) {
        const std::string rel = tdd ? "3gpp/lte-more/lte_srs_subframe_config_fs2.txt"
                                    : "3gpp/lte-more/lte_srs_subframe_config_fs1.txt";
        NORVEX_REQUIRE_DATA(path, rel);
        const auto rows = read_rows(path);
        ASSERT_EQ(rows.size(), tdd ? 14u : 15u);
        for (const auto &r : rows) {
            uint8_t mask[10];
            srs_get_subframe_info(mask, r[0], tdd);
            const int period = r[1];
            for (int i = 0; i < 10; i++) {
                bool want = false;
                for (int k = 0; k < r[2]; k++)
                    want |= i % period == r[3 + k];
                EXPECT_EQ(mask[i], want ? 1 : 0) << (tdd ? "TDD " : "FDD ") << r[0] << " sf " << i;
            }
        }
    }
    uint8_t mask[10];
    srs_get_subframe_info(mask, 13, 0);
    const uint8_t fdd13[10] = {1, 1, 1, 1, 1, 0, 1, 0, 1, 0};
    EXPECT_EQ(memcmp(mask, fdd13, 10), 0);
    srs_get_subframe_info(mask, 0, 1);
    const uint8_t tdd0[10] = {0, 1, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(memcmp(mask, tdd0, 10), 0);
    EXPECT_DEATH(srs_get_subframe_info(mask, 15, 0), "srs_subframe_config <= 14");
    EXPECT_DEATH(srs_get_subframe_info(mask, 14, 1), "srs_subframe_config <= 13");
}

LteSrsConfig
make_config(int n_rb, int c_srs, int sf_config, int tdd = 0, int uldl = 0, int max_up_pts = 0,
            const uint8_t *fmt4 = nullptr, int ack = 0)
{
    LteSrsCellSettings cs{};
    cs.enabled = 1;
    cs.bw_config = (uint8_t)c_srs;
    cs.sf_config = (uint8_t)sf_config;
    cs.ack_nack_srs = (uint8_t)ack;
    cs.max_up_pts = (uint8_t)max_up_pts;
    LteSrsConfig s;
    srs_init_config(&s, &cs, tdd, n_rb, uldl, fmt4);
    return s;
}

TEST(LteSrsConfig, OverlapShorteningAndValidity)
{
    EXPECT_EQ(lte_srs_bw_config_valid(25, 0), 0);
    EXPECT_EQ(lte_srs_bw_config_valid(25, 3), 1);
    EXPECT_EQ(lte_srs_bw_config_valid(36, 0), 1);
    EXPECT_EQ(lte_srs_bw_config_valid(110, 0), 1);
    EXPECT_EQ(lte_srs_bw_config_valid(45, 0), 0);
    EXPECT_EQ(lte_srs_bw_config_valid(48, 0), 1);

    // 25 PRBs, C_SRS 3 (m_SRS,0 = 20): RBs 2..21, SRS in subframes 0 and 5.
    const LteSrsConfig s = make_config(25, 3, 3, 0, 0, 0, nullptr, 1);
    EXPECT_EQ(s.m_srs_table[0], 20);
    RbRange r22{22, 3}, r0{0, 3}, r21{21, 1};
    RbAlloc a22{&r22, 1, 3}, a0{&r0, 1, 3}, a21{&r21, 1, 1};
    EXPECT_EQ(lte_srs_pusch_overlap(&s, &a22, 0), 0);
    EXPECT_EQ(lte_srs_pusch_overlap(&s, &a0, 0), 1);
    EXPECT_EQ(lte_srs_pusch_overlap(&s, &a21, 5), 1);
    EXPECT_EQ(lte_srs_pusch_overlap(&s, &a0, 1), 0);
    RbRange two[2] = {{0, 2}, {22, 3}};
    RbAlloc a2{two, 2, 5};
    EXPECT_EQ(lte_srs_pusch_overlap(&s, &a2, 0), 0);
    EXPECT_EQ(lte_srs_ack_shortened(&s, 0), 1);
    EXPECT_EQ(lte_srs_ack_shortened(&s, 15), 1);
    EXPECT_EQ(lte_srs_ack_shortened(&s, 1), 0);
    const LteSrsConfig no_ack = make_config(25, 3, 3);
    EXPECT_EQ(lte_srs_ack_shortened(&no_ack, 0), 0);

    // Disabled: everything zero, no SRS subframe.
    LteSrsCellSettings off{};
    LteSrsConfig d;
    memset(&d, 0xa5, sizeof(d));
    srs_init_config(&d, &off, 0, 25, 0, nullptr);
    LteSrsConfig zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&d, &zero, sizeof(d)), 0);
    for (int sf = 0; sf < 10; sf++) {
        EXPECT_EQ(lte_srs_pusch_overlap(&d, &a0, sf), 0);
        EXPECT_EQ(lte_srs_ack_shortened(&d, sf), 0);
    }
    const LteSrsUeParams ue{1, 0, 10, 0, 0};
    int bw;
    EXPECT_DEATH(lte_srs_position(&bw, &d, &ue, 0, 0, 0, 0), "s->enabled");
    EXPECT_DEATH(make_config(25, 0, 3), "s->m_srs_table\\[0\\] <= n_rb_ul");
    EXPECT_DEATH(make_config(25, 8, 3), "\\(unsigned\\)s->c_srs <= 7");
}

// TS 36.211 5.5.3.2 in subcarriers (k_TC = 0): k0 = k0' + sum over b of
// 2 M_sc,b n_b, M_sc,b = m_SRS,b N_sc / 2; F_b with the products of N_b'
// from b_hop (N_b_hop taken as 1).
int
ref_k0(const uint8_t *tab, int n_rb, const LteSrsUeParams &ue, int n_srs)
{
    const int nsc = 12;
    auto m = [&](int b) { return (int)tab[2 * b]; };
    auto nb = [&](int b) { return b == ue.b_hop ? 1 : (int)tab[2 * b + 1]; };
    auto prod = [&](int from, int to) { // product of N_b' for from <= b' <= to
        int p = 1;
        for (int b = from; b <= to; b++)
            p *= nb(b);
        return p;
    };
    int k = (n_rb / 2 - m(0) / 2) * nsc;
    for (int b = 0; b <= ue.b_srs; b++) {
        const int n_b_count = tab[2 * b + 1];
        int n_b;
        if (b <= ue.b_hop) {
            n_b = (4 * ue.n_rrc / m(b)) % n_b_count;
        } else {
            int f;
            const int p_lo = prod(ue.b_hop, b - 1), p_hi = prod(ue.b_hop, b);
            if (n_b_count % 2 == 0)
                f = n_b_count / 2 * ((n_srs % p_hi) / p_lo) + (n_srs % p_hi) / (2 * p_lo);
            else
                f = n_b_count / 2 * (n_srs / p_lo);
            n_b = (f + 4 * ue.n_rrc / m(b)) % n_b_count;
        }
        k += 2 * (m(b) * nsc / 2) * n_b;
    }
    return k;
}

TEST(LteSrsPosition, AgainstFormulas)
{
    int checked = 0;
    for (int n_rb : {6, 15, 25, 39, 50, 52, 75, 100, 110}) {
        for (int c_srs = 0; c_srs < 8; c_srs++) {
            if (!lte_srs_bw_config_valid(n_rb, c_srs))
                continue;
            for (int tdd = 0; tdd < 2; tdd++) {
                const LteSrsConfig s = make_config(n_rb, c_srs, tdd ? 7 : 0, tdd, 1);
                for (int b_srs = 0; b_srs < 4; b_srs++) {
                    for (int b_hop = 0; b_hop < 4; b_hop++) {
                        for (int n_rrc : {0, 1, 5, 11, 17, 23}) {
                            for (int t_srs : {5, 10, 20, 40}) {
                                const LteSrsUeParams ue{b_srs, b_hop, t_srs, n_rrc, 0};
                                for (int t = 0; t < 400; t += 7) {
                                    const int sfn = 1000 + t / 10, sf = t % 10;
                                    const int n_f = sfn % 1024;
                                    const int n_srs = b_hop < b_srs ? (10 * n_f + sf) / t_srs : 0;
                                    int bw = -1;
                                    const int k0 = lte_srs_position(&bw, &s, &ue, sfn, sf, 0, 0);
                                    ASSERT_EQ(12 * k0, ref_k0(s.m_srs_table, n_rb, ue, n_srs))
                                            << n_rb << " C " << c_srs << " B " << b_srs << " hop "
                                            << b_hop << " nrrc " << n_rrc << " t " << t;
                                    ASSERT_EQ(bw, s.m_srs_table[2 * b_srs]);
                                    ASSERT_LE(k0 + bw, n_rb);
                                    checked++;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 100000);

    // Hopping visits every position of the hopping bandwidth: 50 PRBs, C_SRS 0
    // (48 = 2 x 24 = 2 x 2 x 12 = ... x 4), B_SRS 3, b_hop 0: 12 positions of
    // 4 RBs over 48 RBs, each once per 12 transmissions.
    const LteSrsConfig s = make_config(50, 0, 0);
    const LteSrsUeParams ue{3, 0, 2, 0, 0};
    std::vector<int> seen(50, 0);
    for (int i = 0; i < 12; i++) {
        int bw;
        const int k0 = lte_srs_position(&bw, &s, &ue, i / 5, 2 * (i % 5), 0, 0);
        EXPECT_EQ(bw, 4);
        seen[k0]++;
    }
    int distinct = 0;
    for (int v : seen)
        distinct += v == 1;
    EXPECT_EQ(distinct, 12);

    // B_SRS 0: the cell band itself.
    const LteSrsUeParams ue0{0, 0, 10, 7, 0};
    int bw;
    EXPECT_EQ(lte_srs_position(&bw, &s, &ue0, 3, 4, 0, 0), 25 - 24);
    EXPECT_EQ(bw, 48);
}

TEST(LteSrsPosition, UpPtsAndMaxUpPts)
{
    // TDD configuration 1 (two switch points), 25 PRBs, C_SRS 2 (24 RBs),
    // srsMaxUpPts; PRACH format 4: one resource in the first UpPTS of frame
    // 0, two in the second UpPTS of frame 1.
    uint8_t fmt4[20] = {};
    fmt4[1] = 1;
    fmt4[16] = 2;
    const LteSrsConfig s = make_config(25, 2, 0, 1, 1, 1, fmt4);
    EXPECT_EQ(s.n_sp, 2);
    // Largest m_SRS,0 of table 1 within N - 6 N_RA: 25 -> 24, 19 -> 16, 13 -> 12.
    EXPECT_EQ(s.m_srs0_max[0], 16);
    EXPECT_EQ(s.m_srs0_max[1], 24);
    EXPECT_EQ(s.m_srs0_max[2], 24);
    EXPECT_EQ(s.m_srs0_max[3], 12);
    const LteSrsUeParams ue{0, 0, 10, 0, 0};
    int bw;
    // ((n_f mod 2)(2 - N_SP) + n_hf) even: k0 = N - m^max, else 0.
    EXPECT_EQ(lte_srs_position(&bw, &s, &ue, 0, 1, 1, 0), 25 - 16);
    EXPECT_EQ(bw, 16);
    EXPECT_EQ(lte_srs_position(&bw, &s, &ue, 0, 6, 1, 0), 0);
    EXPECT_EQ(bw, 24);
    EXPECT_EQ(lte_srs_position(&bw, &s, &ue, 1, 6, 1, 0), 0);
    EXPECT_EQ(bw, 12);

    // One switch point (configuration 4): N_SP 1, the parity follows the frame.
    const LteSrsConfig s1 = make_config(25, 2, 0, 1, 4, 0);
    EXPECT_EQ(s1.n_sp, 1);
    EXPECT_EQ(s1.m_srs0_max[0], 0);
    EXPECT_EQ(lte_srs_position(&bw, &s1, &ue, 0, 1, 1, 0), 1);
    EXPECT_EQ(bw, 24);
    EXPECT_EQ(lte_srs_position(&bw, &s1, &ue, 1, 1, 1, 0), 0);

    // T_SRS 2 in TDD: n_SRS = 2 N_SP n_f + 2 (N_SP - 1) n_hf + (1 when the
    // subframe mod 5 equals T_offset); 25 PRBs, C_SRS 6 (8 = 2 x 4 RBs),
    // B_SRS 1, T_offset 2, uplink subframes 2, 3, 7, 8 of configuration 1.
    const LteSrsConfig s6 = make_config(25, 6, 0, 1, 1, 0);
    const LteSrsUeParams ue2{1, 0, 2, 0, 2};
    std::vector<int> pos;
    for (int sfn = 0; sfn < 2; sfn++)
        for (int sf : {2, 3, 7, 8})
            pos.push_back(lte_srs_position(&bw, &s6, &ue2, sfn, sf, 0, 0));
    // n_SRS 1, 0, 3, 2, 5, 4, 7, 6; N_1 = 2 gives F_1 = n_SRS mod 2 and the
    // start 8 + 4 (n_SRS mod 2).
    const std::vector<int> want = {12, 8, 12, 8, 12, 8, 12, 8};
    EXPECT_EQ(pos, want);
}

} // namespace
