// PDSCH encoding and RE mapping of the NR modulator: DMRS and PT-RS grids
// against a numpy generator written from TS 38.211 7.4.1.1/7.4.1.2, the
// reserved-RE helpers against TS 36.211 CRS positions and the patterns'
// definitions written here, layer and codeword bookkeeping, PRG alternation,
// precoding, and a test-only receiver (its own RE map, the soft demappers and
// nr_tb_dec) that recovers the transport blocks.
#include "test_util.h"

#include "libcutils/assert.h"
#include "libcutils/job.h"
#include "libltephy/demap.h"
#include "libltephy/nr_enc.h"
#include "libltephy/nr_harq.h"
#include "libltephy/nr_seq.h"
#include "libltephy/phy_lib.h"
#include "libltephy/pn.h"

#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace
{

using Cx = std::complex<float>;

struct PoolDel {
    void operator()(DsuThreadPool *p) const
    {
        dsu_thread_pool_free(p);
    }
};
struct OutDel {
    void operator()(LteOutput *o) const
    {
        lte_output_end(o);
    }
};
struct ModDel {
    void operator()(NrMod *m) const
    {
        nr_mod_end(m);
    }
};

void
null_write(void *, const CFloat *const *, int, int64_t, int)
{
}

constexpr int N_RB = 51;
constexpr int N_SC = 12 * N_RB;

class NrPschTest : public ::testing::Test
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
    void SetUp() override
    {
        DsuThreadPoolParams p{};
        p.nb_threads = 2;
        snprintf(p.name, sizeof(p.name), "nrpsch");
        pool.reset(dsu_thread_pool_new(&p));
        LteOutputConfig c{};
        c.rate_mult = 32;
        c.mu = 1;
        c.sample_rate = 32 * 1920000;
        c.n_ant = 8;
        c.n_subband = 1;
        c.pool = pool.get();
        c.write = null_write;
        out.reset(lte_output_create_async(&c));
        ASSERT_TRUE(out);
        NrModConfig mc;
        nr_mod_config_init(&mc);
        mc.stream = out.get();
        mc.mu = 1;
        mc.ssb_mu = 1;
        mc.n_rb = N_RB;
        mc.n_ant = 8;
        mod.reset(nr_mod_init(&mc));
        ASSERT_TRUE(mod);
        nr_mod_set_slot(mod.get(), 100, 3, 1); // n_s = 7
    }
    std::unique_ptr<DsuThreadPool, PoolDel> pool;
    std::unique_ptr<LteOutput, OutDel> out;
    std::unique_ptr<NrMod, ModDel> mod;
};

// A PDSCH record with its TB storage.
struct Pdsch {
    NrPdschDesc d{};
    std::vector<NrRbRange> ranges;
    std::vector<uint8_t> tb[2];
    Pdsch(std::vector<NrRbRange> r, int n_layer, int mod_code, int tb_len = 200)
        : ranges(std::move(r))
    {
        d.rb_alloc = ranges.data();
        d.n_ranges = (uint16_t)ranges.size();
        d.start_symb = 0;
        d.n_symb = 14;
        d.n_layer = (uint8_t)n_layer;
        d.n_codeword = n_layer > 4 ? 2 : 1;
        for (int j = 0; j < n_layer; j++)
            d.dmrs_ports[j] = (uint8_t)j;
        d.rnti = 0x4321;
        d.data_scrambling_id = 77;
        d.dmrs_type_a_pos = 0;
        d.dmrs_len = 1;
        d.dmrs_cdm_groups = n_layer > 2 ? 2 : 1;
        d.dmrs_scrambling_id[0] = 500;
        d.dmrs_scrambling_id[1] = 501;
        d.ptrs_power = 1.0f;
        d.amplitude = 1.0f;
        std::mt19937 rng(tb_len * 7 + n_layer);
        for (int q = 0; q < 2; q++) {
            tb[q].resize(tb_len + 3);
            for (auto &b : tb[q])
                b = (uint8_t)rng();
            d.cw[q].tb = tb[q].data();
            d.cw[q].tb_len = (uint32_t)tb_len;
            d.cw[q].mod = (uint8_t)mod_code;
            d.cw[q].bg = 1;
        }
    }
};

// The grid of each symbol, appended in symbol order.
std::vector<Cx>
map_slot_by_symbol(NrMod *m, NrPschState *st, int n_ant)
{
    std::vector<Cx> all;
    for (int l = 0; l < 14; l++) {
        std::vector<Cx> g((size_t)n_ant * N_SC);
        nr_psch_add_data(m, st, reinterpret_cast<CFloat *>(g.data()), N_SC, l, CFloat{1.0f, 0.0f});
        all.insert(all.end(), g.begin(), g.end());
    }
    return all;
}

std::vector<int>
crbs_of(const std::vector<NrRbRange> &r)
{
    std::vector<int> v;
    for (auto &x : r)
        for (int i = 0; i < x.count; i++)
            v.push_back(x.start + i);
    return v;
}

/* ---- DMRS and PT-RS against numpy ---- */

struct GridCase {
    int type, map_b, start, nsym, typea, addpos, len, nscid, cdm;
    std::vector<int> ports;
    int ptrs, ptrs_l, ptrs_k, ptrs_reoff;
    int percdm = 0;
};

TEST_F(NrPschTest, DmrsPtrsGridsMatchNumpy)
{
    if (system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("numpy not available through /usr/bin/python3");
    const std::string script =
            std::string(NORVEX_SOURCE_DIR) + "/tests/libltephy/nr_enc/nr_dmrs_grid.py";
    const GridCase cases[] = {
            {1, 0, 0, 14, 2, 0, 1, 0, 1, {0}, 0, 0, 0, 0},
            {1, 0, 0, 14, 3, 1, 1, 1, 1, {0, 1}, 0, 0, 0, 0},
            {1, 0, 0, 14, 2, 2, 1, 0, 2, {0, 1, 2, 3}, 0, 0, 0, 0},
            {1, 0, 0, 13, 2, 3, 1, 1, 2, {0}, 1, 1, 2, 0},
            {1, 0, 2, 12, 2, 1, 2, 0, 2, {0, 1, 2, 3, 4, 5, 6, 7}, 0, 0, 0, 0},
            {1, 1, 4, 7, 2, 1, 1, 0, 2, {3}, 1, 4, 2, 3},
            {1, 1, 10, 4, 2, 1, 1, 1, 2, {1, 3}, 1, 1, 2, 1},
            {1, 0, 1, 13, 2, 3, 1, 0, 2, {0, 2}, 1, 1, 4, 2},
            {2, 0, 0, 14, 2, 0, 1, 0, 3, {0, 1, 2, 3, 4, 5}, 0, 0, 0, 0},
            {2, 0, 0, 12, 2, 3, 1, 1, 1, {0}, 1, 2, 4, 1},
            {2, 1, 2, 7, 2, 1, 1, 0, 2, {2}, 0, 0, 0, 0},
            {2, 1, 5, 7, 2, 1, 2, 1, 2, {0, 1, 6, 7, 2, 3, 8, 9}, 0, 0, 0, 0},
            {2, 0, 0, 14, 3, 1, 2, 0, 3, {4, 5, 10, 11}, 1, 2, 2, 3},
            {2, 0, 0, 14, 2, 1, 1, 0, 3, {0, 2, 4}, 0, 0, 0, 0, 1},
            {2, 0, 0, 14, 2, 1, 1, 1, 3, {2, 0, 4, 3}, 1, 2, 4, 0, 1},
            {1, 0, 0, 14, 2, 2, 1, 1, 2, {1, 3}, 0, 0, 0, 0, 1},
    };
    const std::vector<NrRbRange> alloc = {{2, 10}, {20, 7}, {40, 3}};
    const std::vector<int> crbs = crbs_of(alloc);
    // Our grids, and the generator's input: one line per case.
    std::vector<std::vector<Cx>> grids;
    std::ostringstream input;
    for (const GridCase &k : cases) {
        const int v = (int)k.ports.size();
        Pdsch p(alloc, v, 1);
        p.d.dmrs_config_type = (uint8_t)(k.type - 1);
        p.d.mapping_type_b = (uint8_t)k.map_b;
        p.d.start_symb = (uint8_t)k.start;
        p.d.n_symb = (uint8_t)k.nsym;
        p.d.dmrs_type_a_pos = (uint8_t)(k.typea - 2);
        p.d.dmrs_add_pos = (uint8_t)k.addpos;
        p.d.dmrs_len = (uint8_t)k.len;
        p.d.n_scid = (uint8_t)k.nscid;
        p.d.dmrs_cdm_groups = (uint8_t)k.cdm;
        for (int j = 0; j < v; j++)
            p.d.dmrs_ports[j] = (uint8_t)k.ports[j];
        p.d.ptrs_present = (uint8_t)k.ptrs;
        p.d.ptrs_l = (uint8_t)k.ptrs_l;
        p.d.ptrs_k = (uint8_t)k.ptrs_k;
        p.d.ptrs_re_offset = (uint8_t)k.ptrs_reoff;
        p.d.dmrs_per_cdm_scrambling = (uint8_t)k.percdm;
        NrPschState st;
        ASSERT_EQ(nr_psch_encode_start(mod.get(), &st, &p.d, nullptr, 0), 0);
        grids.push_back(map_slot_by_symbol(mod.get(), &st, 8));
        nr_psch_free(&st);

        input << "type=" << k.type << " map_b=" << k.map_b << " start=" << k.start
              << " nsym=" << k.nsym << " typea=" << k.typea << " addpos=" << k.addpos
              << " len=" << k.len << " nscid=" << k.nscid
              << " nid0=500 nid1=501 slot=7 cdm=" << k.cdm << " ptrs=" << k.ptrs
              << " ptrs_l=" << k.ptrs_l << " ptrs_k=" << k.ptrs_k << " ptrs_reoff=" << k.ptrs_reoff
              << " percdm=" << k.percdm << " rnti=" << p.d.rnti << " ports=";
        for (int j = 0; j < v; j++)
            input << (j ? "," : "") << k.ports[j];
        input << " rbs=";
        for (size_t i = 0; i < crbs.size(); i++)
            input << (i ? "," : "") << crbs[i];
        input << "\n";
    }
    char path[] = "/tmp/nr_dmrs_grid_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = input.str();
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    int status = 0;
    std::istringstream in(
            norvex_test::run_command("/usr/bin/python3 " + script + " < " + path, &status));
    unlink(path);
    ASSERT_EQ(status, 0);
    std::string line;
    size_t idx = 0;
    int n = 0, n_ref = 0;
    while (std::getline(in, line)) {
        ASSERT_LT(idx, grids.size());
        if (line == "end") {
            EXPECT_GT(n_ref, 0) << "case " << idx;
            idx++;
            n = n_ref = 0;
            continue;
        }
        std::istringstream ls(line);
        int a, l, sc;
        double re, im;
        ASSERT_TRUE(ls >> a >> l >> sc >> re >> im) << line;
        const Cx got = grids[idx][((size_t)l * 8 + a) * N_SC + sc];
        ASSERT_NEAR(got.real(), re, 1e-5)
                << "case " << idx << " ant " << a << " symb " << l << " sc " << sc;
        ASSERT_NEAR(got.imag(), im, 1e-5)
                << "case " << idx << " ant " << a << " symb " << l << " sc " << sc;
        n++;
        n_ref += re != 0.0 || im != 0.0;
    }
    EXPECT_EQ(idx, grids.size());
}

/* ---- Reserved-RE helpers ---- */

// TS 36.211 6.10.1.2: CRS sub-carriers k = 6 m + (v + v_shift) mod 6 of
// port p in LTE symbol l of slot n_s (normal CP).
std::set<int>
lte_crs_k(int n_ports, int l, int v_shift)
{
    std::set<int> ks;
    int slot_l = l % 7, ns = l / 7;
    for (int p = 0; p < n_ports; p++) {
        int v;
        if (p < 2) {
            if (slot_l != 0 && slot_l != 4)
                continue;
            v = (p == 0) == (slot_l == 0) ? 0 : 3;
        } else {
            if (slot_l != 1)
                continue;
            v = p == 2 ? 3 * (ns % 2) : 3 + 3 * (ns % 2);
        }
        for (int k = (v + v_shift) % 6; k < 12 * 100; k += 6)
            ks.insert(k);
    }
    return ks;
}

TEST_F(NrPschTest, LteCrsMarksAroundTheCentre)
{
    const std::vector<NrRbRange> alloc = {{0, 20}, {30, 21}};
    const int n_prb = 41;
    for (int ports : {1, 2, 4})
        for (int vs : {0, 2, 5}) {
            SCOPED_TRACE(testing::Message() << ports << " ports, v-shift " << vs);
            NrLteCrs crs{};
            crs.present = 1;
            crs.n_rb = 25;
            crs.n_ports = (uint8_t)ports;
            crs.v_shift = (uint8_t)vs;
            crs.center_sc = 301;
            std::vector<uint8_t> map((size_t)12 * n_prb * 14);
            nr_mark_lte_crs(map.data(), alloc.data(), 2, 0, 14, &crs);
            const std::vector<int> crbs = crbs_of(alloc);
            const int lo = 301 - 150;
            for (int l = 0; l < 14; l++) {
                std::set<int> ks = lte_crs_k(ports, l, vs);
                for (int i = 0; i < n_prb; i++)
                    for (int k = 0; k < 12; k++) {
                        int sc = 12 * crbs[i] + k;
                        bool want = false;
                        if (sc >= lo && sc < 301)
                            want = ks.count(sc - lo) > 0;
                        else if (sc > 301 && sc <= 301 + 150)
                            want = ks.count(sc - lo - 1) > 0;
                        ASSERT_EQ(map[(size_t)l * 12 * n_prb + 12 * i + k], want ? 1 : 0)
                                << "symbol " << l << " sc " << sc;
                    }
            }
            // An MBSFN subframe reserves nothing.
            std::vector<uint8_t> m2((size_t)12 * n_prb * 14);
            crs.mbsfn[77 % 32] = 1 << 6;
            nr_mark_lte_crs_unless_mbsfn(m2.data(), alloc.data(), 2, 0, 14, &crs, 77, 6);
            for (uint8_t b : m2)
                ASSERT_EQ(b, 0);
            nr_mark_lte_crs_unless_mbsfn(m2.data(), alloc.data(), 2, 0, 14, &crs, 77, 5);
            EXPECT_EQ(m2, map);
        }
}

TEST_F(NrPschTest, RateMatchPatternsAndCsiRs)
{
    const std::vector<NrRbRange> alloc = {{4, 6}, {12, 4}};
    const int n_prb = 10;
    const std::vector<int> crbs = crbs_of(alloc);
    std::vector<uint8_t> map((size_t)12 * n_prb * 10);
    nr_mark_rm_patterns(map.data(), alloc.data(), 2, 4, 10, nullptr, 0);
    for (uint8_t b : map)
        ASSERT_EQ(b, 0);
    // RBs 8..13 in symbols 3 (outside the record), 5 and 13.
    NrRmPattern pat{8, 6, (uint16_t)((1 << (15 - 3)) | (1 << (15 - 5)) | (1 << (15 - 13)))};
    nr_mark_rm_patterns(map.data(), alloc.data(), 2, 4, 10, &pat, 1);
    // CSI-RS: FD-CDM2 at k = 6, l = 9, density 1, RBs 0..50; a second one at
    // density 0.5 on odd RBs, k = 2, l = 11.
    NrCsiRsDesc c1{};
    c1.cdm_type = NR_CSI_CDM_FD2;
    c1.density_code = 1;
    c1.first_rb = 0;
    c1.n_rb = 51;
    c1.k_l_count = 1;
    c1.k[0] = 6;
    c1.l[0] = 9;
    NrCsiRsDesc c2 = c1;
    c2.density_code = 0;
    c2.rb_parity = 1;
    c2.k[0] = 2;
    c2.l[0] = 11;
    nr_mark_csi_rs_re(map.data(), alloc.data(), 2, 4, 10, &c1);
    nr_mark_csi_rs_re(map.data(), alloc.data(), 2, 4, 10, &c2);
    for (int l = 4; l < 14; l++)
        for (int i = 0; i < n_prb; i++)
            for (int k = 0; k < 12; k++) {
                int rb = crbs[i];
                bool want = ((l == 5 || l == 13) && rb >= 8 && rb < 14) ||
                            (l == 9 && (k == 6 || k == 7)) ||
                            (l == 11 && (rb & 1) && (k == 2 || k == 3));
                ASSERT_EQ(map[(size_t)(l - 4) * 12 * n_prb + 12 * i + k], want ? 1 : 0)
                        << l << " " << rb << " " << k;
            }
}

TEST_F(NrPschTest, PtrsKRefTable)
{
    // TS 38.211 Table 7.4.1.2.2-1.
    const int t1[4][4] = {{0, 2, 6, 8}, {2, 4, 8, 10}, {1, 3, 7, 9}, {3, 5, 9, 11}};
    const int t2[6][4] = {{0, 1, 6, 7}, {1, 6, 7, 0},   {2, 3, 8, 9},
                          {3, 8, 9, 2}, {4, 5, 10, 11}, {5, 10, 11, 4}};
    for (int p = 0; p < 4; p++)
        for (int o = 0; o < 4; o++)
            EXPECT_EQ(nr_ptrs_k_ref_re(0, p, o), t1[p][o]);
    for (int p = 0; p < 6; p++)
        for (int o = 0; o < 4; o++)
            EXPECT_EQ(nr_ptrs_k_ref_re(1, p, o), t2[p][o]);
}

/* ---- Record bookkeeping ---- */

TEST_F(NrPschTest, LayersCodewordsAndScrambling)
{
    for (int v = 1; v <= 8; v++) {
        Pdsch p({{0, 20}}, v, 2);
        p.d.dmrs_cdm_groups = 2;
        NrPschState st;
        ASSERT_EQ(nr_psch_encode_start(mod.get(), &st, &p.d, nullptr, 0), 0);
        int l0 = v > 4 ? v / 2 : v, l1 = v > 4 ? v - v / 2 : 0;
        EXPECT_EQ(st.cw[0].n_layers, l0) << v;
        if (v > 4) {
            EXPECT_EQ(st.cw[1].n_layers, l1) << v;
            EXPECT_EQ(st.cw[1].c_init, (uint32_t)(0x4321 * 32768 + 16384 + 77));
        }
        EXPECT_EQ(st.cw[0].c_init, (uint32_t)(0x4321 * 32768 + 77));
        EXPECT_EQ(st.cw[0].g, st.total_re * 4 * l0);
        nr_psch_free(&st);
    }
}

// TS 38.214 5.1.3.2: N'_RE = 12 N_symb - N_DMRS^PRB per PRB, no overhead.
TEST_F(NrPschTest, DataReCountAndDmrsAmplitude)
{
    struct Case {
        int type, cdm, len, addpos;
        float beta;
    };
    const Case cases[] = {{1, 1, 1, 0, 1.0f},
                          {1, 2, 1, 1, 1.4125375f},
                          {2, 3, 2, 1, 1.7318090f},
                          {2, 1, 1, 3, 1.0f}};
    for (const Case &k : cases) {
        Pdsch p({{3, 17}, {30, 5}}, 1, 2);
        p.d.dmrs_config_type = (uint8_t)(k.type - 1);
        p.d.dmrs_cdm_groups = (uint8_t)k.cdm;
        p.d.dmrs_len = (uint8_t)k.len;
        p.d.dmrs_add_pos = (uint8_t)k.addpos;
        NrPschState st;
        ASSERT_EQ(nr_psch_encode_start(mod.get(), &st, &p.d, nullptr, 0), 0);
        int n_dmrs_symb = 0;
        for (int l = 0; l < 14; l++)
            n_dmrs_symb += st.dmrs_mark[l] != 0;
        int per_prb = n_dmrs_symb * (k.type == 1 ? 6 : 4) * k.cdm;
        EXPECT_EQ(st.total_re, 22 * (12 * 14 - per_prb));
        EXPECT_FLOAT_EQ(st.beta_dmrs, k.beta);
        nr_psch_free(&st);
    }
}

TEST_F(NrPschTest, OneCdmGroupLeavesOddDmrsResToData)
{
    Pdsch p({{0, 8}}, 1, 1);
    NrPschState st;
    ASSERT_EQ(nr_psch_encode_start(mod.get(), &st, &p.d, nullptr, 0), 0);
    std::vector<Cx> g = map_slot_by_symbol(mod.get(), &st, 8);
    const int l = 2; // type A, symbol 2
    ASSERT_EQ(st.dmrs_mark[l], 1);
    EXPECT_EQ(st.data_re[l], 6 * 8);
    for (int k = 0; k < 96; k++) {
        Cx x = g[((size_t)l * 8 + 0) * N_SC + k];
        EXPECT_NEAR(std::abs(x), 1.0f, 1e-5) << k; // DMRS on even REs, QPSK data on odd ones
    }
    nr_psch_free(&st);
}

TEST_F(NrPschTest, PtrsReferenceRb)
{
    for (int rnti : {0x4600, 0x4601, 0x4603}) {
        Pdsch p({{5, 10}}, 1, 3);
        p.d.rnti = (uint16_t)rnti;
        p.d.ptrs_present = 1;
        p.d.ptrs_l = 1;
        p.d.ptrs_k = 4;
        NrPschState st;
        ASSERT_EQ(nr_psch_encode_start(mod.get(), &st, &p.d, nullptr, 0), 0);
        EXPECT_EQ(st.ptrs_k_rb, rnti % 2);
        EXPECT_EQ(st.ptrs_n_re, 3);
        // A PT-RS symbol (symbol 4: after the DMRS at 2) reserves RBs k_rb, k_rb + 4, k_rb + 8.
        ASSERT_EQ(st.ptrs_mark[4], 1);
        int n = 0;
        for (int i = 0; i < 120; i++)
            if (st.re_map[4 * 120 + i]) {
                EXPECT_EQ(i % 12, st.ptrs_k_re);
                EXPECT_EQ((i / 12 - rnti % 2) % 4, 0);
                n++;
            }
        EXPECT_EQ(n, 3);
        EXPECT_EQ(st.data_re[4], 120 - 3);
        nr_psch_free(&st);
    }
}

TEST_F(NrPschTest, MbsfnCrsReservesNothing)
{
    Pdsch a({{0, 51}}, 1, 2), b({{0, 51}}, 1, 2);
    b.d.lte_crs.present = 1;
    b.d.lte_crs.n_rb = 25;
    b.d.lte_crs.n_ports = 2;
    b.d.lte_crs.center_sc = 306;
    b.d.lte_crs.mbsfn[100 % 32] = 1 << 3; // SFN 100, subframe 3 of the fixture
    NrPschState sa, sb;
    ASSERT_EQ(nr_psch_encode_start(mod.get(), &sa, &a.d, nullptr, 0), 0);
    ASSERT_EQ(nr_psch_encode_start(mod.get(), &sb, &b.d, nullptr, 0), 0);
    EXPECT_EQ(sa.total_re, sb.total_re);
    nr_psch_free(&sb);
    b.d.lte_crs.mbsfn[100 % 32] = 1 << 4;
    ASSERT_EQ(nr_psch_encode_start(mod.get(), &sb, &b.d, nullptr, 0), 0);
    EXPECT_LT(sb.total_re, sa.total_re);
    nr_psch_free(&sa);
    nr_psch_free(&sb);
}

TEST_F(NrPschTest, PrgAlternationNegatesOddPrgs)
{
    for (int prg : {1, 2}) {
        Pdsch a({{0, 16}}, 2, 2), b({{0, 16}}, 2, 2);
        b.d.prg_alternation = (uint8_t)prg;
        a.d.ptrs_present = b.d.ptrs_present = 1;
        a.d.ptrs_l = b.d.ptrs_l = 2;
        a.d.ptrs_k = b.d.ptrs_k = 2;
        NrPschState sa, sb;
        ASSERT_EQ(nr_psch_encode_start(mod.get(), &sa, &a.d, nullptr, 0), 0);
        ASSERT_EQ(nr_psch_encode_start(mod.get(), &sb, &b.d, nullptr, 0), 0);
        std::vector<Cx> ga = map_slot_by_symbol(mod.get(), &sa, 8);
        std::vector<Cx> gb = map_slot_by_symbol(mod.get(), &sb, 8);
        const int size = prg == 1 ? 4 : 2;
        for (int l = 0; l < 14; l++)
            for (int ant = 0; ant < 2; ant++)
                for (int sc = 0; sc < 16 * 12; sc++) {
                    size_t i = ((size_t)l * 8 + ant) * N_SC + sc;
                    Cx want = ((sc / 12) / size) % 2 ? -ga[i] : ga[i];
                    ASSERT_NEAR(std::abs(gb[i] - want), 0.0f, 1e-6f) << l << " " << sc;
                }
        nr_psch_free(&sa);
        nr_psch_free(&sb);
    }
}

TEST_F(NrPschTest, PrecodingOntoAntennas)
{
    // Layers with identity precoding, then the same record through an
    // n_ant x v matrix: every antenna is the matrix times the layer values.
    std::mt19937 rng(5);
    std::normal_distribution<float> nd;
    for (int n_ant : {1, 2, 4, 8}) {
        int v = std::min(n_ant, 2);
        Pdsch a({{0, 10}}, v, 4), b({{0, 10}}, v, 4);
        std::vector<CFloat> w((size_t)8 * 8);
        for (auto &x : w)
            x = CFloat{nd(rng), nd(rng)};
        for (int r = n_ant; r < 8; r++)
            for (int j = 0; j < 8; j++)
                w[r * 8 + j] = CFloat{0, 0};
        b.d.precoding = w.data();
        b.d.precoding_stride = 8;
        b.d.amplitude = 0.5f;
        NrPschState sa, sb;
        ASSERT_EQ(nr_psch_encode_start(mod.get(), &sa, &a.d, nullptr, 0), 0);
        ASSERT_EQ(nr_psch_encode_start(mod.get(), &sb, &b.d, nullptr, 0), 0);
        std::vector<Cx> ga = map_slot_by_symbol(mod.get(), &sa, 8);
        std::vector<Cx> gb = map_slot_by_symbol(mod.get(), &sb, 8);
        for (int l = 0; l < 14; l++)
            for (int r = 0; r < 8; r++)
                for (int sc = 0; sc < 120; sc++) {
                    Cx want = 0;
                    for (int j = 0; j < v; j++)
                        want += 0.5f * Cx(w[r * 8 + j].re, w[r * 8 + j].im) *
                                ga[((size_t)l * 8 + j) * N_SC + sc];
                    ASSERT_NEAR(std::abs(gb[((size_t)l * 8 + r) * N_SC + sc] - want), 0.0f, 1e-4f)
                            << n_ant << " " << l << " " << r << " " << sc;
                }
        nr_psch_free(&sa);
        nr_psch_free(&sb);
    }
}

} // namespace

namespace
{

/* ---- Test-only receiver ---- */

// One round-trip case: layers, modulation per codeword and the holes.
struct RxCase {
    int v, mod0, mod1;
    int type, cdm, ptrs, csi, crs, rm;
};

// Data REs of the record by this receiver's own map (TS 38.211 7.3.1.5 /
// 7.4.1.1.2 / 7.4.1.2.2, TS 36.211 6.10.1.2), symbol by symbol: {symbol, sc}.
std::vector<std::pair<int, int>>
rx_data_res(const NrPdschDesc &d, const NrCsiRsDesc *csi, int n_csi)
{
    const std::vector<NrRbRange> r(d.rb_alloc, d.rb_alloc + d.n_ranges);
    const std::vector<int> crbs = crbs_of(r);
    const int n_prb = (int)crbs.size();
    int pos[4];
    int n_pos = nr_get_dmrs_pos(pos, d.start_symb, d.n_symb, d.mapping_type_b, d.dmrs_type_a_pos,
                                d.dmrs_add_pos, d.dmrs_len, 0, d.lte_crs.present, 0);
    std::set<int> dmrs;
    uint16_t mask = 0;
    for (int i = 0; i < n_pos; i++)
        for (int j = 0; j < d.dmrs_len; j++) {
            dmrs.insert(pos[i] + j);
            mask |= (uint16_t)(1 << (pos[i] + j));
        }
    std::set<std::pair<int, int>> hole;
    if (d.ptrs_present) {
        int ps[14];
        int n = nr_get_ptrs_symbs(ps, d.ptrs_l, d.start_symb, d.n_symb, mask);
        const int t1[4][4] = {{0, 2, 6, 8}, {2, 4, 8, 10}, {1, 3, 7, 9}, {3, 5, 9, 11}};
        const int t2[6][4] = {{0, 1, 6, 7}, {1, 6, 7, 0},   {2, 3, 8, 9},
                              {3, 8, 9, 2}, {4, 5, 10, 11}, {5, 10, 11, 4}};
        int kre = d.dmrs_config_type ? t2[d.dmrs_ports[0]][d.ptrs_re_offset]
                                     : t1[d.dmrs_ports[0]][d.ptrs_re_offset];
        int K = d.ptrs_k;
        int krb = n_prb % K == 0 ? d.rnti % K : d.rnti % (n_prb % K);
        for (int i = 0; i < n; i++)
            for (int p = krb; p < n_prb; p += K)
                hole.insert({ps[i], 12 * crbs[p] + kre});
    }
    if (d.csi_rs_rm)
        for (int c = 0; c < n_csi; c++) {
            const NrCsiRsDesc &cm = csi[c];
            int fl = cm.cdm_type == 0 ? 1 : 2;
            int tl = cm.cdm_type == 2 ? 2 : cm.cdm_type == 3 ? 4 : 1;
            for (int rb = cm.first_rb; rb < cm.first_rb + cm.n_rb; rb++) {
                if (cm.density_code == 0 && (rb & 1) != cm.rb_parity)
                    continue;
                for (int g = 0; g < cm.k_l_count; g++)
                    for (int a = 0; a < fl; a++)
                        for (int b = 0; b < tl; b++)
                            hole.insert({cm.l[g] + b, 12 * rb + cm.k[g] + a});
            }
        }
    if (d.lte_crs.present) {
        int c = d.lte_crs.center_sc, h = 6 * d.lte_crs.n_rb;
        for (int l = 0; l < 14; l++)
            for (int k : lte_crs_k(d.lte_crs.n_ports, l, d.lte_crs.v_shift)) {
                if (k >= 2 * h)
                    continue;
                hole.insert({l, k < h ? c - h + k : c - h + k + 1});
            }
    }
    if (d.rm_enabled)
        for (int i = 0; i < d.n_rm_patterns; i++)
            for (int l = 0; l < 14; l++)
                if ((d.rm_patterns[i].symb_mask >> (15 - l)) & 1)
                    for (int rb = d.rm_patterns[i].first_rb;
                         rb < d.rm_patterns[i].first_rb + d.rm_patterns[i].n_rb; rb++)
                        for (int k = 0; k < 12; k++)
                            hole.insert({l, 12 * rb + k});
    std::vector<std::pair<int, int>> res;
    for (int l = d.start_symb; l < d.start_symb + d.n_symb; l++)
        for (int rb : crbs)
            for (int k = 0; k < 12; k++) {
                if (dmrs.count(l)) {
                    int grp = d.dmrs_config_type ? k % 6 / 2 : k % 2;
                    if (grp < d.dmrs_cdm_groups)
                        continue;
                }
                if (hole.count({l, 12 * rb + k}))
                    continue;
                res.push_back({l, 12 * rb + k});
            }
    return res;
}

// A transport-block size near @p bits that segments evenly (TS 38.214
// 5.1.3.2: TBS + 24 a multiple of 8 C above 3824 bits).
int
valid_tbs(int bits)
{
    if (bits <= 3824)
        return bits / 8 * 8;
    int c = (bits + 24 + 8424 - 1) / 8424;
    return 8 * c * ((bits + 24 + 8 * c - 1) / (8 * c)) - 24;
}

void
demap(int8_t *out, const Cx *sym, int n, int mod)
{
    // Weights that keep the noise-free values inside -127..127: a saturated
    // -128 would keep its sign through the descrambler's negation.
    static const float WEIGHT[6] = {60.0f, 100.0f, 80.0f, 100.0f, 200.0f, 400.0f};
    std::vector<float> w((size_t)n, WEIGHT[mod]);
    const CFloat *s = reinterpret_cast<const CFloat *>(sym);
    switch (mod) {
    case 0:
        soft_demap_pi2bpsk(out, s, w.data(), n, 0, -1.0f); // positive for bit 1
        break;
    case 1:
        soft_demap_qpsk(out, s, w.data(), n, -1.0f);
        break;
    case 2:
        soft_demap_16qam(out, s, w.data(), n);
        break;
    case 3:
        soft_demap_64qam(out, s, w.data(), n);
        break;
    case 4:
        soft_demap_256qam(out, s, w.data(), n);
        break;
    default:
        soft_demap_1024qam(out, s, w.data(), n);
        break;
    }
}

TEST_F(NrPschTest, TestReceiverRecoversTransportBlocks)
{
    const RxCase cases[] = {
            {1, 1, 1, 0, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 2, 0, 0, 0, 0}, {2, 2, 2, 0, 1, 1, 0, 0, 0},
            {4, 3, 3, 0, 2, 0, 1, 0, 1}, {1, 4, 4, 1, 1, 0, 0, 1, 0}, {3, 5, 5, 1, 2, 1, 0, 1, 0},
            {5, 1, 3, 0, 2, 0, 1, 1, 1}, {8, 4, 4, 0, 2, 1, 1, 0, 1}, {6, 5, 4, 1, 3, 0, 0, 0, 0},
    };
    const std::vector<NrRbRange> alloc = {{1, 20}, {30, 12}};
    NrCsiRsDesc csi{};
    csi.cdm_type = NR_CSI_CDM_FD2_TD2;
    csi.density_code = 1;
    csi.first_rb = 0;
    csi.n_rb = 51;
    csi.k_l_count = 2;
    csi.k[0] = 0;
    csi.l[0] = 5;
    csi.k[1] = 6;
    csi.l[1] = 12;
    int idx = 0;
    for (const RxCase &k : cases) {
        SCOPED_TRACE(testing::Message() << "case " << idx++ << ": " << k.v << " layers");
        const int n_cw = k.v > 4 ? 2 : 1;
        int qm[2] = {k.mod0 ? 2 * k.mod0 : 1, k.mod1 ? 2 * k.mod1 : 1};
        int lay[2] = {n_cw == 2 ? k.v / 2 : k.v, k.v - k.v / 2};
        int tb_len[2];
        for (int q = 0; q < n_cw; q++)
            tb_len[q] = valid_tbs(32 * 100 * qm[q] * lay[q] / 2) / 8;
        Pdsch p(alloc, k.v, k.mod0, tb_len[0]);
        if (n_cw == 2) {
            p.tb[1].resize(tb_len[1] + 3);
            p.d.cw[1].tb = p.tb[1].data();
            p.d.cw[1].tb_len = (uint32_t)tb_len[1];
            p.d.cw[1].mod = (uint8_t)k.mod1;
        }
        for (int q = 0; q < n_cw; q++)
            p.d.cw[q].bg = tb_len[q] * 8 > 3824 ? 0 : 1;
        p.d.dmrs_type_a_pos = 0;
        p.d.dmrs_add_pos = 1;
        p.d.dmrs_config_type = (uint8_t)k.type;
        p.d.dmrs_cdm_groups = (uint8_t)k.cdm;
        p.d.start_symb = 1;
        p.d.n_symb = 13;
        if (k.ptrs) {
            p.d.ptrs_present = 1;
            p.d.ptrs_l = 2;
            p.d.ptrs_k = 2;
            p.d.ptrs_re_offset = 1;
        }
        p.d.csi_rs_rm = (uint8_t)k.csi;
        if (k.crs) {
            p.d.lte_crs.present = 1;
            p.d.lte_crs.n_rb = 25;
            p.d.lte_crs.n_ports = 4;
            p.d.lte_crs.v_shift = 1;
            p.d.lte_crs.center_sc = 310;
        }
        if (k.rm) {
            p.d.rm_enabled = 1;
            p.d.n_rm_patterns = 1;
            p.d.rm_patterns[0] = NrRmPattern{33, 5, (uint16_t)(1 << (15 - 9))};
        }
        std::vector<uint8_t> orig[2] = {p.tb[0], p.tb[1]};
        NrPschState st;
        ASSERT_EQ(nr_psch_encode_start(mod.get(), &st, &p.d, &csi, 1), 0);
        std::vector<Cx> g = map_slot_by_symbol(mod.get(), &st, 8);

        const auto res = rx_data_res(p.d, &csi, 1);
        ASSERT_EQ((int)res.size(), st.total_re);
        int layer0 = 0;
        for (int q = 0; q < n_cw; q++) {
            // Layer demapping: d(v_q i + j) = x^(layer0 + j)(i).
            std::vector<Cx> dsym;
            for (auto [l, sc] : res)
                for (int j = 0; j < lay[q]; j++)
                    dsym.push_back(g[((size_t)l * 8 + layer0 + j) * N_SC + sc]);
            const int G = (int)dsym.size() * qm[q];
            ASSERT_EQ(G, st.cw[q].g);
            std::vector<int8_t> llr((size_t)G);
            demap(llr.data(), dsym.data(), (int)dsym.size(), q ? k.mod1 : k.mod0);
            uint32_t c_init = (uint32_t)(p.d.rnti << 15) + ((uint32_t)q << 14) + 77;
            lte_descramble_llr(llr.data(), llr.data(), G, c_init);
            NrTbDecParams dp{};
            dp.bg = p.d.cw[q].bg;
            dp.n_layers = (uint8_t)lay[q];
            dp.qm = (uint8_t)qm[q];
            dp.new_data = 1;
            dp.max_its = 10;
            dp.n_fast_its = 2;
            NrHarqBuf *h = nr_harq_buf_new(1, 0);
            LteHarqResult hr;
            lte_harq_result_clear(&hr);
            std::vector<uint8_t> outb((size_t)tb_len[q] + 3 + 8192);
            LlrSegment seg = {llr.data(), G};
            EXPECT_EQ(nr_tb_dec(h, outb.data(), tb_len[q], &seg, G, &dp, &hr, nullptr), 0) << q;
            nr_harq_buf_unref(h);
            EXPECT_TRUE(std::equal(outb.begin(), outb.begin() + tb_len[q], orig[q].begin())) << q;
            layer0 += lay[q];
        }
        nr_psch_free(&st);
    }
}

} // namespace

#include "razovi/fcsim.h"

namespace
{

// A record with its own fading simulator: a constant channel swapping the two
// antennas at half amplitude turns the plain grid's antenna 1 into antenna 0
// and the reverse, over the record's ranges only.
TEST_F(NrPschTest, OwnFadingSimulatorAppliesOverRanges)
{
    FcsimConfig fc{N_SC, 8, 2, 30000.0f, 1.0f / 28000, 14, 3};
    FcsimState *sim = fcsim_init(&fc);
    ASSERT_NE(sim, nullptr);
    std::vector<CFloat> m((size_t)2 * 8, CFloat{0, 0});
    m[0 * 8 + 1] = CFloat{1, 0}; // rx 0 <- tx 1
    m[1 * 8 + 0] = CFloat{1, 0}; // rx 1 <- tx 0
    ChanPath path{};
    path.type = CHAN_PATH_CONSTANT;
    path.gain = 0.5f;
    path.matrix = m.data();
    ASSERT_EQ(init_rayleigh_path(sim, &path, 1), 0);
    fcsim_update(sim, 0);
    FcsimData d{};
    d.sim = sim;

    Pdsch a({{3, 9}, {20, 4}}, 2, 2), b({{3, 9}, {20, 4}}, 2, 2);
    b.d.fcsim = &d;
    NrPschState sa, sb;
    ASSERT_EQ(nr_psch_encode_start(mod.get(), &sa, &a.d, nullptr, 0), 0);
    ASSERT_EQ(nr_psch_encode_start(mod.get(), &sb, &b.d, nullptr, 0), 0);
    std::vector<Cx> ga = map_slot_by_symbol(mod.get(), &sa, 8);
    std::vector<Cx> gb = map_slot_by_symbol(mod.get(), &sb, 8);
    for (int l = 0; l < 14; l++)
        for (int r = 0; r < 8; r++)
            for (int sc = 0; sc < N_SC; sc++) {
                Cx want = r < 2 ? 0.5f * ga[((size_t)l * 8 + (1 - r)) * N_SC + sc] : Cx(0);
                ASSERT_NEAR(std::abs(gb[((size_t)l * 8 + r) * N_SC + sc] - want), 0.0f, 1e-5f)
                        << l << " " << r << " " << sc;
            }
    nr_psch_free(&sa);
    nr_psch_free(&sb);
    fcsim_end(sim);
}

} // namespace

namespace
{

// The pair walker against the entries' definition, for the antenna counts
// with their own loops and one without.
TEST(NrPschHelpers, PrecodedPairMap)
{
    const uint16_t map[] = {
            NR_PAIR_BOTH, NR_PAIR_NONE, NR_PAIR_FIRST, NR_PAIR_SECOND, NR_PAIR_BOTH, 5, 6};
    const int n_pairs = 7;
    // REs taken: 0 1, -, 4, 7, 8 9, 11 (5: bit 0 set), 12 (6: bit 0 clear).
    const int want_pos[] = {0, 1, 4, 7, 8, 9, 11, 12};
    for (int n_ant : {1, 2, 3, 4, 8}) {
        std::vector<CFloat> vals((size_t)n_ant * 10), buf((size_t)n_ant * 16, CFloat{1, 1});
        for (int a = 0; a < n_ant; a++)
            for (int i = 0; i < 10; i++)
                vals[a * 10 + i] = CFloat{(float)(100 * a + i), (float)-i};
        ASSERT_EQ(nr_add_precoded_map(buf.data(), 16, n_ant, vals.data(), 10, map, n_pairs), 8);
        for (int a = 0; a < n_ant; a++)
            for (int k = 0; k < 16; k++) {
                CFloat want{1, 1};
                for (int i = 0; i < 8; i++)
                    if (want_pos[i] == k)
                        want = CFloat{1.0f + 100 * a + i, 1.0f - i};
                EXPECT_EQ(buf[a * 16 + k].re, want.re) << n_ant << " " << a << " " << k;
                EXPECT_EQ(buf[a * 16 + k].im, want.im) << n_ant << " " << a << " " << k;
            }
    }
}

TEST(NrPschHelpers, QpskPrecoded)
{
    const float table[2] = {(float)M_SQRT1_2, -(float)M_SQRT1_2};
    const CFloat w[4] = {{1, 0}, {0, 0}, {0, 2}, {0, 0}}; // weight step 2
    for (int b0 = 0; b0 < 2; b0++)
        for (int b1 = 0; b1 < 2; b1++)
            for (int mask = 0; mask < 2; mask++) {
                std::vector<CFloat> buf(2 * 4, CFloat{0, 0});
                const uint8_t bits[2] = {(uint8_t)b0, (uint8_t)b1};
                nr_add_qpsk_precoded(buf.data(), 4, 2, w, 2, table, bits, mask);
                Cx q((1 - 2 * (b0 ^ mask)) * (float)M_SQRT1_2,
                     (1 - 2 * (b1 ^ mask)) * (float)M_SQRT1_2);
                Cx y1 = Cx(0, 2) * q;
                EXPECT_NEAR(buf[0].re, q.real(), 1e-6);
                EXPECT_NEAR(buf[0].im, q.imag(), 1e-6);
                EXPECT_NEAR(buf[4].re, y1.real(), 1e-6);
                EXPECT_NEAR(buf[4].im, y1.imag(), 1e-6);
            }
}

} // namespace

namespace
{

// The encode jobs run on the stream's pool, as the slot start runs them: one
// job per record on every worker at once, each handing its code blocks to
// the same pool. Each result equals the record encoded alone.
struct JobArgs {
    NrMod *mod;
    NrPschState *st;
    const NrPdschDesc *d;
};

void
encode_job(DsuJob *job, void *opaque, int)
{
    JobArgs *a = static_cast<JobArgs *>(opaque) + job->instance;
    TVK_ASSERT(nr_psch_encode_start(a->mod, a->st, a->d, nullptr, 0) == 0);
}

TEST_F(NrPschTest, EncodeJobsShareTheStreamPool)
{
    const int n = 4;
    std::vector<std::unique_ptr<Pdsch>> recs, solo;
    std::vector<NrPschState> st(n), ref(n);
    std::vector<JobArgs> args;
    for (int i = 0; i < n; i++) {
        recs.push_back(std::make_unique<Pdsch>(std::vector<NrRbRange>{{0, 51}}, 2, 4,
                                               valid_tbs(24000 + 800 * i) / 8));
        solo.push_back(std::make_unique<Pdsch>(std::vector<NrRbRange>{{0, 51}}, 2, 4,
                                               valid_tbs(24000 + 800 * i) / 8));
        recs[i]->d.cw[0].bg = solo[i]->d.cw[0].bg = 0;
        args.push_back(JobArgs{mod.get(), &st[i], &recs[i]->d});
    }
    dsu_parallel_for(pool.get(), n, encode_job, args.data());
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(nr_psch_encode_start(mod.get(), &ref[i], &solo[i]->d, nullptr, 0), 0);
        ASSERT_EQ(st[i].cw[0].g, ref[i].cw[0].g);
        EXPECT_EQ(memcmp(st[i].cw[0].idx, ref[i].cw[0].idx, (size_t)st[i].cw[0].g / 8), 0) << i;
        nr_psch_free(&st[i]);
        nr_psch_free(&ref[i]);
    }
}

} // namespace
