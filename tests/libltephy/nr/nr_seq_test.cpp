// NR common sequences and positions: DFT sizes and plans, SS/PBCH
// candidates, DMRS and PT-RS symbols, REG bundles, CSI-RS locations, UCI RE
// counts, low-PAPR sequences, PSS/SSS, hopping and PUCCH covers.
#include "libltephy/nr_seq.h"

#include "test_util.h"

#include "libltephy/lte_prach.h"
#include "libltephy/phy_lib.h"
#include "razovi/fft2.h"

#include <algorithm>
#include <complex>
#include <fftw3.h>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace norvex_test;

namespace
{
constexpr const char *PYTHON = "/usr/bin/python3";

bool
python_has_numpy()
{
    if (access(PYTHON, X_OK) != 0)
        return false;
    return system((std::string(PYTHON) + " -c 'import numpy' 2>/dev/null").c_str()) == 0;
}

// Runs the reference script with @p args and @p input on stdin.
std::string
run_ref(const std::string &script, const std::string &args, const std::string &input, int *st)
{
    char tmp[] = "/tmp/nr_seq_XXXXXX";
    const int fd = mkstemp(tmp);
    if (fd < 0) {
        *st = -1;
        return "";
    }
    if (write(fd, input.data(), input.size()) != (ssize_t)input.size())
        *st = -1;
    close(fd);
    std::string out =
            run_command(std::string(PYTHON) + " " + script + " " + args + " < " + tmp, st);
    unlink(tmp);
    return out;
}

struct SeqTables : ::testing::Test {
    NrSeqTables t;
    static void SetUpTestSuite()
    {
        phy_lib_init();
    }
    void SetUp() override
    {
        ASSERT_EQ(nr_seq_tables_init(&t, 1), 0);
    }
    void TearDown() override
    {
        nr_seq_tables_end(&t);
    }
};

bool
is_235(int n)
{
    if (n <= 0)
        return false;
    for (int p : {2, 3, 5})
        while (n % p == 0)
            n /= p;
    return n == 1;
}
} // namespace

/* ---- DFT sizes ---- */

TEST(NrDftSize, IndexRanksTheSmoothCounts)
{
    int rank = 0;
    for (int n = 0; n <= NR_N_PRB_MAX; n++) {
        if (is_235(n)) {
            EXPECT_EQ(nr_get_dft_size_idx(n), rank) << n;
            EXPECT_EQ(nr_dft_size_from_idx(rank), n);
            rank++;
        } else {
            EXPECT_EQ(nr_get_dft_size_idx(n), -1) << n;
        }
    }
    EXPECT_EQ(rank, NR_DFT_SIZE_COUNT);
    EXPECT_EQ(nr_get_dft_size_idx(1), 0);
    EXPECT_EQ(nr_get_dft_size_idx(8), 6);
    EXPECT_EQ(nr_get_dft_size_idx(270), 52);
    for (int n : {0, 7, 11, 13, 14, 17, 19, 271, 275, 276, -1})
        EXPECT_EQ(nr_get_dft_size_idx(n), -1) << n;
}

TEST_F(SeqTables, DftPlansMatchFftw)
{
    std::mt19937 rng(53);
    std::normal_distribution<float> g;
    for (int i = 0; i < NR_DFT_SIZE_COUNT; i++) {
        const int m = 6 * nr_dft_size_from_idx(i);
        std::vector<CFloat> in(m), out(m);
        for (auto &v : in)
            v = CFloat{g(rng), g(rng)};
        std::vector<fftwf_complex> fi(m), fo(m);
        for (int k = 0; k < m; k++) {
            fi[k][0] = in[k].re;
            fi[k][1] = in[k].im;
        }
        fftwf_plan p = fftwf_plan_dft_1d(m, fi.data(), fo.data(), FFTW_FORWARD, FFTW_ESTIMATE);
        fftwf_execute(p);
        fftwf_destroy_plan(p);
        std::vector<CFloat> src = in;
        fft2_exec(t.dft[i], out.data(), src.data(), nullptr, 0);
        double err = 0, ref = 0;
        for (int k = 0; k < m; k++) {
            err += std::norm(std::complex<double>(out[k].re - fo[k][0], out[k].im - fo[k][1]));
            ref += std::norm(std::complex<double>(fo[k][0], fo[k][1]));
        }
        EXPECT_LT(std::sqrt(err / ref), 1e-5) << "size " << m;
    }
}

/* ---- SS/PBCH ---- */

TEST(NrSsb, CandidatePositions)
{
    int p[64];
    nr_get_ss_pbch_pos(p, 0, 4, 0);
    EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{2, 8, 16, 22}));
    nr_get_ss_pbch_pos(p, 0, 8, 0);
    EXPECT_EQ(std::vector<int>(p, p + 8), (std::vector<int>{2, 8, 16, 22, 30, 36, 44, 50}));
    nr_get_ss_pbch_pos(p, 1, 8, 1);
    EXPECT_EQ(std::vector<int>(p, p + 8), (std::vector<int>{2, 8, 16, 22, 30, 36, 44, 50}));
    nr_get_ss_pbch_pos(p, 1, 4, 0);
    EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{4, 8, 16, 20}));
    nr_get_ss_pbch_pos(p, 1, 8, 0);
    EXPECT_EQ(std::vector<int>(p, p + 8), (std::vector<int>{4, 8, 16, 20, 32, 36, 44, 48}));
    nr_get_ss_pbch_pos(p, 3, 64, 0);
    EXPECT_EQ(p[0], 4);
    EXPECT_EQ(p[15], 20 + 28 * 3);
    EXPECT_EQ(p[16], 4 + 28 * 5);
    EXPECT_EQ(p[63], 20 + 28 * 18);
    nr_get_ss_pbch_pos(p, 4, 64, 0);
    EXPECT_EQ(p[0], 8);
    EXPECT_EQ(p[63], 492);
    EXPECT_EQ(p[31], 44 + 56 * 3);
    EXPECT_EQ(p[32], 8 + 56 * 5);
    for (int i = 1; i < 64; i++)
        EXPECT_LT(p[i - 1], p[i]);
    // Half-frame bounds: 70 2^mu symbols.
    EXPECT_LT(p[63] + 3, 70 * 16);
}

TEST(NrSsb, SlotsSymbolsAndMap)
{
    // Case A, 8 candidates, carrier at 15 kHz: slots 0..3 of 5.
    uint8_t flags[80];
    uint16_t masks[80];
    nr_mark_ssb_slots(flags, 0, 0, 8, 0, 0xff);
    EXPECT_EQ(std::vector<uint8_t>(flags, flags + 5), (std::vector<uint8_t>{1, 1, 1, 1, 0}));
    nr_mark_ssb_symbols(masks, 0, 0, 8, 0, 0x01);
    EXPECT_EQ(masks[0], 0x3c);
    nr_mark_ssb_symbols(masks, 0, 0, 8, 0, 0x02);
    EXPECT_EQ(masks[0], 0xf00);
    // SSB at 30 kHz (case B) on a 15 kHz carrier: symbols 4..7 at 30 kHz are 2..3.
    nr_mark_ssb_symbols(masks, 0, 1, 4, 0, 0x01);
    EXPECT_EQ(masks[0], 0x0c);
    // SSB at 15 kHz on a 30 kHz carrier: candidate 0 (symbols 2..5) is 4..11.
    nr_mark_ssb_symbols(masks, 1, 0, 4, 0, 0x01);
    EXPECT_EQ(masks[0], 0xff0);
    nr_mark_ssb_slots(flags, 1, 0, 4, 0, 0x08);
    EXPECT_EQ(std::vector<uint8_t>(flags, flags + 10),
              (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    // Case E on a 120 kHz carrier: 64 SSBs touch 32 of 40 slots... at 240 kHz
    // half the slots of 120 kHz carry two SSB groups.
    nr_mark_ssb_slots(flags, 3, 4, 64, 0, ~0ULL);
    int n = 0;
    for (int s = 0; s < 40; s++)
        n += flags[s];
    EXPECT_EQ(n, 16);

    int p[8];
    nr_get_ss_pbch_pos(p, 0, 8, 0);
    int16_t map[70];
    memset(map, -1, sizeof map);
    nr_build_ssb_symbol_map(map, p, 8, 0x05);
    EXPECT_EQ(map[2], 0);
    EXPECT_EQ(map[5], 3);
    EXPECT_EQ(map[8], -1);
    EXPECT_EQ(map[16], 8);
    EXPECT_EQ(map[19], 11);
    nr_set_ssb_symbol_map(map, 30, 4);
    EXPECT_EQ(map[30], 16);
    EXPECT_EQ(map[33], 19);
    // SSB index 63 of L = 64 fits the entries.
    nr_set_ssb_symbol_map(map, 40, 63);
    EXPECT_EQ(map[40], 252);
    EXPECT_EQ(map[43], 255);
}

/* ---- DMRS, PT-RS ---- */

namespace
{
struct DmrsCase {
    int start, len, type_b, type_a_pos, add, dmrs_len, pusch, crs, hop;
    std::vector<int> expect;
};
} // namespace

TEST(NrDmrs, Positions)
{
    const DmrsCase cases[] = {
            {0, 14, 0, 1, 1, 1, 0, 0, 0, {3, 11}},
            {0, 14, 0, 1, 1, 1, 0, 1, 0, {3, 12}},
            {0, 14, 0, 1, 1, 1, 1, 1, 0, {3, 11}}, // CRS rate matching is PDSCH only
            {0, 12, 0, 0, 2, 1, 0, 0, 0, {2, 6, 9}},
            {0, 12, 0, 0, 3, 1, 0, 0, 0, {2, 5, 8, 11}},
            {0, 14, 0, 0, 3, 1, 1, 0, 0, {2, 5, 8, 11}},
            {0, 14, 0, 0, 2, 1, 1, 0, 0, {2, 7, 11}},
            {0, 14, 0, 0, 0, 1, 1, 0, 0, {2}},
            {0, 7, 0, 0, 3, 1, 0, 0, 0, {2}},
            {0, 9, 0, 0, 1, 1, 0, 0, 0, {2, 7}},
            {0, 10, 0, 0, 1, 1, 0, 0, 0, {2, 9}},
            {0, 14, 0, 0, 1, 2, 0, 0, 0, {2, 10}},
            {0, 12, 0, 0, 1, 2, 0, 0, 0, {2, 8}},
            {0, 9, 0, 0, 1, 2, 0, 0, 0, {2}},
            // PUSCH type A with hopping: h = 7, second hop of 7 symbols.
            {0, 14, 0, 0, 1, 1, 1, 0, 1, {2, 6, 7, 11}},
            {0, 14, 0, 1, 1, 1, 1, 0, 1, {3, 7, 11}},
            {0, 14, 0, 0, 0, 1, 1, 0, 1, {2, 7}},
            // Type B.
            {2, 14 - 2, 1, 0, 1, 1, 0, 0, 0, {2, 6}},
            {5, 2, 1, 0, 1, 1, 0, 0, 0, {5}},
            {0, 14, 1, 0, 1, 1, 1, 0, 1, {0, 4, 7, 11}},
            {0, 14, 1, 0, 0, 1, 1, 0, 1, {0, 7}},
            {1, 9, 1, 0, 1, 1, 1, 0, 1, {1, 5, 9}},
            {0, 14, 1, 0, 1, 2, 1, 0, 0, {0, 9}},
            {0, 8, 1, 0, 1, 2, 1, 0, 0, {0, 5}},
            {0, 10, 1, 0, 1, 2, 1, 0, 0, {0, 7}},
            {0, 7, 1, 0, 1, 2, 1, 0, 0, {0}},
            {0, 4, 1, 0, 3, 1, 1, 0, 0, {0}},
            {0, 6, 1, 0, 1, 1, 1, 0, 0, {0, 4}},
            {0, 9, 1, 0, 2, 1, 1, 0, 0, {0, 3, 6}},
            {0, 9, 1, 0, 1, 1, 1, 0, 0, {0, 6}},
            {0, 10, 1, 0, 3, 1, 1, 0, 0, {0, 3, 6, 9}},
            {0, 11, 1, 0, 2, 1, 1, 0, 0, {0, 4, 8}},
            {0, 12, 1, 0, 2, 1, 1, 0, 0, {0, 5, 10}},
            {0, 12, 1, 0, 1, 1, 1, 0, 0, {0, 10}},
    };
    for (const auto &c : cases) {
        int s[4];
        const int n = nr_get_dmrs_pos(s, c.start, c.len, c.type_b, c.type_a_pos, c.add, c.dmrs_len,
                                      c.pusch, c.crs, c.hop);
        EXPECT_EQ(std::vector<int>(s, s + n), c.expect)
                << "start " << c.start << " len " << c.len << " B " << c.type_b << " add " << c.add
                << " dmrs_len " << c.dmrs_len << " pusch " << c.pusch << " hop " << c.hop;
        EXPECT_EQ(nr_get_n_dmrs_symbs(c.start, c.len, c.type_b, c.type_a_pos, c.add, c.dmrs_len,
                                      c.pusch, c.hop),
                  c.crs && !c.pusch ? 2 : c.dmrs_len * n);
    }
}

TEST(NrDmrsDeathTest, TypeAStartAfterL0)
{
    int s[4];
    EXPECT_DEATH(nr_get_dmrs_pos(s, 3, 10, 0, 0, 0, 1, 0, 0, 0), "start_symb <= l0");
}

TEST(NrPtrs, SymbolsAndOffsets)
{
    int s[14];
    int n = nr_get_ptrs_symbs(s, 1, 0, 14, 1u << 2);
    std::vector<int> expect;
    for (int l = 0; l < 14; l++)
        if (l != 2)
            expect.push_back(l);
    EXPECT_EQ(std::vector<int>(s, s + n), expect);
    n = nr_get_ptrs_symbs(s, 2, 0, 14, (1u << 2) | (1u << 11));
    EXPECT_EQ(std::vector<int>(s, s + n), (std::vector<int>{0, 4, 6, 8, 10, 13}));
    n = nr_get_ptrs_symbs(s, 4, 0, 14, 1u << 2);
    EXPECT_EQ(std::vector<int>(s, s + n), (std::vector<int>{0, 6, 10}));
    // Double-symbol DMRS at 2, 3; allocation from symbol 2.
    n = nr_get_ptrs_symbs(s, 2, 2, 12, (1u << 2) | (1u << 3));
    EXPECT_EQ(std::vector<int>(s, s + n), (std::vector<int>{5, 7, 9, 11, 13}));

    int o[8];
    nr_compute_ptrs_offsets(o, 2, 2, 4);
    EXPECT_EQ(o[0], 11);
    EXPECT_EQ(o[1], 35);
    nr_compute_ptrs_offsets(o, 4, 4, 4);
    EXPECT_EQ(std::vector<int>(o, o + 4), (std::vector<int>{0, 16, 28, 44}));
    nr_compute_ptrs_offsets(o, 8, 4, 32);
    EXPECT_EQ(o[0], 0);
    EXPECT_EQ(o[7], 384 - 4);
    EXPECT_EQ(o[1], 48 + 24 - 2);
}

TEST(NrPtrsDeathTest, GroupSize)
{
    int o[8];
    EXPECT_DEATH(nr_compute_ptrs_offsets(o, 2, 3, 4), "n_samp_per_ptrs_group == 4");
}

/* ---- REG bundles, sort ---- */

TEST(NrPdcch, RegBundles)
{
    int out[64];
    nr_build_pdcch_reg_bundle(out, 12, 0, 6, 2, 0, 3, 4, 1);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{3, 4, 5, 6}));
    nr_build_pdcch_reg_bundle(out, 12, 1, 6, 2, 0, 0, 6, 0);
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{0, 6, 1, 7, 2, 8}));
    nr_build_pdcch_reg_bundle(out, 12, 1, 6, 2, 0, 0, 6, 1);
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{0, 1, 2, 6, 7, 8}));
    // The shift is reduced modulo N.
    nr_build_pdcch_reg_bundle(out, 12, 1, 6, 3, 13, 0, 3, 0);
    EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{1, 5, 9}));
    // TS 38.211 7.3.2.2: a permutation of the N bundles.
    for (int n : {6, 12, 24, 48})
        for (int r : {2, 3, 6}) {
            if (n % r)
                continue;
            nr_build_pdcch_reg_bundle(out, n, 1, 6, r, 7, 0, n, 1);
            for (int i = 0; i < n; i++)
                EXPECT_EQ(out[i], i);
        }
    nr_build_pdcch_reg_bundle(out, 64, 0, 6, 2, 0, 0, 64, 0);
    EXPECT_EQ(out[63], 63);

    std::mt19937 rng(5);
    for (int count : {0, 1, 2, 7, 48, 100}) {
        std::vector<uint16_t> v(count), scratch(count + 1);
        for (auto &x : v)
            x = (uint16_t)(rng() % 20);
        std::vector<uint16_t> ref = v;
        std::stable_sort(ref.begin(), ref.end());
        std::vector<uint16_t> dst(count + 1);
        nr_sort_u16(v.data(), dst.data(), count, scratch.data());
        EXPECT_EQ(std::vector<uint16_t>(dst.begin(), dst.begin() + count), ref);
        nr_sort_u16(v.data(), nullptr, count, scratch.data());
        EXPECT_EQ(v, ref);
    }
}

TEST(NrPdcchDeathTest, SortOfMoreThan48Refused)
{
    int out[64];
    EXPECT_DEATH(nr_build_pdcch_reg_bundle(out, 64, 1, 6, 2, 0, 0, 49, 1),
                 "count <= countof\\(tab_reg_tmp\\)");
}

/* ---- CSI-RS ---- */

namespace
{
struct CsiCase {
    int row, ports_code, cdm, kind, n_bits;
};
const int csi_fl[4] = {1, 2, 2, 2}, csi_tl[4] = {1, 1, 2, 4};
const int csi_ports[8] = {1, 2, 4, 8, 12, 16, 24, 32};
} // namespace

TEST(NrCsiRs, EverySupportedRow)
{
    const CsiCase rows[] = {
            {1, 0, 0, NR_CSI_BITMAP_ROW1, 1},   {2, 0, 0, NR_CSI_BITMAP_ROW2, 1},
            {3, 1, 1, NR_CSI_BITMAP_OTHER, 1},  {4, 2, 1, NR_CSI_BITMAP_ROW4, 1},
            {5, 2, 1, NR_CSI_BITMAP_OTHER, 1},  {6, 3, 1, NR_CSI_BITMAP_OTHER, 4},
            {7, 3, 1, NR_CSI_BITMAP_OTHER, 2},  {8, 3, 2, NR_CSI_BITMAP_OTHER, 2},
            {9, 4, 1, NR_CSI_BITMAP_OTHER, 6},  {10, 4, 2, NR_CSI_BITMAP_OTHER, 3},
            {11, 5, 1, NR_CSI_BITMAP_OTHER, 4}, {12, 5, 2, NR_CSI_BITMAP_OTHER, 4},
            {14, 6, 2, NR_CSI_BITMAP_OTHER, 3}, {15, 6, 3, NR_CSI_BITMAP_OTHER, 3},
            {16, 7, 1, NR_CSI_BITMAP_OTHER, 4}, {17, 7, 2, NR_CSI_BITMAP_OTHER, 4},
            {18, 7, 3, NR_CSI_BITMAP_OTHER, 4},
    };
    const int step[4] = {1, 1, 4, 2};
    for (const auto &r : rows) {
        NrCsiRsQuery q = {};
        q.cdm_type = (uint8_t)r.cdm;
        q.n_port_code = (uint8_t)r.ports_code;
        q.density_code = r.row == 1 ? 2 : 1;
        NrCsiRsMapping m = {};
        m.bitmap_kind = (uint8_t)r.kind;
        // The lowest bits set; l0 = 5, l1 = 9.
        m.bitmap = (uint16_t)((1u << r.n_bits) - 1);
        m.l0 = 5;
        m.l1 = 9;
        ASSERT_EQ(nr_get_csi_rs_k_l_mapping(&q, &m), 0) << "row " << r.row;
        const int ports = csi_ports[r.ports_code];
        const int groups = r.row == 1 ? 3 : ports / (csi_fl[r.cdm] * csi_tl[r.cdm]);
        EXPECT_EQ(q.k_l_count, groups) << "row " << r.row;
        EXPECT_EQ(nr_csi_rs_get_n_re_per_rb(&q), r.row == 1 ? 3 : ports);
        // The REs of all groups are distinct, inside the RB and the slot, and
        // each group starts on a bitmap-derived k (plus 0, 2, 4 or 8).
        std::set<int> res;
        for (int g = 0; g < q.k_l_count; g++) {
            for (int kk = 0; kk < csi_fl[r.cdm]; kk++)
                for (int ll = 0; ll < csi_tl[r.cdm]; ll++) {
                    const int k = q.k[g] + kk, l = q.l[g] + ll;
                    EXPECT_LT(k, 12);
                    EXPECT_LE(l, 13);
                    EXPECT_TRUE(res.insert(l * 12 + k).second) << "row " << r.row << " group " << g;
                }
            EXPECT_TRUE(q.l[g] == 5 || q.l[g] == 6 || q.l[g] == 9 || q.l[g] == 10) << r.row;
        }
        EXPECT_EQ((int)res.size(), nr_csi_rs_get_n_re_per_rb(&q));
        // The k of the first group is k_0 = 0 x step.
        EXPECT_EQ(q.k[0], 0);
        // With the highest bitmap bits set instead, the first k is the
        // bitmap kind's step times the first set bit.
        const int width = r.kind == NR_CSI_BITMAP_ROW1   ? 4
                          : r.kind == NR_CSI_BITMAP_ROW2 ? 12
                          : r.kind == NR_CSI_BITMAP_ROW4 ? 3
                                                         : 6;
        m.bitmap = (uint16_t)(((1u << r.n_bits) - 1) << (width - r.n_bits));
        ASSERT_EQ(nr_get_csi_rs_k_l_mapping(&q, &m), 0) << "row " << r.row;
        EXPECT_EQ(q.k[0], step[r.kind] * (width - r.n_bits)) << "row " << r.row;
    }
    // Row 1: k0, k0 + 4, k0 + 8 in symbol l0.
    NrCsiRsQuery q = {};
    q.density_code = 2;
    NrCsiRsMapping m = {};
    m.bitmap_kind = NR_CSI_BITMAP_ROW1;
    m.bitmap = 1u << 2;
    m.l0 = 4;
    ASSERT_EQ(nr_get_csi_rs_k_l_mapping(&q, &m), 0);
    EXPECT_EQ(q.k_l_count, 3);
    EXPECT_EQ(q.k[0], 2);
    EXPECT_EQ(q.k[1], 6);
    EXPECT_EQ(q.k[2], 10);
    EXPECT_EQ(q.l[2], 4);
    // Row 4: bitmap bit 1 gives k0 = 4; groups at 4 and 6.
    q = {};
    q.n_port_code = 2;
    q.cdm_type = 1;
    q.density_code = 1;
    m = {};
    m.bitmap_kind = NR_CSI_BITMAP_ROW4;
    m.bitmap = 1u << 1;
    m.l0 = 3;
    ASSERT_EQ(nr_get_csi_rs_k_l_mapping(&q, &m), 0);
    EXPECT_EQ(q.k[0], 4);
    EXPECT_EQ(q.k[1], 6);
    // Row 8: two k from the 6-bit bitmap (bits 1 and 4: k = 2, 8), cdm4 in l0, l0 + 1.
    q = {};
    q.n_port_code = 3;
    q.cdm_type = 2;
    q.density_code = 1;
    m = {};
    m.bitmap_kind = NR_CSI_BITMAP_OTHER;
    m.bitmap = (1u << 1) | (1u << 4);
    m.l0 = 12;
    ASSERT_EQ(nr_get_csi_rs_k_l_mapping(&q, &m), 0);
    EXPECT_EQ(q.k_l_count, 2);
    EXPECT_EQ(q.k[0], 2);
    EXPECT_EQ(q.k[1], 8);
}

TEST(NrCsiRs, RefusedResources)
{
    NrCsiRsQuery q = {};
    NrCsiRsMapping m = {};
    // Row 13 (24 ports, fd-CDM2) is not supported.
    q.n_port_code = 6;
    q.cdm_type = NR_CSI_CDM_FD2;
    q.density_code = 1;
    m.bitmap_kind = NR_CSI_BITMAP_OTHER;
    m.bitmap = 0x7;
    EXPECT_EQ(nr_get_csi_rs_k_l_mapping(&q, &m), -1);
    // Density 0.5 with 4, 8 or 12 ports.
    q.n_port_code = 2;
    q.density_code = 0;
    m.bitmap = 0x1;
    EXPECT_EQ(nr_get_csi_rs_k_l_mapping(&q, &m), -1);
    q.n_port_code = 1;
    EXPECT_EQ(nr_get_csi_rs_k_l_mapping(&q, &m), 0);
    // Density 3 only with one port.
    q.density_code = 2;
    EXPECT_EQ(nr_get_csi_rs_k_l_mapping(&q, &m), -1);
    // No bit set; a symbol past 13.
    q.density_code = 1;
    m.bitmap = 0;
    EXPECT_EQ(nr_get_csi_rs_k_l_mapping(&q, &m), -1);
    m.bitmap = 1;
    q.n_port_code = 2;
    q.cdm_type = NR_CSI_CDM_FD2;
    m.l0 = 13; // row 5 uses l0 + 1
    EXPECT_EQ(nr_get_csi_rs_k_l_mapping(&q, &m), -1);
    m.l0 = 12;
    EXPECT_EQ(nr_get_csi_rs_k_l_mapping(&q, &m), 0);
}

/* ---- UCI on PUSCH ---- */

TEST(NrUci, ResourceCounts)
{
    NrUciSizing s = {};
    s.sum_m_after_dmrs = 800;
    s.sum_m_all = 1000;
    s.rate_num = 1000;
    s.rate_den = 5000;
    s.beta_ack[0] = 9;   // 101 / 8
    s.beta_ack[1] = 11;  // 160 / 8
    s.beta_ack[2] = 15;  // 1008 / 8
    s.beta_csi1[0] = 13; // 50 / 8
    s.beta_csi1[1] = 13;
    s.beta_csi2[0] = 6; // 18 / 8
    s.beta_csi2[1] = 6;
    s.scaling = 3;
    EXPECT_EQ(nr_uci_get_n_re_ack(&s, 0), 0);
    // ceil(2 x 1000 x 101 / (8 x 5000)) = ceil(5.05)
    EXPECT_EQ(nr_uci_get_n_re_ack(&s, 2), 6);
    // 11 bits: ceil(11 x 1000 x 160 / 40000) = 44
    EXPECT_EQ(nr_uci_get_n_re_ack(&s, 11), 44);
    // 12 bits + CRC 6 with beta 126: ceil(18 x 1000 x 1008 / 40000).
    EXPECT_EQ(nr_uci_get_n_re_ack(&s, 12), 454);
    // 30 bits + CRC 11: 1033.2, capped at 800.
    EXPECT_EQ(nr_uci_get_n_re_ack(&s, 30), 800);
    s.scaling = 0; // alpha 0.5: ceil(400)
    EXPECT_EQ(nr_uci_get_n_re_ack(&s, 30), 400);
    s.scaling = 3;
    // CSI part 1: 20 bits + CRC 11: ceil(31 x 1000 x 50 / 40000) = 39.
    EXPECT_EQ(nr_uci_get_n_re_csi1(&s, 20, 6), 39);
    EXPECT_EQ(nr_uci_get_n_re_csi1(&s, 2000, 6), 1000 - 6);
    // CSI part 2: 12 bits + 6: ceil(18 x 1000 x 18 / 40000) = 9.
    EXPECT_EQ(nr_uci_get_n_re_csi2(&s, 12, 6, 39), 9);
    EXPECT_EQ(nr_uci_get_n_re_csi2(&s, 5000, 6, 39), 1000 - 6 - 39);

    // Hop split: 12 subcarriers per symbol, first hop symbols 0..6.
    int m[14];
    for (int l = 0; l < 14; l++)
        m[l] = l == 0 ? 0 : 12;
    int ack[2], csi1[2], csi2[2];
    nr_uci_split_hops(0, 14, 1, 7, 11, 21, 31, m, 1, 5, 1, ack, csi1, csi2);
    EXPECT_EQ(ack[0], 5);
    EXPECT_EQ(ack[1], 6);
    EXPECT_EQ(csi2[0], 15);
    nr_uci_split_hops(0, 14, 1, 7, 100, 21, 31, m, 0, 5, 1, ack, csi1, csi2);
    // H = T = 72: the first ACK half (50) fits; CSI2 min(15, 72 - 50).
    EXPECT_EQ(ack[0], 50);
    EXPECT_EQ(csi2[0], 15);
    nr_uci_split_hops(0, 14, 1, 7, 160, 21, 31, m, 0, 5, 1, ack, csi1, csi2);
    EXPECT_EQ(ack[0], 72);
    EXPECT_EQ(ack[1], 88);
    EXPECT_EQ(csi2[0], 0);
    EXPECT_EQ(csi2[1], 31);
    int d[2];
    const int a2[2] = {10, 12}, c1[2] = {3, 4};
    nr_uci_split_hops_data(0, 14, 7, 100, m, 0, 3, 1, a2, c1, d);
    EXPECT_EQ(d[0], 72 - 3 - 10);
    EXPECT_EQ(d[1], 84 - 4 - 12);
    nr_uci_split_hops_data(0, 14, 7, 101, m, 0, 2, 1, a2, c1, d);
    EXPECT_EQ(d[0], 72 - 3);
    nr_uci_split_hops_data(0, 14, 7, 101, m, 1, 2, 1, a2, c1, d);
    EXPECT_EQ(d[0], 50);
    EXPECT_EQ(d[1], 51);
}

/* ---- Low-PAPR sequences ---- */

namespace
{
std::vector<double>
parse_doubles(const std::string &line)
{
    std::vector<double> v;
    std::istringstream is(line);
    double x;
    while (is >> x)
        v.push_back(x);
    return v;
}
} // namespace

TEST_F(SeqTables, Type1MatchesNumpy)
{
    NORVEX_REQUIRE_DATA(script, "nr_seq_ref.py");
    NORVEX_REQUIRE_DATA(phi6, "3gpp/nr/nr_low_papr_phi_6.txt");
    if (!python_has_numpy())
        NORVEX_SKIP("/usr/bin/python3 with numpy not available");
    const std::string folder = phi6.substr(0, phi6.rfind('/'));
    struct C {
        int n, u, v;
    };
    std::vector<C> cases;
    for (int n : {1, 2, 3, 4, 5, 6, 8, 12, 16, 25, 50, 100, 272})
        for (int u = 0; u < 30; u += (n <= 5 ? 1 : 7))
            for (int v = 0; v <= (n >= 12 ? 1 : 0); v++)
                cases.push_back({n, u, v});
    std::string in;
    for (auto &c : cases)
        in += std::to_string(c.n) + " " + std::to_string(c.u) + " " + std::to_string(c.v) + "\n";
    int st;
    const std::string out = run_ref(script, "type1 " + folder, in, &st);
    ASSERT_EQ(st, 0) << out;
    auto ls = lines_of(out);
    ASSERT_EQ(ls.size(), cases.size());
    std::vector<CFloat> r(6 * 272);
    for (size_t i = 0; i < cases.size(); i++) {
        const C &c = cases[i];
        nr_gen_base_sequence_short(&t, r.data(), c.n, c.u, c.v);
        auto ref = parse_doubles(ls[i]);
        ASSERT_EQ((int)ref.size(), 12 * c.n);
        double err = 0;
        for (int k = 0; k < 6 * c.n; k++) {
            err = std::max(err, std::abs(std::complex<double>(r[k].re - ref[2 * k],
                                                              r[k].im - ref[2 * k + 1])));
            EXPECT_NEAR(std::hypot(r[k].re, r[k].im), 1.0, 1e-5);
        }
        EXPECT_LT(err, 2e-5) << "n " << c.n << " u " << c.u << " v " << c.v;
    }
}

TEST_F(SeqTables, Type1GroupsAreDistinctAndWeaklyCorrelated)
{
    // Normalised cross-correlation between the 30 groups of each short length
    // stays well below 1 (the sequences are distinct and nearly orthogonal).
    for (int n = 1; n <= 5; n++) {
        const int m = 6 * n;
        std::vector<std::vector<CFloat>> seq(30, std::vector<CFloat>(m));
        for (int u = 0; u < 30; u++)
            nr_gen_base_sequence_short(&t, seq[u].data(), n, u, 0);
        double worst = 0;
        for (int a = 0; a < 30; a++)
            for (int b = a + 1; b < 30; b++) {
                std::complex<double> acc = 0;
                for (int k = 0; k < m; k++)
                    acc += std::complex<double>(seq[a][k].re, seq[a][k].im) *
                           std::conj(std::complex<double>(seq[b][k].re, seq[b][k].im));
                worst = std::max(worst, std::abs(acc) / m);
            }
        EXPECT_LT(worst, 0.9) << "length " << m;
    }
}

TEST_F(SeqTables, Type2MatchesNumpy)
{
    NORVEX_REQUIRE_DATA(script, "nr_seq_ref.py");
    if (!python_has_numpy())
        NORVEX_SKIP("/usr/bin/python3 with numpy not available");
    struct C {
        int n;
        uint32_t c_init;
    };
    const C cases[] = {{5, 1},  {6, 1234567}, {8, 77},   {12, 2000000000u},
                       {25, 5}, {100, 31},    {270, 999}};
    std::string in;
    for (auto &c : cases)
        in += std::to_string(c.n) + " " + std::to_string(c.c_init) + "\n";
    int st;
    const std::string out = run_ref(script, "type2", in, &st);
    ASSERT_EQ(st, 0) << out;
    auto ls = lines_of(out);
    ASSERT_EQ(ls.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const int m = 6 * cases[i].n;
        std::vector<CFloat> r(m);
        ASSERT_EQ(nr_gen_base_sequence_type2(&t, r.data(), cases[i].n, 0, cases[i].c_init), 0);
        auto ref = parse_doubles(ls[i]);
        ASSERT_EQ((int)ref.size(), 2 * m);
        double err = 0, e = 0;
        for (int k = 0; k < m; k++) {
            err = std::max(err, std::abs(std::complex<double>(r[k].re - ref[2 * k],
                                                              r[k].im - ref[2 * k + 1])));
            e += (double)r[k].re * r[k].re + (double)r[k].im * r[k].im;
        }
        EXPECT_LT(err, 1e-4) << m;
        // Unit energy per sample after the scaled DFT.
        EXPECT_NEAR(e / m, 1.0, 1e-3) << m;
        // Back in time: pi/2-BPSK, constant modulus, PAPR 0 dB.
        std::vector<fftwf_complex> fi(m), fo(m);
        for (int k = 0; k < m; k++) {
            fi[k][0] = r[k].re;
            fi[k][1] = r[k].im;
        }
        fftwf_plan p = fftwf_plan_dft_1d(m, fi.data(), fo.data(), FFTW_BACKWARD, FFTW_ESTIMATE);
        fftwf_execute(p);
        fftwf_destroy_plan(p);
        double pk = 0, mean = 0;
        for (int k = 0; k < m; k++) {
            const double pw = (double)fo[k][0] * fo[k][0] + (double)fo[k][1] * fo[k][1];
            pk = std::max(pk, pw);
            mean += pw / m;
        }
        EXPECT_LT(10 * std::log10(pk / mean), 0.01) << m;
    }
    // Lengths 6 to 24 need the type-2 tables, which this build does not hold.
    std::vector<CFloat> r(24);
    for (int n = 1; n <= 4; n++)
        EXPECT_EQ(nr_gen_base_sequence_type2(&t, r.data(), n, 3, 0), -1);
}

TEST(NrPi2Bpsk, Map)
{
    const float pair[2] = {0.5f, -0.5f};
    const uint8_t bits[4] = {0, 1, 0, 1};
    CFloat out[4];
    nr_pi2bpsk_map(pair, out, bits, 4, 0);
    EXPECT_FLOAT_EQ(out[0].re, 0.5f);
    EXPECT_FLOAT_EQ(out[0].im, 0.5f);
    EXPECT_FLOAT_EQ(out[1].re, 0.5f);
    EXPECT_FLOAT_EQ(out[1].im, -0.5f);
    EXPECT_FLOAT_EQ(out[2].re, 0.5f);
    EXPECT_FLOAT_EQ(out[3].re, 0.5f);
    nr_pi2bpsk_map(pair, out, bits, 4, 1);
    EXPECT_FLOAT_EQ(out[0].re, -0.5f);
    EXPECT_FLOAT_EQ(out[0].im, 0.5f);
}

/* ---- PSS / SSS ---- */

TEST(NrSync, PssSssOfEveryCellMatchNumpy)
{
    NORVEX_REQUIRE_DATA(script, "nr_seq_ref.py");
    if (!python_has_numpy())
        NORVEX_SKIP("/usr/bin/python3 with numpy not available");
    int st;
    auto pss = lines_of(run_ref(script, "pss", "", &st));
    ASSERT_EQ(st, 0);
    ASSERT_EQ(pss.size(), 3u);
    auto sss = lines_of(run_ref(script, "sss", "", &st));
    ASSERT_EQ(st, 0);
    ASSERT_EQ(sss.size(), 1008u);
    CFloat d[127];
    for (int n2 = 0; n2 < 3; n2++) {
        nr_pss_gen(d, n2);
        auto ref = parse_doubles(pss[n2]);
        for (int n = 0; n < 127; n++) {
            ASSERT_EQ(d[n].re, ref[n]) << n2 << " " << n;
            ASSERT_EQ(d[n].im, 0.0f);
        }
    }
    for (int pci = 0; pci < 1008; pci++) {
        nr_sss_gen(d, pci);
        auto ref = parse_doubles(sss[pci]);
        for (int n = 0; n < 127; n++)
            ASSERT_EQ(d[n].re, ref[n]) << pci << " " << n;
    }
    // The m-sequences are maximal: period 127 with 64 ones.
    uint8_t x[127];
    for (auto init : {nr_pss_mseq_init, nr_sss_x0_init, nr_sss_x1_init}) {
        init(x);
        int ones = 0;
        for (int i = 0; i < 127; i++)
            ones += x[i];
        EXPECT_EQ(ones, 64);
    }
}

/* ---- Hopping ---- */

TEST_F(SeqTables, HoppingMatchesNumpy)
{
    NORVEX_REQUIRE_DATA(script, "nr_seq_ref.py");
    if (!python_has_numpy())
        NORVEX_SKIP("/usr/bin/python3 with numpy not available");
    struct C {
        const char *kind;
        int slot, sh, n_id, mode, size;
    };
    std::vector<C> cases;
    std::mt19937 rng(6411);
    const int ids[] = {0, 29, 30, 59, 301, 1007, 1023};
    for (int n_id : ids)
        for (int mode = 0; mode <= 2; mode++)
            for (int k = 0; k < 6; k++) {
                const int slot = (int)(rng() % 20), sym = (int)(rng() % 14);
                cases.push_back(
                        {"pusch", slot, sym, n_id > 1007 ? 1007 : n_id, mode, k < 3 ? 12 : 11});
                cases.push_back({"pucch", slot, (int)(rng() % 2), n_id, mode, 0});
                cases.push_back({"srs", slot, sym, n_id, mode, k < 3 ? 72 : 48});
            }
    std::string in;
    for (auto &c : cases)
        in += std::string(c.kind) + " " + std::to_string(c.slot) + " " + std::to_string(c.sh) +
              " " + std::to_string(c.n_id) + " " + std::to_string(c.mode) + " " +
              std::to_string(c.size) + "\n";
    int st;
    auto ls = lines_of(run_ref(script, "hop", in, &st));
    ASSERT_EQ(st, 0);
    ASSERT_EQ(ls.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const C &c = cases[i];
        int u, v;
        if (c.kind[1] == 'u' && c.kind[2] == 's')
            nr_pusch_dmrs_hopping(&t, &u, &v, c.slot, c.sh, c.size, c.n_id, c.mode);
        else if (c.kind[1] == 'u')
            nr_pucch_hopping(&t, &u, &v, c.slot, c.sh, c.n_id, c.mode);
        else
            nr_srs_hopping(&t, &u, &v, c.slot, c.sh, c.size, c.n_id, c.mode);
        std::istringstream is(ls[i]);
        int ru, rv;
        is >> ru >> rv;
        EXPECT_EQ(u, ru) << ls[i] << " " << c.kind << " slot " << c.slot << " n_id " << c.n_id
                         << " mode " << c.mode;
        EXPECT_EQ(v, rv) << c.kind << " slot " << c.slot << " n_id " << c.n_id << " mode "
                         << c.mode;
    }
}

TEST_F(SeqTables, SharedReadOnlyByWorkers)
{
    // Workers generate sequences and hopping values at once from one built
    // object; every result equals the single-thread one.
    std::vector<std::pair<int, int>> ref(200);
    NrSeqTables t2;
    ASSERT_EQ(nr_seq_tables_init(&t2, 1), 0);
    for (int i = 0; i < 200; i++)
        nr_srs_hopping(&t2, &ref[i].first, &ref[i].second, i % 20, i % 14, 72, 100 + i, 1 + i % 2);
    nr_seq_tables_end(&t2);
    std::vector<CFloat> seq_ref(6 * 100);
    nr_gen_base_sequence_short(&t, seq_ref.data(), 100, 7, 1);
    std::vector<std::thread> th;
    std::vector<int> bad(4, 0);
    for (int w = 0; w < 4; w++)
        th.emplace_back([&, w] {
            std::vector<CFloat> s(6 * 100);
            for (int i = 0; i < 200; i++) {
                int u, v;
                nr_srs_hopping(&t, &u, &v, i % 20, i % 14, 72, 100 + i, 1 + i % 2);
                bad[w] += u != ref[i].first || v != ref[i].second;
            }
            nr_gen_base_sequence_short(&t, s.data(), 100, 7, 1);
            bad[w] += memcmp(s.data(), seq_ref.data(), sizeof(CFloat) * s.size()) != 0;
        });
    for (auto &x : th)
        x.join();
    for (int w = 0; w < 4; w++)
        EXPECT_EQ(bad[w], 0);
}

/* ---- PUCCH covers and format 3/4 DMRS ---- */

TEST(NrPucch, CoversAreOrthogonal)
{
    NrPucchOcc o;
    ASSERT_EQ(nr_pucch_occ_init(&o), 0);
    for (int N = 1; N <= 7; N++) {
        const CFloat *w = o.w[N - 1];
        for (int a = 0; a < N; a++)
            for (int b = 0; b < N; b++) {
                std::complex<double> acc = 0;
                for (int n = 0; n < N; n++)
                    acc += std::complex<double>(w[a * N + n].re, w[a * N + n].im) *
                           std::conj(std::complex<double>(w[b * N + n].re, w[b * N + n].im));
                EXPECT_NEAR(std::abs(acc), a == b ? N : 0.0, 1e-5) << N;
            }
        for (int n = 0; n < N; n++)
            EXPECT_NEAR(w[n].re, 1.0, 1e-6);
    }
    const int wh[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};
    for (int k = 0; k < 4; k++)
        for (int n = 0; n < 4; n++) {
            EXPECT_EQ(o.w[3][k * 4 + n].re, wh[k][n]);
            EXPECT_EQ(o.w[3][k * 4 + n].im, 0.0f);
        }
    // N = 3: e^(j 2 pi k n / 3).
    EXPECT_NEAR(o.w[2][1 * 3 + 2].re, std::cos(4 * M_PI / 3), 1e-6);
    EXPECT_NEAR(o.w[2][1 * 3 + 2].im, std::sin(4 * M_PI / 3), 1e-6);
    nr_pucch_occ_end(&o);
}

TEST(NrPucch, Format34DmrsSymbols)
{
    int s[4];
    EXPECT_EQ(nr_pucch34_dmrs_pos(s, 4, 0, 0), 1);
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ(nr_pucch34_dmrs_pos(s, 4, 0, 1), 2);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], 2);
    EXPECT_EQ(nr_pucch34_dmrs_pos(s, 14, 1, 0), 4);
    EXPECT_EQ(std::vector<int>(s, s + 4), (std::vector<int>{1, 5, 8, 12}));
    EXPECT_EQ(nr_pucch34_dmrs_pos(s, 10, 1, 1), 4);
    EXPECT_EQ(std::vector<int>(s, s + 4), (std::vector<int>{1, 3, 6, 8}));
    EXPECT_EQ(nr_pucch34_dmrs_pos(s, 9, 1, 0), 2);
    EXPECT_EQ(std::vector<int>(s, s + 2), (std::vector<int>{1, 6}));
    EXPECT_EQ(nr_pucch34_dmrs_pos(s, 14, 0, 0), 2);
    EXPECT_EQ(std::vector<int>(s, s + 2), (std::vector<int>{3, 10}));
    // Every layout lies inside the resource, ascending.
    for (int n = 4; n <= 14; n++)
        for (int add = 0; add <= 1; add++)
            for (int hop = 0; hop <= 1; hop++) {
                const int c = nr_pucch34_dmrs_pos(s, n, add, hop);
                for (int i = 0; i < c; i++) {
                    EXPECT_LT(s[i], n);
                    if (i) {
                        EXPECT_LT(s[i - 1], s[i]);
                    }
                }
            }
}

/* ---- PRACH occasion timing ---- */

TEST(NrPrach, OccasionTiming)
{
    PrachFormatConfig f = {};
    f.cp = 30;
    f.cp2 = 20;
    f.n_rep = 2;
    f.prach_fft_len = 128;
    int cp;
    // Long format, 30 kHz carrier, b = 2: slot 1 starts at the half subframe
    // (960 b samples), where a 15 kHz symbol 7 starts too.
    EXPECT_EQ(nr_prach_occasion_timing(&cp, &f, PRACH_FMT_0, 0, 2, 0, 0, 1, 1), 0);
    EXPECT_EQ(cp, 30);
    // Long format from 15 kHz symbol 2 of slot 0: two symbols of 137 b / 1
    // samples plus the b of the first symbol.
    EXPECT_EQ(nr_prach_occasion_timing(&cp, &f, PRACH_FMT_0, 0, 2, 0, 2, 0, 1), 2 * 274 + 2);
    // Short format at 30 kHz on a 30 kHz carrier: symbol 2 of slot 0 after
    // 139 + 137 samples (b = 2: 128 + 9 per symbol, + 2 at the half subframe).
    EXPECT_EQ(nr_prach_occasion_timing(&cp, &f, PRACH_FMT_A1, 1, 2, 0, 2, 0, 1), 276);
    EXPECT_EQ(cp, 30);
    // Same symbol counted in slot 1: relative to that slot's start.
    EXPECT_EQ(nr_prach_occasion_timing(&cp, &f, PRACH_FMT_A1, 1, 2, 0, 2, 1, 1), 276);
    // Symbol 13 of slot 0: the 256-sample sequence part crosses 0.5 ms.
    EXPECT_EQ(nr_prach_occasion_timing(&cp, &f, PRACH_FMT_A1, 1, 2, 0, 13, 0, 1), 137 * 13 + 2);
    EXPECT_EQ(cp, 32);
    nr_prach_occasion_timing(&cp, &f, PRACH_FMT_A1 + 9, 1, 2, 1, 13, 0, 1);
    EXPECT_EQ(cp, 22);
    // 15 kHz PRACH on a 30 kHz carrier: the PRACH symbol grid is the 15 kHz one.
    EXPECT_EQ(nr_prach_occasion_timing(&cp, &f, PRACH_FMT_A1, 0, 2, 0, 1, 0, 1), 2 * 137 * 1 + 2);
    // An occasion from symbol 0 of a half subframe starts on its 0 or 0.5 ms
    // instant: 16 kappa (b) more prefix (TS 38.211 5.3.2).
    EXPECT_EQ(nr_prach_occasion_timing(&cp, &f, PRACH_FMT_A1, 1, 2, 0, 0, 1, 1), 0);
    EXPECT_EQ(cp, 32);
    EXPECT_EQ(nr_prach_occasion_timing(&cp, &f, PRACH_FMT_A1, 1, 2, 0, 0, 0, 1), 0);
    EXPECT_EQ(cp, 32);
}
