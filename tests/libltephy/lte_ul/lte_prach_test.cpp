// PRACH configuration, preamble lists and sequences, checked against the
// TS 36.211 / TS 38.211 definitions written here and the published root table.
#include "libltephy/lte_prach.h"

#include "libcutils/stack.h"

#include <complex>
#include <fstream>
#include <gtest/gtest.h>
#include <math.h>
#include <set>
#include <string>
#include <vector>

namespace
{
using cd = std::complex<double>;

struct StackEnv {
    StackEnv()
    {
        if (!dsu_stack_state())
            dsu_stack_init();
    }
};

TEST(LtePrachConfig, FrameStructure1Occasions)
{
    uint8_t occ[20];
    int dur = 0;
    EXPECT_EQ(lte_gen_prach_subframe_config(occ, &dur, 14, 0, 0), 0);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(occ[i], 1);
    EXPECT_EQ(dur, 1);
    EXPECT_EQ(lte_gen_prach_subframe_config(occ, &dur, 30, 0, 0), -1);
    EXPECT_EQ(lte_prach_get_format(30, 0), -1);
    // Configuration 0: even frames, subframe 1.
    EXPECT_EQ(lte_gen_prach_subframe_config(occ, &dur, 0, 0, 0), 0);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(occ[i], i == 1 ? 1 : 0) << i;
    // Configuration 53: format 3, any frame, subframes 2 and 7... duration 3.
    EXPECT_EQ(lte_gen_prach_subframe_config(occ, &dur, 53, 0, 0), 3);
    EXPECT_EQ(dur, 3);
    for (int c = 0; c < 64; c++)
        EXPECT_EQ(lte_prach_get_format(c, 0), (c == 30 || c == 46 || c >= 60) && c != 63 ? -1 : c / 16)
            << c;
}

TEST(LtePrachConfig, FrameStructure2Occasions)
{
    uint8_t occ[20];
    int dur = 0;
    EXPECT_EQ(lte_gen_prach_subframe_config(occ, &dur, 0, 1, 0), 0);
    int sum = 0;
    for (int i = 0; i < 20; i++)
        sum += occ[i];
    EXPECT_EQ(sum, 1);
    // Every available combination satisfies the density rule (checked inside)
    // and puts occasions only in uplink subframes (formats 0..3) or in the
    // special subframe (format 4).
    int n_ok = 0;
    for (int c = 0; c < 64; c++) {
        for (int ud = 0; ud < 7; ud++) {
            int f = lte_gen_prach_subframe_config(occ, &dur, c, 1, ud);
            if (f < 0)
                continue;
            n_ok++;
            EXPECT_EQ(f, lte_prach_get_format(c, 1));
            for (int i = 0; i < 20; i++) {
                if (occ[i]) {
                    EXPECT_EQ(type_2_subframe_table[ud][i % 10], f == 4 ? SF_TYPE_S : SF_TYPE_U)
                        << c << " " << ud;
                }
            }
        }
    }
    EXPECT_EQ(n_ok, 278); // entries of Table 5.7.1-4 that are not "N/A"
    EXPECT_EQ(lte_gen_prach_subframe_config(occ, &dur, 58, 1, 0), -1);
}

TEST(LtePrachConfig, BusyMapCoversThePreambleDuration)
{
    LtePrachConfig c;
    lte_prach_config_init(&c, 63, 0, 0, 1); // format 3, even frames, subframe 9
    EXPECT_EQ(c.format, 3);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(c.busy[i], (i == 9 || i == 10 || i == 11) ? 1 : 0) << i;
    lte_prach_config_init(&c, 12, 0, 0, 1); // format 0, even subframes
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(c.busy[i], c.occasions[i]);
}

TEST(LtePrachConfig, CheckCodes)
{
    LtePrachEntry e = {0, 3, 0, 1, 2};
    EXPECT_EQ(lte_prach_check_config(&e, 0, 0, 25), 0);
    e.root_sequence_index = 838;
    EXPECT_EQ(lte_prach_check_config(&e, 0, 0, 25), LTE_PRACH_ERR_ROOT);
    e.root_sequence_index = 837;
    e.zcz_config = 16;
    EXPECT_EQ(lte_prach_check_config(&e, 0, 0, 25), LTE_PRACH_ERR_ZCZ);
    e.zcz_config = 15;
    e.high_speed = 1; // no restricted N_CS at 15
    EXPECT_EQ(lte_prach_check_config(&e, 0, 0, 25), LTE_PRACH_ERR_ZCZ);
    e.high_speed = 0;
    e.freq_offset = 20;
    EXPECT_EQ(lte_prach_check_config(&e, 0, 0, 25), LTE_PRACH_ERR_RB);
    e.freq_offset = 19;
    EXPECT_EQ(lte_prach_check_config(&e, 0, 0, 25), 0);
    e.prach_config_index = 30;
    EXPECT_EQ(lte_prach_check_config(&e, 0, 0, 25), LTE_PRACH_ERR_CONFIG);
    // Format 4 (TDD configuration 48): roots up to 137.
    LtePrachEntry f4 = {137, 48, 0, 1, 0};
    EXPECT_EQ(lte_prach_check_config(&f4, 1, 1, 25), 0);
    f4.root_sequence_index = 138;
    EXPECT_EQ(lte_prach_check_config(&f4, 1, 1, 25), LTE_PRACH_ERR_ROOT);
    f4.root_sequence_index = 0;
    f4.zcz_config = 7; // format 4 has N_CS only up to 6
    EXPECT_EQ(lte_prach_check_config(&f4, 1, 1, 25), LTE_PRACH_ERR_ZCZ);
}

TEST(LtePrachConfig, FormatDimensions)
{
    PrachFormatConfig c;
    PrachRatio r = prach_init_config(&c, PRACH_FMT_0, 0, 0, 16, 0);
    EXPECT_EQ(c.prach_fft_len, 24576);
    EXPECT_EQ(c.up, 12);
    EXPECT_EQ(c.down, 1);
    EXPECT_EQ(c.cp, 3168);
    EXPECT_EQ(c.n_zc, 839);
    EXPECT_EQ(c.k_bar, 7);
    EXPECT_EQ(r.ratio, 12);
    EXPECT_EQ(r.rem, 0);
    prach_init_config(&c, PRACH_FMT_4, 0, 0, 1, 0);
    EXPECT_EQ(c.prach_fft_len, 256);
    EXPECT_EQ(c.cp, 28);
    EXPECT_EQ(c.n_zc, 139);
    EXPECT_EQ(c.k_bar, 2);
    // A1/B1 at 30 kHz on a 30 kHz carrier: equal FFT sizes, second prefix of B1.
    r = prach_init_config(&c, 16, 1, 1, 4, 1);
    EXPECT_EQ(c.prach_fft_len, 256);
    EXPECT_EQ(c.up, 1);
    EXPECT_EQ(c.down, 1);
    EXPECT_EQ(c.cp, 4 * 288 / 32);
    EXPECT_EQ(c.cp2, 4 * 216 / 32);
    EXPECT_EQ(c.n_rep, 2);

    int16_t slots, rbs;
    int32_t symb;
    EXPECT_EQ(nr_prach_get_occupancy(&slots, &rbs, &symb, PRACH_FMT_0, 0, 0, 0), 0);
    EXPECT_EQ(slots, 1);
    EXPECT_EQ(rbs, 6);
    EXPECT_EQ(symb, 13);
    EXPECT_EQ(nr_prach_get_occupancy(&slots, &rbs, &symb, PRACH_FMT_A1, 1, 1, 1), 0);
    EXPECT_EQ(slots, 1);
    EXPECT_EQ(rbs, 12);
    EXPECT_EQ(symb, 2);
    EXPECT_EQ(nr_prach_get_occupancy(&slots, &rbs, nullptr, PRACH_FMT_A1, 0, 2, 0), -1);
    EXPECT_EQ(nr_prach_get_occupancy(&slots, &rbs, nullptr, PRACH_FMT_A1, 1, 1, 3), -1);
}

std::vector<int>
read_roots()
{
    std::vector<int> u;
    std::ifstream f(std::string(NORVEX_TEST_DATA_DIR) + "/lte_prach_root_839.txt");
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        int i, v;
        if (sscanf(line.c_str(), "%d %d", &i, &v) == 2)
            u.push_back(v);
    }
    return u;
}

TEST(LtePrachSeq, UnrestrictedLists)
{
    auto roots = read_roots();
    if (roots.size() != 838)
        GTEST_SKIP() << "data/lte_prach_root_839.txt missing";
    PrachSeqList l;
    PrachConf pc = {PRACH_FMT_0, 0, 0, 0, 0, 836};
    prach_init_config_seq(&l, 839, &pc); // N_CS = 0: one preamble per root
    EXPECT_EQ(l.n_root, 64);
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(l.root[i].u, roots[(836 + i) % 838]) << i; // wraps from 837 to 0
        EXPECT_EQ(l.c_v[i], 0);
    }
    pc.zcz_config = 12; // N_CS 119: 7 shifts per root
    pc.root_sequence_index = 22;
    prach_init_config_seq(&l, 839, &pc);
    EXPECT_EQ(l.n_cs, 119);
    EXPECT_EQ(l.n_root, 10);
    for (int p = 0; p < 64; p++) {
        EXPECT_EQ(l.root_slot[p], p / 7);
        EXPECT_EQ(l.c_v[p], (p % 7) * 119);
    }
    EXPECT_EQ(l.root[9].n_preamble, 1);
    // Format 4 roots follow the closed form of Table 5.7.2-5.
    PrachConf p4 = {PRACH_FMT_4, 0, 0, 0, 0, 1};
    prach_init_config_seq(&l, 139, &p4);
    EXPECT_EQ(l.n_cs, 2);
    EXPECT_EQ(l.root[0].u, 138);
    EXPECT_EQ(l.root[0].n_preamble, 64);
}

// The defining property of a restricted set: for every root, the zones
// [C_v, C_v + N_CS) of its preambles stay clear of each other and of the
// aliases of every other preamble moved by m d_u (m = +/-1 for type A,
// +/-1, +/-2 for type B), so a Doppler shift of up to that many subcarriers
// cannot turn one preamble into another.
TEST(LtePrachSeq, RestrictedSetsKeepDopplerAliasesApart)
{
    for (int type : {1, 2}) {
        for (int zcz : {0, 4, 9, 12}) {
            for (int root : {0, 100, 400, 700}) {
                PrachSeqList l;
                PrachConf pc = {PRACH_FMT_0, 0, 0, (uint8_t)zcz, (uint8_t)type, (uint16_t)root};
                prach_init_config_seq(&l, 839, &pc);
                int n = 0;
                for (int j = 0; j < l.n_root; j++) {
                    const PrachRootSlot &r = l.root[j];
                    EXPECT_GT(r.n_preamble, 0);
                    n += r.n_preamble;
                    // d_u from its definition: u p = 1 mod L.
                    int p = 1;
                    while ((long)p * r.u % 839 != 1)
                        p++;
                    EXPECT_EQ(r.d_u, p < 839 / 2.0 ? p : 839 - p);
                    std::vector<int> owner(839, -1);
                    int mmax = type == 1 ? 1 : 2;
                    for (int q = r.first_preamble; q < r.first_preamble + r.n_preamble; q++) {
                        for (int m = -mmax; m <= mmax; m++) {
                            for (int k = 0; k < l.n_cs; k++) {
                                int pos = ((l.c_v[q] + m * r.d_u + k) % 839 + 839) % 839;
                                if (m == 0) {
                                    EXPECT_TRUE(owner[pos] == -1 || owner[pos] == q)
                                        << "type " << type << " zcz " << zcz << " u " << r.u;
                                    owner[pos] = q;
                                }
                            }
                        }
                    }
                    for (int q = r.first_preamble; q < r.first_preamble + r.n_preamble; q++)
                        for (int m = -mmax; m <= mmax; m++) {
                            if (m == 0)
                                continue;
                            for (int k = 0; k < l.n_cs; k++) {
                                int pos = ((l.c_v[q] + m * r.d_u + k) % 839 + 839) % 839;
                                EXPECT_TRUE(owner[pos] == -1 || owner[pos] == q)
                                    << "type " << type << " zcz " << zcz << " u " << r.u << " q "
                                    << q << " m " << m;
                            }
                        }
                }
                EXPECT_EQ(n, 64);
            }
        }
    }
}

TEST(LtePrachSeq, FrequencyPreambleIsTheDftOfTheShiftedRoot)
{
    StackEnv env;
    for (int l : {139, 839}) {
        std::vector<CFloat> tw(l), out(l);
        for (int k = 0; k < l; k++)
            tw[k] = {(float)cos(2 * M_PI * k / l), (float)-sin(2 * M_PI * k / l)};
        for (int u : {1, 129, l - 2}) {
            for (int c_v : {0, 13, 119}) {
                prach_gen_freq_seq(out.data(), u, c_v, l, tw.data());
                std::vector<cd> x(l);
                for (int n = 0; n < l; n++) {
                    long m = (n + c_v) % l;
                    long k = (long)u * m % (2L * l) * (m + 1) % (2L * l);
                    x[n] = std::polar(1.0, -M_PI * (double)k / l);
                }
                double err = 0;
                for (int k = 0; k < l; k += 7) {
                    cd y = 0;
                    for (int n = 0; n < l; n++)
                        y += x[n] * std::polar(1.0, -2 * M_PI * (double)((long)n * k % l) / l);
                    err = std::max(err, std::abs(y - cd(out[k].re, out[k].im)));
                }
                EXPECT_LT(err, 2e-3 * sqrt((double)l)) << l << " " << u << " " << c_v;
            }
        }
    }
}

TEST(LtePrachSeq, PrecodedAdditionWraps)
{
    std::vector<CFloat> buf(2 * 10, CFloat{1, 0});
    CFloat seq[4] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
    CFloat w[2] = {{1, 0}, {0, 1}};
    prach_add_precoded_seq(buf.data(), 10, 10, 2, 28, seq, 4, w, 2, nullptr, 0, 0, 0);
    // start 28 mod 10 = 8: entries 8, 9, 0, 1
    EXPECT_EQ(buf[8].re, 2.0f);
    EXPECT_EQ(buf[9].re, 3.0f);
    EXPECT_EQ(buf[0].re, 4.0f);
    EXPECT_EQ(buf[1].re, 5.0f);
    EXPECT_EQ(buf[2].re, 1.0f);
    EXPECT_EQ(buf[10 + 1].im, 4.0f);
    EXPECT_EQ(buf[10 + 8].im, 1.0f);
    EXPECT_EQ(buf[10 + 5].im, 0.0f);
}
} // namespace
