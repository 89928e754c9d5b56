// Layer-1 procedure tables: the combinatorial index against its definition
// (TS 36.213 7.2.1) and a brute-force enumeration, TTI-bundling HARQ tables
// against the uplink subframes of TS 36.211 Table 4.2-2, SIB1-BR, validity
// patterns against a subframe-by-subframe walk, UE categories and soft-buffer
// sizes (TS 36.306, TS 36.212 5.1.4.1.2), NB-IoT repetition orders.
#include "libltephy/lte_dl_common.h"
#include "libltephy/lte_l1.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string.h>
#include <vector>

namespace
{

// Extended binomial of TS 36.213 7.2.1: 0 when x < y.
uint64_t
ext_binom(int x, int y)
{
    if (y < 0 || x < y)
        return 0;
    uint64_t r = 1;
    for (int i = 0; i < y; i++)
        r = r * (uint64_t)(x - i) / (uint64_t)(i + 1);
    return r;
}

TEST(LteCombEnc, DefinitionAndBijection)
{
    LteCombEnc *e = lte_comb_enc_init(10, 2);
    ASSERT_NE(e, nullptr);
    const int p[2] = {1, 4};
    EXPECT_EQ(lte_comb_enc(e, p), 33u);
    EXPECT_EQ(e->total, 45u);
    lte_comb_enc_end(e);

    for (int n : {2, 5, 9, 14, 29}) {
        for (int m = 1; m <= 8 && m <= n; m++) {
            LteCombEnc *enc = lte_comb_enc_init(n, m);
            ASSERT_NE(enc, nullptr);
            EXPECT_EQ(enc->total, ext_binom(n, m));
            // Every m-subset, in lexicographic order.
            std::vector<int> s(m);
            for (int i = 0; i < m; i++)
                s[i] = i;
            std::set<uint64_t> seen;
            for (;;) {
                uint64_t want = 0;
                for (int k = 0; k < m; k++)
                    want += ext_binom(n - 1 - s[k], m - k);
                const uint64_t r = lte_comb_enc(enc, s.data());
                ASSERT_EQ(r, want);
                ASSERT_LT(r, enc->total);
                seen.insert(r);
                int i = m - 1;
                while (i >= 0 && s[i] == n - m + i)
                    i--;
                if (i < 0 || seen.size() > 20000)
                    break;
                s[i]++;
                for (int j = i + 1; j < m; j++)
                    s[j] = s[j - 1] + 1;
            }
            if (enc->total <= 20000) {
                EXPECT_EQ(seen.size(), enc->total) << n << " " << m;
            }
            lte_comb_enc_end(enc);
        }
    }
    EXPECT_DEATH(lte_comb_enc_init(10, 9), "m >= 1 && m <= M_MAX");
    EXPECT_DEATH(lte_comb_enc_init(1, 1), "n >= 2");
}

TEST(LteL1Tables, AperiodicCqiModes)
{
    // Rows: transmission modes 1..10; columns: rm12 rm20 rm22 rm30 rm31.
    static const int allowed[10][5] = {
            {0, 1, 0, 1, 0}, {0, 1, 0, 1, 0}, {0, 1, 0, 1, 0}, {1, 0, 1, 0, 1}, {0, 0, 0, 0, 1},
            {1, 0, 1, 0, 1}, {0, 1, 0, 1, 0}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1},
    };
    for (int tm = 1; tm <= 10; tm++)
        for (int m = 0; m < 5; m++)
            EXPECT_EQ(lte_ap_cqi_mode_allowed(m, tm), allowed[tm - 1][m]) << tm << " " << m;
}

// Subframe types of TS 36.211 Table 4.2-2 (D, S, U).
const char *const kUlDl[7] = {"DSUUUDSUUU", "DSUUDDSUUD", "DSUDDDSUDD", "DSUUUDDDDD",
                              "DSUUDDDDDD", "DSUDDDDDDD", "DSUUUDSUUD"};

TEST(LteL1Tables, TtiBundlingFdd)
{
    std::vector<uint8_t> t(16, LTE_UL_HP_NONE);
    lte_ul_harq_tti_bundling_table_init(t.data(), 16, 0, 0, 4);
    const std::vector<uint8_t> want = {16, 0, 0, 0, 17, 1, 1, 1, 18, 2, 2, 2, 19, 3, 3, 3};
    EXPECT_EQ(t, want);
    // Reduced pattern: the next bundle k + 5 TTIs after the last one.
    std::vector<uint8_t> r(12, LTE_UL_HP_NONE);
    for (int p = 0; p < 3; p++)
        init_ul_harq_process_id_tti_bundling_table(r.data(), 12, p, 4 * p, 0, 0, 4, 1);
    const std::vector<uint8_t> want_r = {16, 0, 0, 0, 17, 1, 1, 1, 18, 2, 2, 2};
    EXPECT_EQ(r, want_r);
    EXPECT_DEATH(lte_ul_harq_tti_bundling_table_init(r.data(), 12, 0, 0, 4),
                 "ul_hp_id_table_size == \\(e_harq_pattern \\? 12 : 16\\)");
}

TEST(LteL1Tables, TtiBundlingTdd)
{
    struct Cfg {
        int uldl, size, procs;
    };
    for (const Cfg c : {Cfg{0, 70, 3}, Cfg{1, 20, 2}, Cfg{6, 120, 3}}) {
        SCOPED_TRACE(c.uldl);
        EXPECT_EQ(tdd_hp_id_table_size_tti_bundling[c.uldl], c.size);
        std::vector<uint8_t> t(c.size, LTE_UL_HP_NONE);
        lte_ul_harq_tti_bundling_table_init(t.data(), c.size, 1, c.uldl, 4);
        // Uplink subframes of the table in order.
        std::vector<int> ul;
        for (int i = 0; i < c.size; i++)
            if (kUlDl[c.uldl][i % 10] == 'U')
                ul.push_back(i);
        std::map<int, int> used;
        for (int i = 0; i < c.size; i++) {
            if (t[i] == LTE_UL_HP_NONE)
                continue;
            ASSERT_EQ(kUlDl[c.uldl][i % 10], 'U') << i;
            used[t[i] & 15]++;
            if (t[i] & LTE_UL_HP_FIRST) {
                // A bundle: this and the next three uplink subframes.
                size_t k = 0;
                while (ul[k] != i)
                    k++;
                for (int j = 1; j < 4; j++)
                    EXPECT_EQ(t[ul[(k + j) % ul.size()]], t[i] & 15) << i;
            }
        }
        EXPECT_EQ((int)used.size(), c.procs);
        for (auto &u : used)
            EXPECT_EQ(u.second % 4, 0);
    }
    std::vector<uint8_t> t(20, LTE_UL_HP_NONE);
    EXPECT_DEATH(lte_ul_harq_tti_bundling_table_init(t.data(), 20, 1, 2, 4), "");
    EXPECT_DEATH(init_ul_harq_process_id_tti_bundling_table(t.data(), 20, 0, 4, 1, 1, 4, 0),
                 "type_2_subframe_table\\[uldl_config\\]\\[first_tti % 10\\] == SF_TYPE_U");
}

TEST(LteL1Tables, Sib1Br)
{
    struct Case {
        int n_rb, tdd, pci, r;
        std::vector<int> sfs; // marked subframes of the window
    };
    const Case cases[] = {
            {50, 0, 7, 2, {0, 9, 10, 19}},
            {50, 0, 8, 2, {4, 9, 14, 19}},
            {50, 0, 8, 0, {4}},
            {50, 0, 9, 0, {14}},
            {50, 0, 9, 1, {9, 19}},
            {50, 0, 2, 1, {4, 14}},
            {15, 0, 3, 0, {14}},
            {15, 1, 3, 0, {15}},
            {25, 1, 4, 0, {15}},
            {25, 1, 5, 0, {10}},
            {25, 1, 5, 1, {0, 10}},
            {100, 1, 6, 2, {0, 5, 10, 15}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.n_rb) + " " + std::to_string(c.pci));
        LteDlBwParams bw;
        memset(&bw, 0, sizeof(bw));
        lte_dl_bw_params_init(&bw, c.n_rb);
        LteBrSib1Table t;
        uint8_t nb[16];
        build_br_sib1_sf_table(&t, nb, &bw, c.tdd, c.pci, c.r);
        std::vector<int> got;
        for (int i = 0; i < 20; i++) {
            if (t.sf[i]) {
                got.push_back(i);
                EXPECT_EQ(t.sf[i], (int)got.size());
            }
        }
        EXPECT_EQ(got, c.sfs);
        // Narrowband hopping (TS 36.211 6.4.1): m 1, 2 or 4 narrowbands.
        const int m = c.n_rb <= 11 ? 1 : c.n_rb <= 50 ? 2 : 4;
        for (int i = 0; i < 4 << c.r; i++) {
            const int want =
                    bw.nb_usable[(c.pci + (i % m) * (bw.n_nb_usable / m)) % bw.n_nb_usable];
            EXPECT_EQ(nb[i], want) << i;
        }
    }
    // 50 PRBs: eight narrowbands, the two holding the central six PRBs (3 and
    // 4) left out; PCI 1 starts at the second usable one, then m = 2 moves
    // half the list on.
    LteDlBwParams bw;
    memset(&bw, 0, sizeof(bw));
    lte_dl_bw_params_init(&bw, 50);
    LteBrSib1Table t;
    uint8_t nb[16];
    build_br_sib1_sf_table(&t, nb, &bw, 0, 1, 2);
    EXPECT_EQ(bw.n_nb_usable, 6);
    EXPECT_EQ(nb[0], 1);
    EXPECT_EQ(nb[1], 6);
    EXPECT_EQ(nb[2], 1);
}

TEST(LteL1Tables, UlBandwidth)
{
    LteUlBwParams p;
    lte_ul_bw_params_init(&p, 25);
    EXPECT_EQ(p.rbg_size, 2);
    EXPECT_EQ(p.riv_bits, 9);
    EXPECT_EQ(p.n_nb, 4);
    EXPECT_EQ(p.nb_index_bits, 2);
    const uint8_t first[4] = {0, 6, 13, 19};
    EXPECT_EQ(memcmp(p.nb_first_prb, first, 4), 0);
    EXPECT_EQ(p.n_ul_hop, 1);
    EXPECT_EQ(p.hop_max_len, 256 / 25);
    for (int n = 6; n <= 110; n++) {
        lte_ul_bw_params_init(&p, n);
        int riv = 0;
        while ((1 << riv) < n * (n + 1) / 2)
            riv++;
        EXPECT_EQ(p.riv_bits, riv) << n;
        EXPECT_EQ(p.n_ul_hop, n < 50 ? 1 : 2);
        const int P = n <= 10 ? 1 : n <= 26 ? 2 : n <= 63 ? 3 : 4;
        const int rbg = (n + P - 1) / P;
        int comb = 0;
        while ((1ULL << comb) < ext_binom(rbg + 1, 4))
            comb++;
        EXPECT_EQ(p.ra_bits, std::max(riv, comb)) << n;
        // TS 36.211 5.2.4: narrowbands in increasing PRB order, centred.
        for (int i = 0; i < n / 6; i++) {
            const int want = n / 2 - 6 * (n / 6) / 2 + 6 * i +
                             ((n % 2 == 1 && i >= (n / 6 + 1) / 2) ? 1 : 0);
            EXPECT_EQ(p.nb_first_prb[i], want) << n << " " << i;
        }
    }
}

// Walks subframe by subframe: the subframe reached after n valid ones.
int
walk(const LteSfPattern &p, int sf, int n)
{
    auto valid = [&](int s) { return p.valid[s % 40] != 0; };
    if (n >= 0) {
        while (!valid(sf))
            sf = (sf + 1) % 10240;
        for (int i = 0; i < n; i++) {
            do
                sf = (sf + 1) % 10240;
            while (!valid(sf));
        }
        return sf;
    }
    for (int i = 0; i < -n; i++) {
        do
            sf = (sf + 10239) % 10240;
        while (!valid(sf));
    }
    return sf;
}

TEST(LteSfPattern, AgainstWalk)
{
    LteSfPattern p;
    memset(&p, 0, sizeof(p));
    p.enabled = 1;
    p.valid[0] = p.valid[20] = 1;
    lte_sf_pattern_init(&p);
    EXPECT_EQ(p.count, 2);
    EXPECT_EQ(lte_sf_add_valid(&p, 10239, 0), 0);
    EXPECT_EQ(lte_sf_add_valid(&p, 10239, 1), 20);
    EXPECT_EQ(lte_sf_add_valid(&p, 0, -1), 10220);
    EXPECT_EQ(lte_sf_add_valid(nullptr, 10230, 15), 5);
    EXPECT_EQ(lte_sf_add_valid(nullptr, 3, -5), 10238);
    EXPECT_EQ(lte_sf_is_valid(nullptr, 7), 1);

    std::mt19937 rng(5);
    for (int k = 0; k < 40; k++) {
        memset(&p, 0, sizeof(p));
        p.enabled = 1;
        for (int i = 0; i < 40; i++)
            p.valid[i] = (rng() % 3) == 0;
        p.valid[rng() % 40] = 1;
        lte_sf_pattern_init(&p);
        for (int j = 0; j < 200; j++) {
            const int sf = j < 20 ? 10240 - 1 - j : (int)(rng() % 10240);
            const int n = (int)(rng() % 301) - 150;
            ASSERT_EQ(lte_sf_add_valid(&p, sf, n), walk(p, sf, n)) << sf << " " << n;
            ASSERT_EQ(lte_sf_is_valid(&p, sf), p.valid[sf % 40]);
            if (n >= 0 && lte_sf_is_valid(&p, sf) && sf + 200 < 10240) {
                // The count between two subframes without wrap.
                const int a = sf + (int)(rng() % 200);
                int cnt = 0;
                for (int s = sf; s < a; s++)
                    cnt += p.valid[s % 40];
                ASSERT_EQ(diff_blce_sf_br_no_wrap(&p, a, sf), cnt) << a << " " << sf;
            }
        }
    }
    EXPECT_EQ(diff_blce_sf_br_no_wrap(nullptr, 50, 20), 30);
    EXPECT_DEATH(diff_blce_sf_br_no_wrap(&p, 10, 20), "diff_abs >= 0");
}

TEST(LteL1Tables, SmallRules)
{
    EXPECT_FLOAT_EQ(lte_get_bw_mhz(6), 1.4f);
    EXPECT_FLOAT_EQ(lte_get_bw_mhz(75), 15.0f);
    EXPECT_FLOAT_EQ(lte_get_bw_mhz(100), 20.0f);
    EXPECT_EQ(lte_get_bw_mhz(27), 0.0f);
    EXPECT_EQ(lte_epdcch_sf_class(3, 1, 0), 0);
    EXPECT_EQ(lte_epdcch_sf_class(9, 1, 1), 0);
    EXPECT_EQ(lte_epdcch_sf_class(9, 1, 0), 1);
    EXPECT_EQ(lte_epdcch_sf_class(10, 0, 0), 0);
    EXPECT_EQ(lte_epdcch_sf_class(11, 0, 0), 1);
    EXPECT_EQ(lte_narrowband_prb(6, 25, 3, 0), 9);
    EXPECT_EQ(lte_narrowband_prb(6, 25, 3, 1), 10);
    EXPECT_EQ(lte_narrowband_prb(19, 25, 3, 1), 19);
    EXPECT_EQ(lte_narrowband_prb(19, 25, 5, 1), 21);
}

std::vector<int>
slots(const LteUeCategoryInfo &c)
{
    return std::vector<int>(c.slot, c.slot + LTE_UE_CAT_SLOT_COUNT);
}

TEST(LteUeCategory, Fields)
{
    constexpr int A = LTE_UE_CAT_ABSENT, M = LTE_UE_CAT_M1;
    struct Case {
        int dl, ul;
        std::vector<int> want;
    };
    // Slots: category v1020 v1170 v11a0 DL-r12 UL-r12 DL-v1260 DL17-19 UL14/15
    // UL-v1430 DL20 - DL22-26 UL-v1530.
    const Case cases[] = {
            {M, M, {1, A, A, A, A, A, A, M, M, A, A, A, A, A}},
            {0, 0, {1, A, A, A, 0, 0, A, A, A, A, A, A, A, A}},
            {4, 4, {4, A, A, A, A, A, A, A, A, A, A, A, A, A}},
            {4, 5, {4, A, A, A, 4, 5, A, A, A, A, A, A, A, A}},
            {6, 5, {4, 6, A, A, 6, 5, A, A, A, A, A, A, A, A}},
            {8, 8, {5, 8, A, A, A, A, A, A, A, A, A, A, A, A}},
            {11, 5, {4, 6, 9, 11, 11, 5, A, A, A, A, A, A, A, A}},
            {13, 7, {4, 7, 10, A, 13, 7, A, A, A, A, A, A, A, A}},
            {13, 5, {4, 6, 9, A, 13, 5, A, A, A, A, A, A, A, A}},
            {14, 8, {5, 8, A, A, 14, 8, A, A, A, A, A, A, A, A}},
            {15, 5, {4, 6, 9, 11, 11, 5, 15, A, A, A, A, A, A, A}},
            {16, 13, {4, 7, 10, 12, 12, 13, 16, A, A, A, A, A, A, A}},
            {17, 17, {5, 8, A, A, A, 8, 16, 17, A, 17, A, A, A, A}},
            {18, 15, {4, 7, 10, 12, A, 15, 16, 18, A, A, A, A, A, A}},
            {21, 16, {4, 6, 9, 11, 11, 5, 16, 18, A, 16, A, A, A, A}},
            {20, 19, {4, 7, 10, 12, A, 8, 16, 19, 14, 19, 20, A, A, A}},
            {20, 17, {4, 6, 9, 11, A, 8, 16, 19, A, 17, 20, A, A, A}},
            {24, 24, {4, 7, 10, 12, 12, 13, 16, 19, 15, 20, 20, A, 24, 24}},
    };
    for (const Case &c : cases) {
        LteUeCategoryInfo info;
        lte_set_rrc_ue_category(&info, c.dl, c.ul);
        EXPECT_EQ(slots(info), c.want) << "DL " << c.dl << " UL " << c.ul;
    }
    LteUeCategoryInfo info;
    EXPECT_DEATH(lte_set_rrc_ue_category(&info, 27, 1), "");
    EXPECT_DEATH(lte_set_rrc_ue_category(&info, M, 4), "ue_category_ul == LTE_UE_CAT_M1");
}

TEST(LteUeCategory, SoftBuffer)
{
    // TS 36.306 Table 4.1-1 soft channel bits.
    EXPECT_EQ(lte_ue_category_table[1].n_soft, 250368u);
    EXPECT_EQ(lte_ue_category_table[4].n_soft, 1827072u);
    EXPECT_EQ(lte_ue_category_table[6].n_soft, 3654144u);
    EXPECT_EQ(lte_ue_category_table[13].n_soft, 3654144u);
    EXPECT_EQ(lte_ue_category_table[8].n_soft, 35982720u);
    EXPECT_EQ(lte_ue_category_table[14].n_soft, 47431680u);
    EXPECT_EQ(lte_ue_category_table[17].n_soft, 303562752u);
    // Largest DL-SCH transport block of a TTI, bits / 8.
    EXPECT_EQ(lte_ue_category_table[1].max_tb_bytes, 10296u / 8);
    EXPECT_EQ(lte_ue_category_table[4].max_tb_bytes, 75376u / 8);
    EXPECT_EQ(lte_ue_category_table[8].max_tb_bytes, 299856u / 8);
    EXPECT_EQ(lte_ue_category_table[8].max_layers, 8);

    struct Case {
        int dl, ul, k_mimo, m, sel1, sel2, max_layers, ue_layers, tm, want;
    };
    // N_IR = floor(N_soft / (K_MIMO min(M_DL_HARQ, M_limit) K_C)), TS 36.212
    // 5.1.4.1.2, M_limit 8.
    const Case cases[] = {
            {1, 1, 1, 8, 0, 0, 1, 1, 1, 250368 / 8},
            {4, 4, 2, 8, 0, 0, 2, 2, 3, 1827072 / 16},
            {4, 4, 2, 15, 0, 0, 2, 2, 3, 1827072 / 16},
            {6, 5, 2, 8, 0, 0, 2, 2, 9, 3654144 / 32},
            {6, 5, 2, 8, 0, 0, 4, 4, 4, 3654144 / 16},
            {6, 5, 2, 8, 0, 0, 2, 2, 4, 1827072 / 16},
            {8, 8, 2, 8, 0, 0, 8, 8, 9, 35982720 / 80},
            {14, 8, 2, 8, 1, 0, 8, 8, 3, 47431680 / 80},
            {11, 5, 2, 8, 1, 0, 2, 2, 3, 7308288 / 48},
            {11, 5, 2, 8, 1, 0, 4, 4, 3, 14616576 / 48},
            {11, 5, 2, 8, 0, 0, 2, 2, 3, 1827072 / 16},
            {12, 13, 2, 8, 1, 0, 2, 2, 3, 7308288 / 48},
            {0, 0, 1, 8, 0, 0, 1, 1, 1, 0},
            {LTE_UE_CAT_M1, LTE_UE_CAT_M1, 1, 8, 0, 0, 1, 1, 1, 0},
    };
    for (const Case &c : cases) {
        LteUeCategoryInfo info;
        lte_set_rrc_ue_category(&info, c.dl, c.ul);
        EXPECT_EQ(lte_soft_buffer_size(&info, c.k_mimo, c.m, c.sel1, c.sel2, c.max_layers,
                                       c.ue_layers, c.tm),
                  c.want)
                << "DL " << c.dl << " tm " << c.tm;
    }
    // Selector 2 with a category-11 UE: N_soft 36541440 and K_C 12 / 6.
    LteUeCategoryInfo info;
    lte_set_rrc_ue_category(&info, 11, 5);
    info.slot[LTE_UE_CAT_SLOT_V11A0] = LTE_UE_CAT_ABSENT;
    info.slot[LTE_UE_CAT_SLOT_V1020] = 11;
    EXPECT_EQ(lte_soft_buffer_size(&info, 2, 8, 0, 1, 2, 2, 9), 36541440 / (16 * 12));
    EXPECT_EQ(lte_soft_buffer_size(&info, 2, 8, 0, 1, 4, 4, 9), 36541440 / (16 * 6));
}

TEST(NbRepetition, DownlinkOrder)
{
    // TS 36.211 10.2.3.4: each subframe min(R, 4) times, blocks repeated R / 4
    // times.
    for (int n_sf : {1, 2, 3, 6}) {
        for (int r : {1, 2, 4, 8, 16}) {
            const int r4 = std::min(r, 4);
            int x = 0;
            for (int remaining = n_sf * r; remaining >= 1; remaining--, x++) {
                int sf, rep;
                nb_dl_rep_index(&sf, &rep, n_sf, r, remaining);
                if (r == 1) {
                    EXPECT_EQ(sf, x);
                    EXPECT_EQ(rep, 0);
                    continue;
                }
                const int block = x / (n_sf * r4);
                const int in_block = x % (n_sf * r4);
                EXPECT_EQ(sf, in_block / r4) << n_sf << " " << r << " " << x;
                EXPECT_EQ(rep, block * r4 + in_block % r4) << n_sf << " " << r << " " << x;
            }
        }
    }
}

TEST(NbRepetition, NpuschSlotsCoverEachOnce)
{
    for (int tones = 0; tones < 4; tones++) {
        for (int n_ru : {1, 2, 4}) {
            for (int reps : {1, 2, 8}) {
                const int s = 16 >> tones;
                const int m = tones == 0 ? 1 : std::min((reps + 1) / 2, 4);
                // Repetition mode: each (RU, slot pair, repetition < M) once
                // per n_ru (S / 2) M counts, then the next M repetitions.
                const int u = n_ru * (s / 2) * m;
                std::set<std::tuple<int, int, int>> seen;
                for (int e = 0; e < 2 * u; e++) {
                    int slot, ru, rep;
                    nb_npusch_slot_index(&slot, &ru, &rep, tones, n_ru, reps, 1, 0, e);
                    ASSERT_LT(ru, n_ru);
                    ASSERT_EQ(slot % 2, 0);
                    ASSERT_LT(slot, s);
                    ASSERT_EQ(rep / m, e / u) << tones << " " << e;
                    seen.insert({ru, slot, rep});
                }
                EXPECT_EQ((int)seen.size(), 2 * u) << tones << " " << n_ru << " " << reps;
                // Per transport block: every slot of every RU, then M further
                // repetitions.
                std::set<std::pair<int, int>> seen0;
                for (int e = 0; e < 2 * s * n_ru; e += 2) {
                    int slot, ru, rep;
                    nb_npusch_slot_index(&slot, &ru, &rep, tones, n_ru, reps, 0, 0, e);
                    ASSERT_EQ(rep, 0);
                    seen0.insert({ru, slot});
                }
                EXPECT_EQ((int)seen0.size(), n_ru * s);
                int slot, ru, rep;
                nb_npusch_slot_index(&slot, &ru, &rep, tones, n_ru, reps, 0, 0, 2 * s * n_ru);
                EXPECT_EQ(ru, 0);
                EXPECT_EQ(rep, m);
            }
        }
    }
    int slot, ru, rep;
    // 12 tones (two slots per RU), 2 RUs, repetitions 4 (M = 2), repetition
    // mode: RU 0 twice, RU 1 twice, then RU 0 again as repetition 2.
    nb_npusch_slot_index(&slot, &ru, &rep, 3, 2, 4, 1, 0, 1);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(ru, 0);
    EXPECT_EQ(rep, 1);
    nb_npusch_slot_index(&slot, &ru, &rep, 3, 2, 4, 1, 0, 2);
    EXPECT_EQ(ru, 1);
    EXPECT_EQ(rep, 0);
    nb_npusch_slot_index(&slot, &ru, &rep, 3, 2, 4, 1, 0, 4);
    EXPECT_EQ(ru, 0);
    EXPECT_EQ(rep, 2);
}

} // namespace
