// PUSCH receive front end: job split and range sweep, then end to end
// against a UE transmitter written here from TS 38.211 (6.3.1 scrambling,
// modulation, layer mapping, transform precoding; 6.4.1.1 DMRS sequence,
// positions, covers and amplitude; 6.4.1.2 PT-RS), a known channel and
// AWGN: soft-bit signs, channel estimates, SNR, timing and frequency offset.
#include "libltephy/nr_pusch_rx.h"

#include "../../support/test_util.h"
#include "../lte_dl/lte_dl_radio.h"
#include "kernels_ref.h"
#include "nr_demod_fixture.h"
#include "nr_pusch_tx.h"

#include "libcutils/job.h"
#include "libcutils/stack.h"
#include "libltephy/nr_harq.h"
#include "libltephy/nr_seq.h"
#include "libltephy/nr_slot_desc.h"
#include "libltephy/phy_lib.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <vector>

namespace
{
using namespace nrpusch_test;

DsuThreadPool *g_pool4;

// A pool of four workers shared by the tests of a suite.
DsuThreadPool *
pool4()
{
    if (!g_pool4) {
        DsuThreadPoolParams pp;
        memset(&pp, 0, sizeof(pp));
        pp.nb_threads = 4;
        snprintf(pp.name, sizeof(pp.name), "psch4");
        g_pool4 = dsu_thread_pool_new(&pp);
    }
    return g_pool4;
}

class NrPuschRx : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
    }
    static void TearDownTestSuite()
    {
        if (g_pool4)
            dsu_thread_pool_free(g_pool4);
        g_pool4 = nullptr;
        phy_lib_end();
    }
};

// ---------------------------------------------------------------------------
// Job split and sweep
// ---------------------------------------------------------------------------

TEST_F(NrPuschRx, RbSplit)
{
    struct Case {
        int k, t;
        std::vector<int> want;
    };
    const Case cases[] = {
            {273, 4, {69, 68, 68, 68}},
            {10, 4, {3, 3, 3, 1}},
            {9, 4, {3, 3, 3}},
            {5, 4, {2, 2, 1}},
            {1, 4, {1}},
            {16, 4, {4, 4, 4, 4}},
            {106, 1, {106}},
            {51, 2, {26, 25}},
    };
    for (const Case &c : cases) {
        int out[32];
        int n = nr_pusch_split_rbs(out, c.k, c.t);
        std::vector<int> got(out, out + n);
        EXPECT_EQ(got, c.want) << "k=" << c.k << " T=" << c.t;
        int sum = 0;
        for (int v : got)
            sum += v;
        EXPECT_EQ(sum, c.k);
    }
}

static NrPuschDesc
base_desc(const NrRbRange *ranges, int n_ranges)
{
    NrPuschDesc d;
    memset(&d, 0, sizeof(d));
    d.rb_alloc = ranges;
    d.n_ranges = (uint16_t)n_ranges;
    for (int i = 0; i < n_ranges; i++)
        d.n_prb = (uint16_t)(d.n_prb + ranges[i].count);
    d.start_symb = 0;
    d.n_symb = 14;
    d.n_codeword = 1;
    d.n_layer = 1;
    d.cw[0].mod = 1;
    d.rnti = 0x4601;
    d.data_scrambling_id = 17;
    d.dmrs_type_a_pos = 0;
    d.dmrs_max_len = 1;
    d.n_cdm_groups_no_data = 2;
    d.dmrs_scrambling_id[0] = 33;
    d.dmrs_scrambling_id[1] = 34;
    return d;
}

TEST_F(NrPuschRx, SweepSplitsAtJobBoundariesAndMuMimoAligns)
{
    DsuThreadPoolParams pp;
    memset(&pp, 0, sizeof(pp));
    pp.nb_threads = 4;
    snprintf(pp.name, sizeof(pp.name), "psch");
    DsuThreadPool *pool = dsu_thread_pool_new(&pp);
    ASSERT_NE(pool, nullptr);
    std::vector<CFloat> grid((size_t)14 * 2 * 12 * 100);
    NrPuschRxSlot slot{};
    slot.grid = grid.data();
    slot.ant_stride = 12 * 100;
    for (auto &r : slot.rot)
        r = CFloat{1, 0};
    // Interleaved ranges of two PUSCHs.
    const NrRbRange a[2] = {{0, 20}, {40, 20}};
    const NrRbRange b[1] = {{10, 40}};
    for (int mu : {0, 1}) {
        NrPuschRxConfig cfg = base_cfg(2, 100, pool);
        cfg.mu_mimo = mu;
        ::NrPuschRx *rx = nr_pusch_rx_new(&cfg);
        ASSERT_NE(rx, nullptr);
        NrPuschDesc list[2] = {base_desc(a, 2), base_desc(b, 1)};
        list[1].dmrs_ports[0] = 2;
        list[1].cw[0].mod = 2;
        list[1].n_codeword = 1;
        ASSERT_EQ(nr_pusch_rx_prepare(rx, &slot, list, 2), 0);
        const int32_t(*dl)[2];
        ASSERT_EQ(nr_pusch_rx_get_decode_list(rx, &dl), 2);
        EXPECT_EQ(dl[1][0], 1);
        ASSERT_EQ(nr_pusch_rx_get_n_jobs(rx), 4);
        std::vector<std::vector<std::pair<int, int>>> per(2);
        std::vector<int> job_starts;
        for (int j = 0; j < 4; j++) {
            int st, span, n;
            int32_t e[32][3];
            ASSERT_EQ(nr_pusch_rx_get_job(rx, j, &st, &span, &n, e, 32), 0);
            job_starts.push_back(st);
            for (int i = 0; i < n; i++) {
                EXPECT_GE(e[i][1], st);
                EXPECT_LE(e[i][1] + e[i][2], st + span);
                per[(size_t)e[i][0]].push_back({e[i][1], e[i][1] + e[i][2]});
            }
        }
        // 60 marked RBs: 15 each over RBs 0..59.
        EXPECT_EQ(job_starts, (std::vector<int>{0, 15, 30, 45}));
        // Each PUSCH's entries tile its allocation in RB order.
        std::vector<std::pair<int, int>> cover_a, cover_b;
        for (auto &p : per[0])
            cover_a.push_back(p);
        for (auto &p : per[1])
            cover_b.push_back(p);
        int n_a = 0, n_b = 0;
        for (auto &p : cover_a)
            n_a += p.second - p.first;
        for (auto &p : cover_b)
            n_b += p.second - p.first;
        EXPECT_EQ(n_a, 40);
        EXPECT_EQ(n_b, 40);
        if (mu) {
            // Co-scheduled entries share their boundaries.
            for (auto &pb : cover_b) {
                for (auto &pa : cover_a) {
                    bool overlap = pa.first < pb.second && pb.first < pa.second;
                    if (overlap) {
                        EXPECT_EQ(pa, pb);
                    }
                }
            }
        } else {
            // Without MU-MIMO the PUSCH B is only cut at job boundaries.
            EXPECT_EQ(cover_b,
                      (std::vector<std::pair<int, int>>{{10, 15}, {15, 30}, {30, 45}, {45, 50}}));
        }
        nr_pusch_rx_free(rx);
    }
    dsu_thread_pool_free(pool);
}

// Hard decisions of the soft bits against the sent bits; zero soft bits
// (blanked positions) are counted apart.
static void
check_bits(::NrPuschRx *rx, int idx, const Ue &ue, int max_zero = 0)
{
    for (int q = 0; q < ue.c.n_cw; q++) {
        int len = 0;
        const int8_t *llr = nr_pusch_rx_get_llr(rx, idx, q, &len);
        ASSERT_NE(llr, nullptr);
        ASSERT_EQ(len, (int)ue.bits[(size_t)q].size());
        int err = 0, zero = 0;
        for (int i = 0; i < len; i++) {
            if (llr[i] == 0) {
                zero++;
                continue;
            }
            err += (llr[i] > 0) != (ue.bits[(size_t)q][(size_t)i] != 0);
        }
        EXPECT_EQ(err, 0) << "codeword " << q << " of " << len;
        EXPECT_LE(zero, max_zero);
    }
}

// ---------------------------------------------------------------------------
// End to end at high SNR
// ---------------------------------------------------------------------------

struct E2eCase {
    const char *name;
    int n_ant;
    UeCfg ue;
    int mu = 1; // 0: one slot per subframe, as a carrier shared with LTE
};

static UeCfg
ue_of(std::vector<NrRbRange> r, int mod, std::vector<int> ports, int type = 0, int n_cdm = 2,
      int add = 1, int len = 1)
{
    UeCfg c;
    c.ranges = r;
    c.mod = mod;
    c.ports = ports;
    c.type = type;
    c.n_cdm = n_cdm;
    c.add = add;
    c.len = len;
    return c;
}

static std::vector<E2eCase>
e2e_cases()
{
    std::vector<E2eCase> v;
    v.push_back({"qpsk_1l_1rx", 1, ue_of({{3, 10}}, 1, {0}, 0, 1, 0)});
    v.push_back({"16qam_1l_2rx", 2, ue_of({{0, 24}}, 2, {0}, 0, 2, 1)});
    v.push_back({"64qam_2l_2rx", 2, ue_of({{5, 12}, {20, 8}}, 3, {0, 1}, 0, 1, 2)});
    v.push_back({"256qam_2l_4rx_type2", 4, ue_of({{4, 16}}, 4, {0, 2}, 1, 2, 1)});
    v.push_back({"qpsk_3l_4rx", 4, ue_of({{0, 16}}, 1, {0, 1, 2}, 0, 2, 3)});
    v.push_back({"16qam_4l_4rx_double", 4, ue_of({{2, 12}}, 2, {0, 1, 4, 5}, 0, 1, 1, 2)});
    v.push_back({"64qam_4l_8rx_type2_double", 8, ue_of({{0, 8}}, 3, {0, 1, 6, 7}, 1, 3, 0, 2)});
    {
        UeCfg c = ue_of({{1, 20}}, 2, {0}, 0, 2, 1);
        c.type_b = true;
        c.start = 2;
        c.nsym = 10;
        c.add = 3;
        v.push_back({"type_b_add3", 2, c});
    }
    {
        UeCfg c = ue_of({{1, 10}}, 1, {0}, 0, 2, 0);
        c.type_b = true;
        c.hop = 20;
        v.push_back({"hopping", 2, c});
    }
    {
        UeCfg c = ue_of({{6, 12}}, 2, {0}, 0, 2, 1);
        c.ptrs_l = 1;
        c.ptrs_k = 2;
        v.push_back({"ptrs", 2, c});
    }
    {
        UeCfg c = ue_of({{2, 12}}, 2, {0, 2}, 0, 2, 1);
        c.cdm_scr = true;
        c.n_scid = 1;
        c.bwp_start = 1;
        v.push_back({"cdm_scrambling_bwp", 2, c});
    }
    {
        UeCfg c = ue_of({{3, 12}}, 3, {0}, 0, 2, 1);
        c.tp = true;
        v.push_back({"tp_64qam", 2, c});
    }
    {
        UeCfg c = ue_of({{2, 30}}, 2, {0, 1}, 0, 1, 1);
        c.rm.push_back(NrRmPattern{10, 4, (uint16_t)((1u << (15 - 5)) | (1u << (15 - 6)))});
        c.rm.push_back(NrRmPattern{28, 10, (uint16_t)(1u << (15 - 13))});
        v.push_back({"rate_matching_patterns", 2, c});
    }
    {
        UeCfg c = ue_of({{4, 20}}, 3, {0}, 0, 2, 1);
        c.csi_fd2 = {{4, 5}, {8, 12}};
        for (const auto &kl : c.csi_fd2) {
            NrCsiRsDesc cs;
            memset(&cs, 0, sizeof(cs));
            cs.cdm_type = NR_CSI_CDM_FD2;
            cs.n_port_code = 1;
            cs.density_code = 1;
            cs.first_rb = 0;
            cs.n_rb = 52;
            cs.k_l_count = 1;
            cs.k[0] = (uint8_t)kl.first;
            cs.l[0] = (uint8_t)kl.second;
            c.csi_desc.push_back(cs);
        }
        v.push_back({"csi_rs_holes", 2, c});
    }
    {
        UeCfg c = ue_of({{0, 10}}, 0, {0}, 0, 2, 1);
        c.tp = true;
        c.pi2 = true;
        v.push_back({"tp_pi2bpsk", 2, c});
    }
    {
        UeCfg c = ue_of({{0, 12}}, 1, {0}, 0, 2, 1);
        c.tp = true;
        c.ptrs_l = 2;
        v.push_back({"tp_ptrs", 1, c});
    }
    {
        UeCfg c = ue_of({{1, 8}}, 3, {0, 1, 2, 3, 4}, 0, 2, 1, 2);
        c.n_cw = 2;
        v.push_back({"two_codewords_5l", 8, c});
    }
    {
        // LTE carrier of 25 RBs, 4 CRS ports, PCI 301 (v_shift 1), its DC
        // inside the allocation and its edges as well.
        UeCfg c = ue_of({{2, 40}}, 2, {0, 1}, 0, 2, 1);
        c.lte_crs.present = 1;
        c.lte_crs.n_rb = 25;
        c.lte_crs.n_ports = 4;
        c.lte_crs.v_shift = 301 % 6;
        c.lte_crs.center_sc = 312;
        v.push_back({"lte_crs_4port", 2, c, 0});
    }
    {
        // 15 RBs, 1 port, PCI 17 (v_shift 5), over two ranges; DMRS in
        // symbols 3 and 11 with data beside it, where CRS also falls.
        UeCfg c = ue_of({{0, 10}, {20, 12}}, 3, {0}, 0, 1, 1);
        c.l0a = 3;
        c.lte_crs.present = 1;
        c.lte_crs.n_rb = 15;
        c.lte_crs.n_ports = 1;
        c.lte_crs.v_shift = 17 % 6;
        c.lte_crs.center_sc = 150;
        v.push_back({"lte_crs_1port", 2, c, 0});
    }
    {
        // The same carrier with this subframe MBSFN: no CRS, data everywhere.
        UeCfg c = ue_of({{2, 40}}, 2, {0, 1}, 0, 2, 1);
        c.lte_crs.present = 1;
        c.lte_crs.n_rb = 25;
        c.lte_crs.n_ports = 2;
        c.lte_crs.v_shift = 1;
        c.lte_crs.center_sc = 312;
        c.lte_crs.mbsfn[k_frame & 31] = (uint16_t)(1u << k_subframe);
        v.push_back({"lte_crs_mbsfn", 2, c, 0});
    }
    return v;
}

class NrPuschE2e : public NrPuschRx, public ::testing::WithParamInterface<E2eCase>
{
};

// In-place radix-2 transform of a power-of-two length: x[n] = sum_k X[k]
// e^(sign j 2 pi k n / N), unscaled.
static void
fft_pow2(std::vector<cf> &x, int sign)
{
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const cf w = std::polar(1.0, sign * 2 * M_PI / (double)len);
        for (size_t i = 0; i < n; i += len) {
            cf wk = 1;
            for (size_t k = 0; k < len / 2; k++) {
                const cf u = x[i + k], v = x[i + k + len / 2] * wk;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
                wk *= w;
            }
        }
    }
}

// Time samples of one slot (antenna-major) of the grid of `air` sent on a
// carrier centred on the DC of an n_fft-point OFDM modulator (carrier
// subcarrier k at frequency k - n_sc / 2), AWGN of variance `var` in every
// bin, scaled by 1 / n_fft, with the cyclic prefixes of TS 38.211 5.3.1:
// 144 n_fft / 2048 samples, the first symbol of each half subframe longer
// by what the half subframe has left.
static std::vector<std::vector<CFloat>>
slot_samples(const Air &air, int n_fft, int mu, double var, std::mt19937 &rng)
{
    const int n_sc = air.stride(), cp = 144 * n_fft / 2048;
    const int half = n_fft * 15 * (1 << mu) / 2, per_half = 7 << mu;
    const int extra = half - per_half * (n_fft + cp);
    std::normal_distribution<double> nd(0.0, std::sqrt(var / 2));
    std::vector<std::vector<CFloat>> out((size_t)air.n_ant);
    for (int a = 0; a < air.n_ant; a++) {
        for (int l = 0; l < 14; l++) {
            std::vector<cf> f((size_t)n_fft);
            for (auto &v : f)
                v = cf(nd(rng), nd(rng));
            for (int k = 0; k < n_sc; k++) {
                const CFloat &g = air.grid[(size_t)(l * air.n_ant + a) * n_sc + k];
                f[(size_t)((k - n_sc / 2 + n_fft) % n_fft)] += cf(g.re, g.im);
            }
            fft_pow2(f, +1);
            const int c = cp + (l % per_half == 0 ? extra : 0);
            for (int n = 0; n < c + n_fft; n++) {
                const cf v = f[(size_t)((n - c + n_fft) % n_fft)] / (double)n_fft;
                out[(size_t)a].push_back(CFloat{(float)v.real(), (float)v.imag()});
            }
        }
    }
    return out;
}

TEST_P(NrPuschE2e, SoftBitsMatchSentBits)
{
    const E2eCase &tc = GetParam();
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(tc.ue.type, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(1234);
    const int n_rb = 52, slot = tc.mu == 0 ? 0 : 1;
    NrPuschRxConfig cfg = base_cfg(tc.n_ant, n_rb);
    if (tc.mu == 0) {
        cfg.mu = 0;
        cfg.symb_len = 4096 + 288;
        cfg.cp_extra = 32;
    }
    Ue ue;
    ue.c = tc.ue;
    const int n_s = k_subframe * (1 << tc.mu) + slot;
    // Each codeword carries a transport block, decoded at the end.
    TbSource src;
    ue.c.fill = [&src](const Ue &u, int q, int g, std::vector<uint8_t> &b, std::vector<uint8_t> &) {
        src.fill(u, q, g, b);
    };
    build_ue(ue, ports, n_rb, n_s, rng);
    ue.c.fill = nullptr;
    if (ue.c.lte_crs.present) {
        // The CRS holes the UE left (none in an MBSFN subframe).
        Ue plain;
        plain.c = ue.c;
        plain.c.lte_crs.present = 0;
        build_ue(plain, ports, n_rb, n_s, rng);
        const bool mbsfn = (ue.c.lte_crs.mbsfn[k_frame & 31] >> k_subframe) & 1;
        if (mbsfn)
            EXPECT_EQ(ue.total_re, plain.total_re);
        else
            EXPECT_LT(ue.total_re, plain.total_re);
    }
    const Channel ch = orth_channel(tc.n_ant, (int)ue.c.ports.size(), 0, rng);
    Air air(tc.n_ant, n_rb);
    air.add(ue, ch, cfg, slot);
    air.noise(1e-4, rng);
    // Fills the codewords' decoder fields; returns what was handed in.
    std::vector<uint8_t> out[2];
    NrHarqBuf *h[2] = {};
    auto arm = [&](NrPuschDesc &d) {
        for (int q = 0; q < ue.c.n_cw; q++) {
            out[q].assign(src.tb[(size_t)q].size(), 0);
            h[q] = nr_harq_buf_new(0, 0);
            d.cw[q].tb_len = (int32_t)src.payload(q).size();
            d.cw[q].data = out[q].data();
            d.cw[q].ldpc_bg2 = (uint8_t)src.bg2[q];
            d.cw[q].harq_buf = h[q];
            d.cw[q].harq_clear = 1;
        }
    };
    auto check_tb = [&](const NrPuschDesc &d) {
        for (int q = 0; q < ue.c.n_cw; q++) {
            EXPECT_EQ(d.cw[q].dec_status, 1) << "codeword " << q;
            EXPECT_EQ(std::vector<uint8_t>(out[q].begin(), out[q].end() - 3), src.payload(q))
                    << "codeword " << q;
            nr_harq_buf_unref(h[q]);
            h[q] = nullptr;
        }
    };
    // The front end on the grid: no pool (one job), then four workers: the
    // allocation is cut into entries whose estimates meet at the job
    // boundaries; every soft bit has the sign of the sent bit.
    for (DsuThreadPool *pool : {(DsuThreadPool *)nullptr, pool4()}) {
        cfg.pool = pool;
        ::NrPuschRx *rx = nr_pusch_rx_new(&cfg);
        ASSERT_NE(rx, nullptr);
        NrPuschDesc d = ue_desc(ue);
        NrPuschRxSlot s = make_slot(air, slot);
        ASSERT_EQ(nr_pusch_rx_prepare(rx, &s, &d, 1), 0);
        ASSERT_EQ((int)d.dmrs_n_symb_out, (int)ue.dmrs_first.size());
        for (size_t g = 0; g < ue.dmrs_first.size(); g++)
            EXPECT_EQ(d.dmrs_symb_out[g], ue.dmrs_first[g]);
        nr_pusch_rx_run(rx);
        check_bits(rx, 0, ue);
        EXPECT_GT(d.snr_db, 25.0f) << (pool ? "pool" : "no pool");
        arm(d);
        nr_pusch_rx_decode(rx);
        check_tb(d);
        nr_pusch_rx_free(rx);
    }

    // The same UE over the air: time samples of an FFT of 1024 points
    // through the loopback radio (trx_loopback.so) into the receive stream
    // of the receiver, on four workers. Its slot position is set so that
    // the slot numbered as the UE's comes after one slot; every slot holds
    // the same samples, and only that slot gets the PUSCH handed in. The
    // transport blocks come back with the kind-7 event.
    SCOPED_TRACE("receive stream");
    Air clean(tc.n_ant, n_rb);
    clean.add(ue, ch, cfg, slot);
    const int n_fft = 1024, rate_mult = 8 << tc.mu;
    const std::vector<std::vector<CFloat>> slot_x = slot_samples(clean, n_fft, tc.mu, 1e-4, rng);
    const int slot_len = (int)slot_x[0].size();
    ASSERT_EQ(slot_len, rate_mult * 1920 >> tc.mu);
    const int n_slots = 4;
    std::vector<std::vector<CFloat>> x((size_t)tc.n_ant);
    {
        dl_ref::Radio radio;
        ASSERT_TRUE(radio.open(tc.n_ant, rate_mult * 1920000))
                << "trx_loopback.so beside " << NORVEX_BIN_DIR;
        std::vector<const CFloat *> p((size_t)tc.n_ant);
        for (int ant = 0; ant < tc.n_ant; ant++)
            p[(size_t)ant] = slot_x[(size_t)ant].data();
        for (int i = 0; i < n_slots; i++) {
            dl_ref::Radio::write(&radio, p.data(), slot_len, (int64_t)i * slot_len, 0);
            auto back = radio.read(slot_len);
            ASSERT_EQ((int)back[0].size(), slot_len) << i;
            for (int ant = 0; ant < tc.n_ant; ant++)
                x[(size_t)ant].insert(x[(size_t)ant].end(), back[(size_t)ant].begin(),
                                      back[(size_t)ant].end());
        }
    }
    nrdec_test::Rx r(rate_mult, tc.mu, tc.n_ant, n_rb);
    r.cfg.pool = pool4();
    ASSERT_TRUE(r.create());
    nr_demod_set_pos(r.d, k_frame, tc.mu == 0 ? k_subframe - 1 : k_subframe, 0);
    NrPuschDesc d = ue_desc(ue);
    arm(d);
    bool handed = false;
    r.on_slot = [&](const NrDemodEvent &e) {
        if (!handed && e.slot.frame == k_frame && e.slot.slot == n_s) {
            nr_demod_psch_start(r.d, &d, 1);
            handed = true;
        }
    };
    r.push(n_slots * slot_len, &x, slot_len / 8);
    lte_input_stop(r.in); // every job of the slots pushed has run
    ASSERT_TRUE(handed);
    int back = 0;
    for (const auto &e : r.of_kind(NR_DEMOD_EV_PUSCH))
        back += e.e.list.list == &d;
    ASSERT_EQ(back, 1);
    EXPECT_EQ(d.not_received, 0);
    EXPECT_EQ((int)d.dmrs_n_symb_out, (int)ue.dmrs_first.size());
    EXPECT_GT(d.snr_db, 20.0f);
    check_tb(d);
}

INSTANTIATE_TEST_SUITE_P(Cases, NrPuschE2e, ::testing::ValuesIn(e2e_cases()),
                         [](const ::testing::TestParamInfo<E2eCase> &i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------
// Measurements
// ---------------------------------------------------------------------------

struct MeasRun {
    NrPuschDesc d;
    std::vector<CFloat> h;
};

static NrPuschDesc
run_one(UeCfg c, int n_ant, double noise, Channel ch, std::mt19937 &rng, int dc = -1,
        uint32_t missing = 0, Ue *out_ue = nullptr, std::vector<int8_t> *llr = nullptr,
        std::vector<CFloat> *phase = nullptr)
{
    std::vector<PortRow> ports;
    std::string why;
    load_ports(c.type, ports, why);
    const int n_rb = 52, slot = 0;
    NrPuschRxConfig cfg = base_cfg(n_ant, n_rb);
    cfg.dc_index = dc;
    Ue ue;
    ue.c = c;
    build_ue(ue, ports, n_rb, 3 * 2 + slot, rng);
    Air air(n_ant, n_rb);
    air.add(ue, ch, cfg, slot);
    air.noise(noise, rng);
    ::NrPuschRx *rx = nr_pusch_rx_new(&cfg);
    NrPuschDesc d = ue_desc(ue);
    d.snr_db = 1234.0f;
    d.ta = 77.0f;
    NrPuschRxSlot s = make_slot(air, slot);
    s.missing_mask = missing;
    EXPECT_EQ(nr_pusch_rx_prepare(rx, &s, &d, 1), 0);
    nr_pusch_rx_run(rx);
    if (llr) {
        int len = 0;
        const int8_t *p = nr_pusch_rx_get_llr(rx, 0, 0, &len);
        llr->assign(p, p + len);
    }
    if (out_ue)
        *out_ue = ue;
    if (phase) {
        phase->clear();
        for (int l = 0; l < 14; l++)
            phase->push_back(nr_pusch_rx_get_symbol_phase(rx, 0, l));
    }
    nr_pusch_rx_free(rx);
    return d;
}

TEST_F(NrPuschRx, SnrTracksInjectedNoise)
{
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(0, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(7);
    for (int len : {1, 2})
        for (int n_cdm : {1, 2})
            for (double snr : {3.0, 10.0, 20.0}) {
                UeCfg c = ue_of({{0, 50}}, 1, {0}, 0, n_cdm, 1, len);
                Channel ch = orth_channel(2, 1, 0, rng);
                const NrPuschDesc d = run_one(c, 2, std::pow(10.0, -snr / 10), ch, rng);
                EXPECT_NEAR(d.snr_db, snr, 1.0) << "len " << len << " cdm " << n_cdm;
                EXPECT_NEAR(d.signal_db, 0.0, 1.0);
            }
}

TEST_F(NrPuschRx, TimingOffsetFromPhaseSlope)
{
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(0, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(9);
    for (int type : {0, 1})
        for (double ta128 : {-6.0, -1.5, 0.0, 2.5, 7.0}) {
            UeCfg c = ue_of({{0, 40}}, 1, {0}, type, 2, 1);
            if (type == 1)
                load_ports(1, ports, why);
            Channel ch = orth_channel(2, 1, 0, rng);
            // A delay of d useful symbols turns subcarrier k by -2 pi k d.
            ch.delay = ta128 / 128.0;
            const NrPuschDesc d = run_one(c, 2, 1e-3, ch, rng);
            ASSERT_EQ(d.ta_valid, 1);
            EXPECT_NEAR(d.ta, ta128, 0.25) << "type " << type;
        }
}

TEST_F(NrPuschRx, FrequencyOffsetFromDmrsPair)
{
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(0, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(11);
    for (double f : {-900.0, -150.0, 0.0, 400.0, 1200.0}) {
        UeCfg c = ue_of({{0, 30}}, 2, {0}, 0, 2, 1);
        Channel ch = orth_channel(2, 1, 0, rng);
        ch.cfo_hz = f;
        Ue ue;
        std::vector<int8_t> llr;
        std::vector<CFloat> ph;
        const NrPuschDesc d = run_one(c, 2, 1e-3, ch, rng, -1, 0, &ue, &llr, &ph);
        ASSERT_EQ(d.cfo_valid, 1);
        EXPECT_NEAR(d.cfo_hz, f, 20.0);
        // Applied: symbol 13 turned by 2 pi f (t_13 - t_0) against symbol 0.
        {
            const double dt = 13.0 * (2048 + 144) / 61440000.0;
            const cf r = cf(ph[13].re, ph[13].im) * std::conj(cf(ph[0].re, ph[0].im));
            EXPECT_NEAR(std::arg(r), std::remainder(2 * M_PI * d.cfo_hz * dt, 2 * M_PI), 1e-3);
        }
        // The offset is applied: the 16QAM bits come through.
        int err = 0;
        for (size_t i = 0; i < llr.size(); i++)
            err += (llr[i] > 0) != (ue.bits[0][i] != 0);
        EXPECT_EQ(err, 0) << f;
    }
}

TEST_F(NrPuschRx, PtrsTracksFrequencyOffset)
{
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(0, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(12);
    UeCfg c = ue_of({{0, 40}}, 2, {0}, 0, 2, 0);
    c.ptrs_l = 1;
    c.ptrs_k = 2;
    Channel ch = orth_channel(2, 1, 0, rng);
    ch.cfo_hz = 700;
    Ue ue;
    std::vector<int8_t> llr;
    const NrPuschDesc d = run_one(c, 2, 1e-3, ch, rng, -1, 0, &ue, &llr);
    ASSERT_EQ(d.cfo_valid, 1);
    EXPECT_EQ(d.cfo_std_valid, 1);
    EXPECT_NEAR(d.cfo_hz, 700.0, 30.0);
    EXPECT_LT(d.cfo_std_hz, 60.0f);
    int err = 0;
    for (size_t i = 0; i < llr.size(); i++)
        err += (llr[i] > 0) != (ue.bits[0][i] != 0);
    EXPECT_EQ(err, 0);
}

TEST_F(NrPuschRx, EdgeCases)
{
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(1, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(13);
    // A symbol that never arrived: no measurement, no soft bits.
    {
        UeCfg c = ue_of({{0, 10}}, 1, {0}, 0, 2, 1);
        std::vector<int8_t> llr;
        const NrPuschDesc d =
                run_one(c, 1, 1e-3, orth_channel(1, 1, 0, rng), rng, -1, 1u << 9, nullptr, &llr);
        EXPECT_EQ(d.snr_db, 1234.0f);
        EXPECT_EQ(d.ta, 77.0f);
        for (int8_t v : llr)
            ASSERT_EQ(v, 0);
    }
    // One RB of configuration type 2, single DMRS: no noise term, N = 0.005 P.
    {
        UeCfg c = ue_of({{5, 1}}, 1, {0}, 1, 2, 0);
        const NrPuschDesc d = run_one(c, 1, 1e-6, orth_channel(1, 1, 0, rng), rng);
        EXPECT_NEAR(d.snr_db, 23.0, 0.2);
        // One RB of type 2: one timing term per antenna and occasion.
        EXPECT_EQ(d.ta_valid, 0);
        EXPECT_EQ(d.ta, 77.0f);
    }
    // Hopping, one single-symbol occasion per hop: no frequency offset.
    {
        UeCfg c = ue_of({{1, 10}}, 1, {0}, 0, 2, 0);
        c.type_b = true;
        c.hop = 20;
        const NrPuschDesc d = run_one(c, 2, 1e-3, orth_channel(2, 1, 0, rng), rng);
        EXPECT_EQ(d.cfo_valid, 0);
    }
    // A noisy estimate (2 RBs, 1 antenna, SNR -3 dB: an expected spread far
    // beyond 50 2^mu Hz) is still reported.
    {
        UeCfg c = ue_of({{0, 2}}, 1, {0}, 0, 2, 1);
        std::vector<CFloat> ph;
        const NrPuschDesc d =
                run_one(c, 1, 2.0, orth_channel(1, 1, 0, rng), rng, -1, 0, nullptr, nullptr, &ph);
        EXPECT_EQ(d.cfo_valid, 1);
        EXPECT_NE(d.cfo_hz, 0.0f);
        // ... but not applied.
        for (const CFloat &v : ph) {
            EXPECT_EQ(v.re, 1.0f);
            EXPECT_EQ(v.im, 0.0f);
        }
    }
    // The DC subcarrier keeps its place with zero soft bits.
    {
        UeCfg c = ue_of({{0, 10}}, 1, {0}, 0, 1, 0);
        Ue ue;
        std::vector<int8_t> llr;
        run_one(c, 2, 1e-4, orth_channel(2, 1, 0, rng), rng, 12 * 4 + 5, 0, &ue, &llr);
        int zero = 0, err = 0;
        for (size_t i = 0; i < llr.size(); i++) {
            if (llr[i] == 0) {
                zero++;
                continue;
            }
            err += (llr[i] > 0) != (ue.bits[0][i] != 0);
        }
        // Subcarrier 53 (odd: CDM group 1, without DMRS) carries data in
        // all 14 symbols.
        EXPECT_EQ(zero, 2 * 14);
        EXPECT_EQ(err, 0);
    }
}

TEST_F(NrPuschRx, ChannelEstimateMatchesTruth)
{
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(0, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(21);
    const int n_rb = 52, n_ant = 2;
    NrPuschRxConfig cfg = base_cfg(n_ant, n_rb);
    UeCfg c = ue_of({{4, 20}, {30, 10}}, 1, {0, 1}, 0, 2, 1);
    Ue ue;
    ue.c = c;
    build_ue(ue, ports, n_rb, 6, rng);
    Channel ch = orth_channel(n_ant, 2, 0, rng);
    ch.delay = 1.0 / 128;
    Air air(n_ant, n_rb);
    air.add(ue, ch, cfg, 0);
    ::NrPuschRx *rx = nr_pusch_rx_new(&cfg);
    NrPuschDesc d = ue_desc(ue);
    d.capture = 1;
    // Captured estimates: occasion, antenna, layer, 12 n_prb values each.
    std::vector<CFloat> cap_h((size_t)2 * n_ant * 2 * 360);
    d.capture_h = cap_h.data();
    NrPuschRxSlot s = make_slot(air, 0);
    ASSERT_EQ(nr_pusch_rx_prepare(rx, &s, &d, 1), 0);
    nr_pusch_rx_run(rx);
    for (int g = 0; g < 2; g++)
        for (int a = 0; a < n_ant; a++)
            for (int p = 0; p < 2; p++) {
                int len;
                const CFloat *h = nr_pusch_rx_get_chan(rx, 0, g, a, p, &len);
                const CFloat *hc = cap_h.data() + (size_t)((g * n_ant + a) * 2 + p) * 360;
                for (int k = 0; k < len; k++)
                    ASSERT_EQ(hc[k].re, h[k].re * cfg.amp_scale);
            }
    double err = 0;
    int n = 0;
    for (int a = 0; a < n_ant; a++)
        for (int p = 0; p < 2; p++) {
            int len;
            const CFloat *h = nr_pusch_rx_get_chan(rx, 0, 0, a, p, &len);
            ASSERT_EQ(len, 12 * 30);
            for (int i = 0; i < 30; i++)
                for (int k = 0; k < 12; k++) {
                    const int sc = 12 * rb_at(c, i) + k;
                    const cf t =
                            ch.g[(size_t)a][(size_t)p] * std::polar(1.0, -2 * M_PI * sc * ch.delay);
                    const CFloat e = h[12 * i + k];
                    err += std::norm(cf(e.re, e.im) - t);
                    n++;
                }
        }
    // Linear interpolation of a phase slope of 2 pi / 128 per subcarrier,
    // held over the last subcarriers at the allocation edges.
    EXPECT_LT(err / n, 4e-3) << err / n;
    nr_pusch_rx_free(rx);
}

TEST_F(NrPuschRx, Type2EstimatesFitTheirSubcarriers)
{
    // Configuration type 2: each estimate is the mean over two adjacent
    // subcarriers. With two layers the channel is interpolated to every
    // subcarrier; with three, to every second one, each output used for a
    // pair of subcarriers. Under a delay of 1/128 of the symbol the outputs
    // must fit the channel best at their own place (the subcarrier, or the
    // centre of the pair), well ahead of half a subcarrier or more away.
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(1, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(22);
    const int n_rb = 52, n_ant = 4, n_rb_alloc = 24, first_rb = 6;
    for (int layers : {2, 3}) {
        SCOPED_TRACE(layers);
        const int decim = layers >= 3 ? 2 : 1;
        NrPuschRxConfig cfg = base_cfg(n_ant, n_rb);
        UeCfg c = ue_of({{first_rb, n_rb_alloc}}, 2,
                        layers == 2 ? std::vector<int>{0, 2} : std::vector<int>{0, 1, 2}, 1, 2, 1);
        Ue ue;
        ue.c = c;
        build_ue(ue, ports, n_rb, 6, rng);
        Channel ch = orth_channel(n_ant, layers, 0, rng);
        ch.delay = 1.0 / 128;
        Air air(n_ant, n_rb);
        air.add(ue, ch, cfg, 0);
        ::NrPuschRx *rx = nr_pusch_rx_new(&cfg);
        NrPuschDesc d = ue_desc(ue);
        NrPuschRxSlot s = make_slot(air, 0);
        ASSERT_EQ(nr_pusch_rx_prepare(rx, &s, &d, 1), 0);
        nr_pusch_rx_run(rx);
        EXPECT_EQ(d.dmrs_decim_out, decim);
        // Mean squared distance of the outputs to the channel x subcarriers
        // from their own place; interior outputs only (the allocation edges
        // hold their estimate).
        auto fit = [&](double x) {
            double err = 0;
            int n = 0;
            for (int a = 0; a < n_ant; a++)
                for (int p = 0; p < layers; p++) {
                    int len;
                    const CFloat *h = nr_pusch_rx_get_chan(rx, 0, 0, a, p, &len);
                    EXPECT_EQ(len, 12 * n_rb_alloc / decim);
                    for (int j = 6; j < len - 6; j++) {
                        const double sc = 12.0 * first_rb + decim * j + 0.5 * (decim - 1) + x;
                        const cf t = ch.g[(size_t)a][(size_t)p] *
                                     std::polar(1.0, -2 * M_PI * sc * ch.delay);
                        err += std::norm(cf(h[j].re, h[j].im) - t);
                        n++;
                    }
                }
            return err / n;
        };
        const double own = fit(0);
        printf("type 2, %d layers: fit at the own place %.2e, half a subcarrier away %.2e, "
               "one %.2e\n",
               layers, own, fit(0.5), fit(1.0));
        for (double x : {-0.5, -0.25, 0.25, 0.5, 1.0})
            EXPECT_LT(own, fit(x)) << x;
        // Ports 0 and 1 share a CDM group: across the pair the delay's
        // phase turn leaks one port into the other, about (pi / 128)^2.
        EXPECT_LT(own, layers == 2 ? 1e-4 : 6e-4);
        EXPECT_LT(2 * own, fit(1.0));
        nr_pusch_rx_free(rx);
    }
}

TEST_F(NrPuschRx, HoppingNeverInterpolatesAcrossHops)
{
    // Type A over 14 symbols with intra-slot hopping: DMRS on symbol 2 in the
    // first hop and 7 in the second. A delay makes the channel of the second
    // hop (240 subcarriers higher) nearly the negative of the first: symbols
    // 3 to 6, between the two occasions, must take the estimate of symbol 2,
    // never a blend with symbol 7's. Then with one additional position
    // (2, 6 | 7, 11) every symbol of each hop comes back too.
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(0, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(31);
    for (int add : {0, 1}) {
        SCOPED_TRACE(add);
        UeCfg c = ue_of({{2, 12}}, 2, {0}, 0, 2, add);
        c.hop = 20;
        Channel ch = orth_channel(2, 1, 0, rng);
        ch.delay = 0.25 / 128;
        Ue ue;
        std::vector<int8_t> llr;
        NrPuschDesc d = run_one(c, 2, 1e-4, ch, rng, -1, 0, &ue, &llr);
        const std::vector<int> want = add ? std::vector<int>{2, 6, 7, 11} : std::vector<int>{2, 7};
        ASSERT_EQ(d.dmrs_n_symb_out, (int)want.size());
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_EQ(d.dmrs_symb_out[i], want[i]);
        EXPECT_GT(d.snr_db, 30.0f);
        ASSERT_EQ(llr.size(), ue.bits[0].size());
        int err = 0;
        for (size_t i = 0; i < llr.size(); i++)
            err += llr[i] == 0 || (llr[i] > 0) != (ue.bits[0][i] != 0);
        EXPECT_EQ(err, 0) << "of " << llr.size();
    }
}

TEST_F(NrPuschRx, UciKeepsTheScramblingBits)
{
    // With HARQ-ACK bits in uplink mode the scrambling bits are kept and the
    // soft bits negated by them: the same soft bits as without UCI.
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(0, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(71);
    const int n_rb = 52;
    NrPuschRxConfig cfg = base_cfg(2, n_rb);
    Ue ue;
    ue.c = ue_of({{3, 10}}, 2, {0}, 0, 2, 1);
    build_ue(ue, ports, n_rb, 6, rng);
    Air air(2, n_rb);
    air.add(ue, orth_channel(2, 1, 0, rng), cfg, 0);
    air.noise(1e-3, rng);
    std::vector<int8_t> got[2];
    for (int uci = 0; uci < 2; uci++) {
        ::NrPuschRx *rx = nr_pusch_rx_new(&cfg);
        NrPuschDesc d = ue_desc(ue);
        d.n_ack_bits = (uint8_t)(uci ? 3 : 0);
        NrPuschRxSlot s = make_slot(air, 0);
        ASSERT_EQ(nr_pusch_rx_prepare(rx, &s, &d, 1), 0);
        nr_pusch_rx_run(rx);
        int len;
        const int8_t *q = nr_pusch_rx_get_llr(rx, 0, 0, &len);
        got[uci].assign(q, q + len);
        const uint8_t *scr = nr_pusch_rx_get_scrambling(rx, 0, 0);
        if (uci) {
            ASSERT_NE(scr, nullptr);
            const std::vector<uint8_t> c = gold(((uint32_t)ue.c.rnti << 15) + ue.c.nid, len);
            EXPECT_EQ(std::vector<uint8_t>(scr, scr + len), c);
        } else {
            EXPECT_EQ(scr, nullptr);
        }
        nr_pusch_rx_free(rx);
    }
    EXPECT_EQ(got[0], got[1]);
}

// ---------------------------------------------------------------------------
// MU-MIMO
// ---------------------------------------------------------------------------

static void
mu_mimo_run(std::vector<UeCfg> ues_cfg, int n_ant, bool mu, int irc_first, int max_zero = 0)
{
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(ues_cfg[0].type, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(31);
    const int n_rb = 52;
    NrPuschRxConfig cfg = base_cfg(n_ant, n_rb);
    cfg.mu_mimo = mu;
    Air air(n_ant, n_rb);
    std::vector<Ue> ues(ues_cfg.size());
    int col = 0;
    for (size_t u = 0; u < ues.size(); u++) {
        ues[u].c = ues_cfg[u];
        ues[u].c.rnti = (uint16_t)(0x100 + u);
        build_ue(ues[u], ports, n_rb, 6, rng);
        const int L = (int)ues[u].c.ports.size();
        air.add(ues[u], orth_channel(n_ant, L, col, rng), cfg, 0);
        col += L;
    }
    air.noise(1e-4, rng);
    ::NrPuschRx *rx = nr_pusch_rx_new(&cfg);
    ASSERT_NE(rx, nullptr);
    std::vector<NrPuschDesc> d;
    for (auto &u : ues)
        d.push_back(ue_desc(u));
    d[0].irc = (uint8_t)irc_first;
    NrPuschRxSlot s = make_slot(air, 0);
    ASSERT_EQ(nr_pusch_rx_prepare(rx, &s, d.data(), (int)d.size()), 0);
    nr_pusch_rx_run(rx);
    for (size_t u = 0; u < ues.size(); u++)
        check_bits(rx, (int)u, ues[u], max_zero);
    nr_pusch_rx_free(rx);
}

TEST_F(NrPuschRx, MuMimoTwoUesJoint)
{
    // Two UEs on overlapping RBs, one DMRS port each in two CDM groups.
    UeCfg a = ue_of({{0, 24}}, 2, {0}, 0, 2, 1);
    UeCfg b = ue_of({{8, 24}}, 1, {2}, 0, 2, 1);
    mu_mimo_run({a, b}, 4, true, 0);
}

TEST_F(NrPuschRx, MuMimoLedByIrcIsPerEntry)
{
    // A group whose first PUSCH uses interference rejection is detected
    // entry by entry: the second UE's soft bits are those of a receiver
    // without MU-MIMO on the same grid.
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(0, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(33);
    const int n_rb = 52, n_ant = 2;
    Air air(n_ant, n_rb);
    std::vector<Ue> ues(2);
    ues[0].c = ue_of({{0, 16}}, 1, {0}, 0, 2, 1);
    ues[1].c = ue_of({{0, 16}}, 1, {2}, 0, 2, 1);
    ues[1].c.rnti = 0x222;
    NrPuschRxConfig cfg = base_cfg(n_ant, n_rb);
    std::normal_distribution<double> nd(0.0, std::sqrt(0.5));
    for (int u = 0; u < 2; u++) {
        build_ue(ues[(size_t)u], ports, n_rb, 6, rng);
        Channel ch; // Rayleigh: the two UEs' channels are not orthogonal
        ch.g.assign((size_t)n_ant, std::vector<cf>(1));
        for (auto &row : ch.g)
            row[0] = cf(nd(rng), nd(rng));
        air.add(ues[(size_t)u], ch, cfg, 0);
    }
    air.noise(1e-4, rng);
    std::vector<int8_t> got[2];
    for (int mu = 0; mu < 2; mu++) {
        cfg.mu_mimo = mu;
        ::NrPuschRx *rx = nr_pusch_rx_new(&cfg);
        NrPuschDesc d[2] = {ue_desc(ues[0]), ue_desc(ues[1])};
        d[0].irc = 1;
        NrPuschRxSlot s = make_slot(air, 0);
        ASSERT_EQ(nr_pusch_rx_prepare(rx, &s, d, 2), 0);
        nr_pusch_rx_run(rx);
        int len;
        const int8_t *p = nr_pusch_rx_get_llr(rx, 1, 0, &len);
        got[mu].assign(p, p + len);
        nr_pusch_rx_free(rx);
    }
    EXPECT_EQ(got[0], got[1]);
    // Joint detection of the same pair without interference rejection
    // separates both UEs.
    cfg.mu_mimo = 1;
    ::NrPuschRx *rx = nr_pusch_rx_new(&cfg);
    NrPuschDesc d[2] = {ue_desc(ues[0]), ue_desc(ues[1])};
    NrPuschRxSlot s = make_slot(air, 0);
    ASSERT_EQ(nr_pusch_rx_prepare(rx, &s, d, 2), 0);
    nr_pusch_rx_run(rx);
    check_bits(rx, 0, ues[0]);
    check_bits(rx, 1, ues[1]);
    int len;
    const int8_t *p = nr_pusch_rx_get_llr(rx, 1, 0, &len);
    EXPECT_NE(std::vector<int8_t>(p, p + len), got[0]);
    nr_pusch_rx_free(rx);
}

TEST_F(NrPuschRx, MuMimoTwelveLayersPerEntry)
{
    // Six UEs of two layers on the 12 ports of configuration type 2: more
    // layers than the joint detector takes; each UE is detected alone.
    std::vector<UeCfg> u;
    for (int i = 0; i < 6; i++) {
        UeCfg c = ue_of({{0, 8}}, 1, {2 * i, 2 * i + 1}, 1, 3, 0, 2);
        u.push_back(c);
    }
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(1, ports, why))
        NORVEX_SKIP(why);
    // The UEs interfere with each other's data (no joint detection): only
    // check that the group runs through; the first UE's DMRS still gives it
    // estimates.
    std::mt19937 rng(41);
    const int n_rb = 52, n_ant = 8;
    NrPuschRxConfig cfg = base_cfg(n_ant, n_rb);
    cfg.mu_mimo = 1;
    Air air(n_ant, n_rb);
    std::vector<Ue> ues(6);
    std::vector<NrPuschDesc> d;
    for (int i = 0; i < 6; i++) {
        ues[(size_t)i].c = u[(size_t)i];
        build_ue(ues[(size_t)i], ports, n_rb, 6, rng);
        air.add(ues[(size_t)i], orth_channel(n_ant, 2, 2 * i, rng), cfg, 0);
    }
    for (auto &x : ues)
        d.push_back(ue_desc(x));
    ::NrPuschRx *rx = nr_pusch_rx_new(&cfg);
    NrPuschRxSlot s = make_slot(air, 0);
    ASSERT_EQ(nr_pusch_rx_prepare(rx, &s, d.data(), 6), 0);
    nr_pusch_rx_run(rx);
    for (int i = 0; i < 6; i++) {
        int len;
        EXPECT_NE(nr_pusch_rx_get_llr(rx, i, 0, &len), nullptr);
        EXPECT_GT(d[(size_t)i].snr_db, -200.0f);
    }
    nr_pusch_rx_free(rx);
}

TEST_F(NrPuschRx, MuMimoSamePortDetectedSeparately)
{
    // Two UEs on the same RBs with the same DMRS port (different DMRS
    // scrambling) are not detected jointly: each gets the soft bits of a
    // receiver without MU-MIMO. Two UEs with the same port on different RBs
    // both come through.
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(0, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(35);
    const int n_rb = 52, n_ant = 4;
    Air air(n_ant, n_rb);
    std::vector<Ue> ues(2);
    ues[0].c = ue_of({{0, 16}}, 1, {0}, 0, 2, 1);
    ues[1].c = ue_of({{0, 16}}, 1, {0}, 0, 2, 1);
    ues[1].c.rnti = 0x333;
    ues[1].c.dmrs_id[0] = 900;
    NrPuschRxConfig cfg = base_cfg(n_ant, n_rb);
    for (int u = 0; u < 2; u++) {
        build_ue(ues[(size_t)u], ports, n_rb, 6, rng);
        air.add(ues[(size_t)u], orth_channel(n_ant, 1, u, rng), cfg, 0);
    }
    air.noise(1e-3, rng);
    std::vector<int8_t> got[2][2];
    for (int mu = 0; mu < 2; mu++) {
        cfg.mu_mimo = mu;
        ::NrPuschRx *rx = nr_pusch_rx_new(&cfg);
        NrPuschDesc d[2] = {ue_desc(ues[0]), ue_desc(ues[1])};
        NrPuschRxSlot s = make_slot(air, 0);
        ASSERT_EQ(nr_pusch_rx_prepare(rx, &s, d, 2), 0);
        nr_pusch_rx_run(rx);
        for (int u = 0; u < 2; u++) {
            int len;
            const int8_t *q = nr_pusch_rx_get_llr(rx, u, 0, &len);
            got[mu][u].assign(q, q + len);
        }
        nr_pusch_rx_free(rx);
    }
    EXPECT_EQ(got[0][0], got[1][0]);
    EXPECT_EQ(got[0][1], got[1][1]);
    UeCfg a = ue_of({{0, 12}}, 1, {0}, 0, 2, 1);
    UeCfg b = ue_of({{20, 12}}, 2, {0}, 0, 2, 1);
    mu_mimo_run({a, b}, 2, true, 0);
}

// ---------------------------------------------------------------------------
// Interference rejection
// ---------------------------------------------------------------------------

TEST_F(NrPuschRx, IrcGainAgainstOneInterferer)
{
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(0, ports, why))
        NORVEX_SKIP(why);
    std::mt19937 rng(51);
    const int n_rb = 52;
    // Four antennas take the unrolled whitening, two the general one.
    for (int n_ant : {4, 2}) {
        SCOPED_TRACE(n_ant);
        NrPuschRxConfig cfg = base_cfg(n_ant, n_rb);
        Ue want, intf;
        want.c = ue_of({{0, 20}}, 2, {0}, 0, 2, 1);
        intf.c = ue_of({{0, 20}}, 1, {0}, 0, 2, 1);
        intf.c.dmrs_id[0] = 555;
        intf.c.nid = 3;
        build_ue(want, ports, n_rb, 6, rng);
        build_ue(intf, ports, n_rb, 6, rng);
        Channel cw = orth_channel(n_ant, 1, 0, rng);
        Channel ci = orth_channel(n_ant, 1, 1, rng);
        for (auto &row : ci.g)
            for (auto &g : row)
                g *= std::sqrt(2.0); // interferer 3 dB above the wanted UE
        Air air(n_ant, n_rb);
        air.add(want, cw, cfg, 0);
        air.add(intf, ci, cfg, 0);
        air.noise(1e-3, rng);
        int errs[2];
        for (int irc = 0; irc < 2; irc++) {
            ::NrPuschRx *rx = nr_pusch_rx_new(&cfg);
            NrPuschDesc d = ue_desc(want);
            d.irc = (uint8_t)irc;
            NrPuschRxSlot s = make_slot(air, 0);
            ASSERT_EQ(nr_pusch_rx_prepare(rx, &s, &d, 1), 0);
            nr_pusch_rx_run(rx);
            int len;
            const int8_t *llr = nr_pusch_rx_get_llr(rx, 0, 0, &len);
            int e = 0;
            for (int i = 0; i < len; i++)
                e += (llr[i] > 0) != (want.bits[0][(size_t)i] != 0);
            errs[irc] = e;
            nr_pusch_rx_free(rx);
        }
        printf("IRC, %d antennas: bit errors without %d, with %d\n", n_ant, errs[0], errs[1]);
        EXPECT_GT(errs[0], 100);
        EXPECT_EQ(errs[1], 0);
    }
}

TEST_F(NrPuschRx, InterferenceRejectionKernels)
{
    // Four random Hermitian positive definite matrices per size, one per
    // lane: L L^H gives the matrix back, the inverse factor times L is the
    // identity, and both whitening forms equal the direct product.
    std::mt19937 rng(81);
    std::normal_distribution<double> nd;
    for (int n : {1, 2, 3, 4, 8, 16}) {
        SCOPED_TRACE(n);
        std::vector<NrC4> a((size_t)n * n), l((size_t)n * n), w((size_t)n * n);
        std::vector<std::vector<cf>> m(4, std::vector<cf>((size_t)n * n));
        for (int v = 0; v < 4; v++) {
            // A = B B^H / n + I / 10
            std::vector<cf> bm((size_t)n * n);
            for (auto &x : bm)
                x = cf(nd(rng), nd(rng));
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    cf s = i == j ? cf(0.1) : cf(0);
                    for (int k = 0; k < n; k++)
                        s += bm[(size_t)(i * n + k)] * std::conj(bm[(size_t)(j * n + k)]) / (double)n;
                    m[(size_t)v][(size_t)(i * n + j)] = s;
                    // Only the lower triangle is read: poison the upper one.
                    const cf put = j <= i ? s : cf(1e6, -1e6);
                    a[(size_t)(i * n + j)].re[v] = (float)put.real();
                    a[(size_t)(i * n + j)].im[v] = (float)put.imag();
                }
        }
        cholesky_4lane(l.data(), a.data(), n);
        tri_inverse_4lane(w.data(), l.data(), n);
        auto at = [n](const std::vector<NrC4> &x, int i, int j, int v) {
            return cf(x[(size_t)(i * n + j)].re[v], x[(size_t)(i * n + j)].im[v]);
        };
        for (int v = 0; v < 4; v++)
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    if (j > i) {
                        EXPECT_EQ(at(l, i, j, v), cf(0));
                        EXPECT_EQ(at(w, i, j, v), cf(0));
                        continue;
                    }
                    if (i == j) {
                        EXPECT_EQ(at(l, i, i, v).imag(), 0.0);
                        EXPECT_GT(at(l, i, i, v).real(), 0.0);
                    }
                    cf llh = 0, wl = 0;
                    for (int k = 0; k < n; k++) {
                        llh += at(l, i, k, v) * std::conj(at(l, j, k, v));
                        wl += at(w, i, k, v) * at(l, k, j, v);
                    }
                    EXPECT_LT(std::abs(llh - m[(size_t)v][(size_t)(i * n + j)]), 1e-4 * n);
                    EXPECT_LT(std::abs(wl - cf(i == j ? 1.0 : 0.0)), 1e-3 * n);
                }
        if (n > 4)
            continue;
        // Whitening of 3 RBs with random lower-triangular matrices (the
        // diagonal's imaginary part is ignored).
        const int n_rb = 3, stride = 40;
        std::vector<CFloat> in((size_t)n * stride), o1((size_t)n * stride), o2((size_t)n * stride);
        std::vector<CFloat> wm((size_t)n_rb * n * n);
        for (auto &x : in)
            x = CFloat{(float)nd(rng), (float)nd(rng)};
        for (int b = 0; b < n_rb; b++)
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++)
                    wm[(size_t)((b * n + i) * n + j)] =
                            j <= i ? CFloat{(float)nd(rng), (float)nd(rng)} : CFloat{7, 7};
        whiten_nrx(o1.data(), stride, in.data(), stride, wm.data(), n_rb, n);
        if (n == 4)
            whiten_4rx(o2.data(), stride, in.data(), stride, wm.data(), n_rb);
        for (int b = 0; b < n_rb; b++)
            for (int i = 0; i < n; i++)
                for (int k = 0; k < 12; k++) {
                    cf s = 0;
                    for (int j = 0; j <= i; j++) {
                        const CFloat wv = wm[(size_t)((b * n + i) * n + j)];
                        const cf c = i == j ? cf(wv.re, 0) : cf(wv.re, wv.im);
                        const CFloat x = in[(size_t)(j * stride + 12 * b + k)];
                        s += c * cf(x.re, x.im);
                    }
                    const CFloat r1 = o1[(size_t)(i * stride + 12 * b + k)];
                    EXPECT_LT(std::abs(cf(r1.re, r1.im) - s), 1e-4);
                    if (n == 4) {
                        const CFloat r2 = o2[(size_t)(i * stride + 12 * b + k)];
                        EXPECT_LT(std::abs(cf(r2.re, r2.im) - s), 1e-4);
                    }
                }
    }
}

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

TEST_F(NrPuschRx, FillReHoleAndSecondDifference)
{
    CFloat v[6] = {{9, 9}, {1, 0}, {2, 2}, {3, 0}, {4, 4}, {9, 9}};
    CFloat *x = v + 1; // x[-1] and x[4] exist
    fill_re_hole(x, 4, 1, 1, 1);
    EXPECT_FLOAT_EQ(x[1].re, 2.0f);
    EXPECT_FLOAT_EQ(x[1].im, 0.0f);
    fill_re_hole(x, 4, 0, 1, 1);
    EXPECT_FLOAT_EQ(x[0].re, x[1].re);
    fill_re_hole(x, 4, 3, 0, 1);
    EXPECT_FLOAT_EQ(x[3].re, x[2].re);
    fill_re_hole(x, 4, 3, 0, 0); // neighbour beyond the block
    EXPECT_FLOAT_EQ(x[3].re, 0.5f * (x[2].re + 9.0f));
    CFloat one[1] = {{5, 5}};
    fill_re_hole(one, 1, 0, 1, 1);
    EXPECT_FLOAT_EQ(one[0].re, 5.0f);
    fill_re_hole(x, 4, 7, 0, 0); // outside: nothing
    // Second difference: zero on a line, |d|^2 otherwise.
    CFloat line[5] = {{0, 0}, {1, 2}, {2, 4}, {3, 6}, {4, 8}};
    EXPECT_FLOAT_EQ(second_diff_energy(line + 1, 3), 0.0f);
    line[2] = CFloat{3, 4};
    EXPECT_FLOAT_EQ(second_diff_energy(line + 1, 3), 0.25f + 1.0f + 0.25f);
}

TEST_F(NrPuschRx, OneLayerMmseAndScaledDemap)
{
    std::mt19937 rng(3);
    std::normal_distribution<float> nd;
    const int n = 37, nr = 3;
    std::vector<CFloat> h((size_t)nr * n), y((size_t)nr * n), x((size_t)n);
    for (auto &v : h)
        v = CFloat{nd(rng), nd(rng)};
    for (auto &v : y)
        v = CFloat{nd(rng), nd(rng)};
    mmse_1layer_combine(x.data(), y.data(), n, h.data(), n, n, nr, 0.3f);
    for (int k = 0; k < n; k++) {
        cf num = 0;
        double p = 0;
        for (int r = 0; r < nr; r++) {
            const cf hv(h[(size_t)(r * n + k)].re, h[(size_t)(r * n + k)].im);
            num += std::conj(hv) * cf(y[(size_t)(r * n + k)].re, y[(size_t)(r * n + k)].im);
            p += std::norm(hv);
        }
        const cf want = num / (p + 0.3);
        EXPECT_NEAR(x[(size_t)k].re, want.real(), 1e-4);
        EXPECT_NEAR(x[(size_t)k].im, want.imag(), 1e-4);
    }
    // The vector kernel against its scalar definition, any length and
    // alignment (V = 2 or 4 REs per step).
    for (int len : {0, 1, 2, 3, 4, 5, 7, 8, 9, 13, 31, 257})
        for (int off : {0, 1}) {
            std::vector<CFloat> hh((size_t)nr * (len + 3)), yy((size_t)nr * (len + 3));
            for (auto &v : hh)
                v = CFloat{nd(rng), nd(rng)};
            for (auto &v : yy)
                v = CFloat{nd(rng), nd(rng)};
            std::vector<CFloat> a((size_t)len + 2, CFloat{7, 7}), b((size_t)len + 2, CFloat{7, 7});
            mmse_1layer_combine(a.data() + off, yy.data() + off, len + 3, hh.data() + off, len + 3,
                                len, nr, 0.1f);
            mmse_1layer_combine_ref(b.data() + off, yy.data() + off, len + 3, hh.data() + off,
                                    len + 3, len, nr, 0.1f);
            for (int k = 0; k < len + 2; k++) {
                EXPECT_NEAR(a[(size_t)k].re, b[(size_t)k].re,
                            1e-5f * (1 + std::fabs(b[(size_t)k].re)))
                        << len;
                EXPECT_NEAR(a[(size_t)k].im, b[(size_t)k].im,
                            1e-5f * (1 + std::fabs(b[(size_t)k].im)))
                        << len;
            }
            if (off) {
                EXPECT_EQ(a[0].re, 7.0f);
            }
            EXPECT_EQ(a[(size_t)(len + off)].re, 7.0f);
        }
    // Saturation and signs of the single-scale demapper.
    for (int mod = 0; mod <= 4; mod++) {
        std::vector<uint8_t> b((size_t)8 * n);
        std::vector<CFloat> s((size_t)n);
        static const int QM[5] = {1, 2, 4, 6, 8};
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < QM[mod]; j++)
                b[(size_t)(i * QM[mod] + j)] = (uint8_t)(rng() & 1);
            const cf v = modulate(&b[(size_t)i * QM[mod]], mod, i);
            s[(size_t)i] = CFloat{(float)v.real(), (float)v.imag()};
        }
        std::vector<int8_t> out((size_t)QM[mod] * n);
        soft_demap_scaled(out.data(), s.data(), n, mod, 0, 1000.0f, 15);
        for (int i = 0; i < QM[mod] * n; i++) {
            EXPECT_LE(std::abs(out[(size_t)i]), 15);
            EXPECT_EQ(out[(size_t)i] > 0, b[(size_t)i] != 0) << "mod " << mod << " bit " << i;
        }
    }
}

TEST_F(NrPuschRx, ZeroSubcarriersCountsDataOnly)
{
    const uint8_t map[12] = {1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    std::vector<int8_t> llr(9 * 2, 5);
    llr_zero_subcarriers(3, 3, 12, map, llr.data(), 2); // subcarriers 3,4,5 = data REs 1,2,3
    for (int i = 0; i < 18; i++)
        EXPECT_EQ(llr[(size_t)i], (i >= 2 && i < 8) ? 0 : 5) << i;
    std::vector<int8_t> l2(12, 5);
    llr_zero_subcarriers(-2, 3, 12, nullptr, l2.data(), 1);
    EXPECT_EQ(l2[0], 0);
    EXPECT_EQ(l2[1], 5);
    llr_zero_subcarriers(11, 5, 12, nullptr, l2.data(), 1);
    EXPECT_EQ(l2[11], 0);
}

TEST_F(NrPuschRx, InvalidRequestsAreRefused)
{
    NrPuschRxConfig cfg = base_cfg(2, 20);
    ::NrPuschRx *rx = nr_pusch_rx_new(&cfg);
    Air air(2, 20);
    NrPuschRxSlot s = make_slot(air, 0);
    const NrRbRange beyond[1] = {{15, 10}};
    const NrRbRange ok[1] = {{0, 10}};
    NrPuschDesc d[8];
    d[0] = base_desc(beyond, 1);
    d[1] = base_desc(ok, 1);
    d[1].n_layer = 0;
    d[2] = base_desc(ok, 1);
    d[2].cw[0].mod = 7;
    d[3] = base_desc(ok, 1);
    d[3].n_layer = 2;
    d[3].dmrs_ports[1] = 0; // the same port twice
    d[4] = base_desc(ok, 1);
    d[4].transform_precoding = 1;
    d[4].n_prb = 7; // no DFT of 84 points; also the count no longer matches
    d[5] = base_desc(ok, 1);
    d[5].dmrs_ports[0] = 4; // time cover without a double-symbol DMRS
    d[6] = base_desc(ok, 1);
    d[6].start_symb = 4; // mapping type A starting after its DMRS
    d[6].n_symb = 10;
    d[7] = base_desc(ok, 1);
    d[7].mapping_type_b = 1;
    d[7].dmrs_max_len = 2;
    d[7].start_symb = 13; // no room for a double-symbol DMRS
    d[7].n_symb = 1;
    for (int i = 0; i < 8; i++) {
        d[i].snr_db = 5.0f;
        EXPECT_EQ(nr_pusch_rx_prepare(rx, &s, &d[i], 1), -1) << i;
        EXPECT_EQ(nr_pusch_rx_get_n_jobs(rx), 0);
        EXPECT_EQ(d[i].snr_db, -200.0f);
    }
    EXPECT_EQ(nr_pusch_rx_prepare(rx, &s, &d[1], 0), 0);
    // A refused PUSCH next to a good one: the good one is prepared and runs.
    NrPuschDesc two[2] = {base_desc(ok, 1), d[6]};
    EXPECT_EQ(nr_pusch_rx_prepare(rx, &s, two, 2), -1);
    EXPECT_EQ(nr_pusch_rx_get_n_jobs(rx), 1);
    const int32_t(*dl)[2];
    EXPECT_EQ(nr_pusch_rx_get_decode_list(rx, &dl), 1);
    nr_pusch_rx_run(rx);
    int len;
    EXPECT_NE(nr_pusch_rx_get_llr(rx, 0, 0, &len), nullptr);
    EXPECT_EQ(nr_pusch_rx_get_llr(rx, 1, 0, &len), nullptr);
    EXPECT_EQ(two[1].snr_db, -200.0f);
    nr_pusch_rx_free(rx);
    cfg.n_ant = 0;
    EXPECT_EQ(nr_pusch_rx_new(&cfg), nullptr);
}

// ---------------------------------------------------------------------------
// Through the receive stream and the uplink receiver
// ---------------------------------------------------------------------------

TEST_F(NrPuschRx, ThroughTheReceiveStream)
{
    std::vector<PortRow> ports;
    std::string why;
    if (!load_ports(0, ports, why))
        NORVEX_SKIP(why);
    // 2 x 1.92 MHz, 30 kHz: FFT of 128, cyclic prefixes of 9 (+2 at each
    // half-subframe start, which for mu = 1 is every slot's first symbol).
    const int a = 2, mu = 1, n_ant = 2, n_rb = 6, n_fft = 128, slot_len = 1920;
    const int n_sc = 12 * n_rb, target = 3;
    std::mt19937 rng(61);
    Ue ue;
    ue.c = ue_of({{0, 6}}, 1, {0}, 0, 2, 1);
    TbSource src;
    ue.c.fill = [&src](const Ue &u, int q, int g, std::vector<uint8_t> &b, std::vector<uint8_t> &) {
        src.fill(u, q, g, b);
    };
    build_ue(ue, ports, n_rb, target, rng);
    ue.c.fill = nullptr;
    Channel ch = orth_channel(n_ant, 1, 0, rng);
    // One slot of samples, the same in every slot; only the target slot
    // gets the PUSCH handed in (its DMRS depends on the slot number).
    std::vector<std::vector<CFloat>> slot_x((size_t)n_ant, std::vector<CFloat>((size_t)slot_len));
    std::normal_distribution<double> nd(0.0, std::sqrt(0.5e-4));
    for (int ant = 0; ant < n_ant; ant++) {
        int pos = 0;
        for (int l = 0; l < 14; l++) {
            const int cp = 9 + (l == 0 ? 2 : 0);
            std::vector<cf> t((size_t)n_fft);
            for (int n = 0; n < n_fft; n++) {
                cf v = 0;
                for (int k = 0; k < n_sc; k++) {
                    const cf x = ch.g[(size_t)ant][0] * ue.tx[0][(size_t)l][(size_t)k];
                    if (x != cf(0))
                        v += x * std::polar(1.0, 2 * M_PI * (k - n_sc / 2) * n / (double)n_fft);
                }
                t[(size_t)n] = v / (double)n_fft;
            }
            for (int n = 0; n < cp + n_fft; n++) {
                const cf v = t[(size_t)((n - cp + n_fft) % n_fft)] +
                             cf(nd(rng), nd(rng)) / (double)n_fft;
                slot_x[(size_t)ant][(size_t)(pos + n)] = CFloat{(float)v.real(), (float)v.imag()};
            }
            pos += cp + n_fft;
        }
        ASSERT_EQ(pos, slot_len);
    }
    const int n_slots = 26;
    // The slots go through the loopback radio (trx_loopback.so): what is
    // written to its transmit side is read back from its receive side.
    std::vector<std::vector<CFloat>> x((size_t)n_ant);
    {
        dl_ref::Radio radio;
        ASSERT_TRUE(radio.open(n_ant, a * 1920000)) << "trx_loopback.so beside " << NORVEX_BIN_DIR;
        for (int i = 0; i < n_slots; i++) {
            const CFloat *p[2] = {slot_x[0].data(), slot_x[(size_t)n_ant - 1].data()};
            dl_ref::Radio::write(&radio, p, slot_len, (int64_t)i * slot_len, 0);
            auto back = radio.read(slot_len);
            ASSERT_EQ((int)back[0].size(), slot_len) << i;
            for (int ant = 0; ant < n_ant; ant++)
                x[(size_t)ant].insert(x[(size_t)ant].end(), back[(size_t)ant].begin(),
                                      back[(size_t)ant].end());
        }
        // Nothing lost or changed on the way.
        for (int ant = 0; ant < n_ant; ant++)
            for (int k = 0; k < slot_len; k += 97) {
                ASSERT_NEAR(x[(size_t)ant][(size_t)(slot_len + k)].re,
                            slot_x[(size_t)ant][(size_t)k].re, 1e-4);
                ASSERT_NEAR(x[(size_t)ant][(size_t)(slot_len + k)].im,
                            slot_x[(size_t)ant][(size_t)k].im, 1e-4);
            }
    }

    // Without a pool every job runs in the stream's thread; with four
    // workers the preparation runs while the symbols arrive and the stages
    // follow their thresholds.
    for (DsuThreadPool *pool : {(DsuThreadPool *)nullptr, pool4()}) {
        SCOPED_TRACE(pool ? "pool" : "no pool");
        nrdec_test::Rx r(a, mu, n_ant, n_rb);
        r.cfg.pool = pool;
        ASSERT_TRUE(r.create());
        NrPuschDesc d = ue_desc(ue);
        d.capture = 1;
        int total_re = 0;
        for (auto &v : ue.layer_syms)
            total_re = (int)v.size();
        std::vector<int16_t> cap((size_t)2 * total_re, 0);
        d.capture_iq = cap.data();
        std::vector<uint8_t> out(src.tb[0].size(), 0);
        NrHarqBuf *h = nr_harq_buf_new(0, 0);
        d.cw[0].tb_len = (int32_t)src.payload(0).size();
        d.cw[0].data = out.data();
        d.cw[0].ldpc_bg2 = (uint8_t)src.bg2[0];
        d.cw[0].harq_buf = h;
        d.cw[0].harq_clear = 1;
        bool handed = false;
        r.on_slot = [&](const NrDemodEvent &e) {
            if (!handed && e.slot.slot == target) {
                nr_demod_psch_start(r.d, &d, 1);
                handed = true;
            }
        };
        r.push(n_slots * slot_len, &x);
        ASSERT_TRUE(handed);
        bool back = false;
        for (const auto &e : r.of_kind(NR_DEMOD_EV_PUSCH))
            back |= e.e.list.list == &d;
        ASSERT_TRUE(back);
        EXPECT_EQ(d.not_received, 0);
        EXPECT_EQ(d.dmrs_n_symb_out, 2);
        EXPECT_GT(d.snr_db, 20.0f);
        EXPECT_EQ(d.ta_valid, 1);
        EXPECT_NEAR(d.ta, 0.0f, 1.0f);
        EXPECT_EQ(d.capture_re_count[2], 0); // the DMRS symbol: both CDM groups without data
        EXPECT_EQ(d.capture_re_count[0], 72);
        int bad = 0;
        for (int i = 0; i < total_re; i++) {
            const cf want = ue.layer_syms[0][(size_t)i];
            bad += ((cap[(size_t)2 * i] > 0) != (want.real() > 0)) ||
                   ((cap[(size_t)2 * i + 1] > 0) != (want.imag() > 0));
        }
        EXPECT_EQ(bad, 0) << "of " << total_re;
        // Equalised QPSK points at 2048 / sqrt(2).
        EXPECT_NEAR(std::abs(cap[100]), 1448, 150);
        // The transport block came back with the kind-7 event.
        EXPECT_EQ(d.cw[0].dec_status, 1);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 3), src.payload(0));
        EXPECT_GE(d.dec_result[0].count, 1);
        nr_harq_buf_unref(h);
    }
}

} // namespace
