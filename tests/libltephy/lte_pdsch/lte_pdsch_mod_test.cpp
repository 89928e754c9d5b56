// PDSCH/PMCH mapping of the downlink modulator against a test-only receiver
// written from TS 36.211 6.3/6.4/6.10 and 7.1: the channel is the identity
// (noise-free), the receiver finds the PDSCH REs from the standard's CRS and
// UE-RS positions, undoes precoding and layer mapping with the standard's
// matrices, demaps, descrambles with its own Gold sequence and compares the
// coded bits with the transport-block encoder's output; with white Gaussian
// noise added, the turbo decoder recovers each transport block.
#include "../lte_dl/lte_dl_ref.h"

#include "libcutils/cutils.h"
#include "libltephy/lte_harq.h"
#include "libltephy/lte_mod.h"
#include "libltephy/lte_tb.h"

#include <gtest/gtest.h>
#include <random>

namespace
{
using dl_ref::Cx;

struct Cell {
    std::unique_ptr<DsuThreadPool, dl_ref::PoolDel> pool;
    dl_ref::OutPtr out;
    dl_ref::ModPtr mod;
    LteDlModConfig cfg;
    explicit Cell(int threads = 1) : pool(dl_ref::make_pool(threads))
    {
        lte_dl_mod_config_init(&cfg);
    }
    bool open(int n_ant)
    {
        LteOutputConfig oc =
                dl_ref::out_config(dl_ref::rate_mult_for(cfg.n_rb_dl), n_ant, pool.get());
        out.reset(lte_output_create_async(&oc));
        if (!out)
            return false;
        mod.reset(lte_dl_mod_init(out.get(), &cfg));
        return mod != nullptr;
    }
    Cx at(int a, int l, int k) const
    {
        return dl_ref::grid_at(mod.get(), a, l, k);
    }
};

// TS 36.211 7.1 hard decisions of one symbol (unit average power).
void
demap(Cx x, int qm, std::vector<uint8_t> &bits)
{
    double i = x.real(), q = x.imag();
    if (qm == 2) {
        bits.push_back(i < 0);
        bits.push_back(q < 0);
    } else if (qm == 4) {
        double s = std::sqrt(10.0);
        bits.push_back(i < 0);
        bits.push_back(q < 0);
        bits.push_back(std::abs(i) * s > 2);
        bits.push_back(std::abs(q) * s > 2);
    } else if (qm == 8) {
        // 256QAM: per axis (1 - 2b0)(8 - (1 - 2b2)(4 - (1 - 2b4)(2 - (1 - 2b6)))) / sqrt(170).
        double s = std::sqrt(170.0);
        double ai = std::abs(i) * s, aq = std::abs(q) * s;
        bits.push_back(i < 0);
        bits.push_back(q < 0);
        bits.push_back(ai > 8);
        bits.push_back(aq > 8);
        bits.push_back(std::abs(ai - 8) > 4);
        bits.push_back(std::abs(aq - 8) > 4);
        bits.push_back(std::abs(std::abs(ai - 8) - 4) > 2);
        bits.push_back(std::abs(std::abs(aq - 8) - 4) > 2);
    } else {
        double s = std::sqrt(42.0);
        bits.push_back(i < 0);
        bits.push_back(q < 0);
        bits.push_back(std::abs(i) * s > 4);
        bits.push_back(std::abs(q) * s > 4);
        bits.push_back(std::abs(std::abs(i) * s - 4) > 2);
        bits.push_back(std::abs(std::abs(q) * s - 4) > 2);
    }
}

// x minimising |y - P x| (P: rows x cols, cols <= rows), by the normal
// equations and Gaussian elimination.
std::vector<Cx>
solve_ls(const std::vector<std::vector<Cx>> &P, const std::vector<Cx> &y)
{
    size_t r = P.size(), n = P[0].size();
    std::vector<std::vector<Cx>> a(n, std::vector<Cx>(n + 1));
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < n; j++)
            for (size_t k = 0; k < r; k++)
                a[i][j] += std::conj(P[k][i]) * P[k][j];
        for (size_t k = 0; k < r; k++)
            a[i][n] += std::conj(P[k][i]) * y[k];
    }
    for (size_t i = 0; i < n; i++) {
        size_t piv = i;
        for (size_t k = i + 1; k < n; k++)
            if (std::abs(a[k][i]) > std::abs(a[piv][i]))
                piv = k;
        std::swap(a[i], a[piv]);
        for (size_t k = 0; k < n; k++) {
            if (k == i)
                continue;
            Cx f = a[k][i] / a[i][i];
            for (size_t j = i; j <= n; j++)
                a[k][j] -= f * a[i][j];
        }
    }
    std::vector<Cx> x(n);
    for (size_t i = 0; i < n; i++)
        x[i] = a[i][n] / a[i][i];
    return x;
}

// TS 36.211 Table 6.3.4.2.3-2 through the library's 4-port codebook (itself
// checked against the published table): (2 / sqrt(v)) W_n^{s}.
std::vector<std::vector<Cx>>
codebook4(int v, int idx)
{
    CFloat w[16];
    lte_dl_gen_precode_4(w, v, v, idx);
    std::vector<std::vector<Cx>> m(4, std::vector<Cx>(v));
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < v; c++)
            m[r][c] = Cx(w[r * v + c].re, w[r * v + c].im);
    return m;
}

// Large-delay CDD of 4 ports (TS 36.211 6.3.4.2.2): W(i) D(i) U with
// W(i) = C_k, k = floor(i / v) mod 4 + 1 (codebook entries 12..15),
// D(i) = diag(e^(-j 2 pi i m / v)), U = e^(-j 2 pi m n / v) / sqrt(v).
std::vector<std::vector<Cx>>
cdd4(int v, int i)
{
    auto w = codebook4(v, 12 + (i / v) % 4);
    std::vector<std::vector<Cx>> du(v, std::vector<Cx>(v)), p(4, std::vector<Cx>(v));
    for (int m = 0; m < v; m++)
        for (int n = 0; n < v; n++)
            du[m][n] = std::polar(1.0, -2 * M_PI * i * m / v) *
                       std::polar(1.0 / std::sqrt((double)v), -2 * M_PI * m * n / v);
    for (int r = 0; r < 4; r++)
        for (int n = 0; n < v; n++)
            for (int m = 0; m < v; m++)
                p[r][n] += w[r][m] * du[m][n];
    return p;
}

struct PdschCase {
    const char *name;
    int ports, n_ant, tx_mode, n_layer, n_cw;
    int mod[2];
    int pmi;
    int sf;
};

class LtePdschMod : public ::testing::TestWithParam<PdschCase>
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

// Largest TBS (whole bytes, from a few known sizes) that a codeword's G
// carries at a moderate rate.
int
pick_tbs(int g)
{
    static const int sizes[] = {2984, 2216, 1544, 1032, 680, 424, 256, 120, 56, 16};
    for (int s : sizes)
        if (3 * (s + 24) <= g)
            return s / 8;
    return 2;
}

TEST_P(LtePdschMod, ReceiverRecoversTransportBlocks)
{
    const PdschCase &c = GetParam();
    Cell cell;
    cell.cfg.n_rb_dl = 25;
    cell.cfg.n_antenna_pbch = c.ports;
    cell.cfg.n_id_cell = 17;
    ASSERT_TRUE(cell.open(c.n_ant));
    LteDlMod *m = cell.mod.get();
    const int cfi = 2, n_id = 17;
    const double amp = lte_dl_mod_get_amplitude(m);
    const double rho = c.ports == 1 ? 1.0 : std::sqrt(1.25); // TS 36.213 Table 5.2-1, P_B 0

    // Two PRB ranges.
    RbRange ranges[2] = {{2, 5}, {10, 3}};
    std::vector<int> prbs;
    for (auto &r : ranges)
        for (int q = 0; q < r.len; q++)
            prbs.push_back(r.start + q);

    // Which REs carry the PDSCH (TS 36.211 6.3.5): not CRS of the cell's ports,
    // not UE-RS of the entry's ports, symbols from the control region on.
    auto is_crs = [&](int l, int k) {
        int ls = l % 7, v = n_id % 6;
        if (ls == 0 || ls == 4) {
            int shift0 = ls == 0 ? v : (v + 3) % 6;
            if (k % 6 == shift0)
                return true;
            // Two or four ports: port 1 on the other shift.
            if (c.ports >= 2 && k % 6 == (shift0 + 3) % 6)
                return true;
            return false;
        }
        if (ls == 1 && c.ports == 4)
            return k % 3 == v % 3;
        return false;
    };
    auto is_uers = [&](int l, int k) {
        if (c.tx_mode != 7)
            return false;
        if (!(l == 5 || l == 6 || l == 12 || l == 13))
            return false;
        int kk = k % 12;
        bool g1 = kk == 1 || kk == 6 || kk == 11;
        bool g2 = kk == 0 || kk == 5 || kk == 10;
        return g1 || (c.n_layer > 2 && g2);
    };

    // Count the REs and build G per codeword.
    int n_re = 0;
    for (int l = cfi; l < 14; l++)
        for (int p : prbs)
            for (int k = 12 * p; k < 12 * p + 12; k++)
                if (!is_crs(l, k) && !is_uers(l, k))
                    n_re++;
    int layers[2] = {c.n_cw == 1 ? c.n_layer : c.n_layer / 2, c.n_layer - c.n_layer / 2};
    LteDlSubframeDesc d{};
    d.frame = 3;
    d.subframe = (uint8_t)c.sf;
    d.n_symb_cch = cfi;
    LtePdschEntry e{};
    e.rb_alloc[0].ranges = ranges;
    e.rb_alloc[0].n_ranges = 2;
    e.rb_alloc[0].n_prb = (uint16_t)prbs.size();
    e.n_codeword = c.n_cw;
    e.rnti = 0x4601;
    e.tx_mode = c.tx_mode;
    e.n_layer = c.n_layer;
    e.pmi[0] = (uint8_t)c.pmi;
    e.n_pmi = 1;
    e.gain = 0.8f;
    std::vector<CFloat> wts(c.n_ant * c.n_layer);
    for (int a = 0; a < c.n_ant; a++)
        for (int l = 0; l < c.n_layer; l++)
            wts[a * c.n_layer + l] = CFloat{a == l ? 1.0f : 0.0f, 0.0f};
    e.weights = wts.data();
    e.weights_stride = c.n_layer;
    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> coded(2);
    void *tb[2] = {nullptr, nullptr};
    const int n_cw = c.n_cw;
    for (int q = 0; q < n_cw; q++) {
        int qm = 2 * c.mod[q];
        int g = n_re * (c.n_cw == 1 ? c.n_layer : layers[q]) * qm;
        if (c.tx_mode == 1)
            g = n_re * qm;
        int tbs = pick_tbs(g);
        tb[q] = tvk_ref_alloc((size_t)tbs + 8);
        uint8_t *data = static_cast<uint8_t *>(tvk_ref_data(tb[q]));
        for (int i = 0; i < tbs; i++)
            data[i] = (uint8_t)rng();
        e.cw[q].tb_len = tbs;
        e.cw[q].tb_buf = tb[q];
        e.cw[q].mod = c.mod[q];
        // Expected coded bits.
        std::vector<uint8_t> src(tbs + 3);
        memcpy(src.data(), data, tbs);
        coded[q].resize(g);
        LteTbEncodeParams p{};
        p.src_bits = 8 * tbs;
        p.dst_bits = g;
        p.nl_qm = (c.tx_mode == 1 ? 2 : (c.n_cw == 1 ? c.n_layer : layers[q])) * qm;
        lte_transport_block_encode(coded[q].data(), src.data(), &p);
    }
    d.n_pdsch = 1;
    d.pdsch = &e;
    lte_dl_mod_subframe(m, &d);

    // Receive twice: noise-free (every coded bit exact), then with complex
    // white Gaussian noise of standard deviation 0.05 per component relative
    // to the data amplitude (the transport block decodes).
    std::mt19937 nrng(99);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double g0 = 0.8 * amp;
    for (int pass = 0; pass < 2; pass++) {
        const double sigma = pass ? 0.05 : 0.0;
        // Receive: the RE vectors in mapping order (frequency first, then time).
        std::vector<std::vector<Cx>> x(c.n_layer); // layer symbols
        int vec = 0;
        double scale = g0;
        if (c.tx_mode == 2 && c.n_layer == 2 && c.ports == 2)
            scale = g0 / std::sqrt(2.0);
        for (int l = cfi; l < 14; l++) {
            bool crs_sym = (l % 7 == 0 || l % 7 == 4 || (c.ports == 4 && l % 7 == 1));
            double a = (c.tx_mode <= 4 && crs_sym) ? scale * rho : scale;
            std::vector<std::vector<Cx>> y;
            for (int p : prbs)
                for (int k = 12 * p; k < 12 * p + 12; k++) {
                    if (is_crs(l, k) || is_uers(l, k))
                        continue;
                    std::vector<Cx> v(c.n_ant);
                    for (int t = 0; t < c.n_ant; t++)
                        v[t] = (cell.at(t, l, k) + sigma * g0 * Cx(noise(nrng), noise(nrng))) / a;
                    y.push_back(v);
                }
            if (c.tx_mode == 1) {
                // SFBC pairs (TS 36.211 6.3.4.3), sqrt(2) times: y0(2i) = x0,
                // y0(2i+1) = x1, y1(2i) = -x1*, y1(2i+1) = x0*.
                // Four ports (FSTD): pairs alternate between antennas 0/2 and
                // 1/3 over the channel's pairs, sqrt(2) times the standard.
                ASSERT_EQ(y.size() % 2, 0u);
                for (size_t i = 0; i < y.size(); i += 2) {
                    int q = (int)(x[0].size() / 2);
                    int a0 = c.ports == 4 ? (q & 1) : 0, a1 = c.ports == 4 ? a0 + 2 : 1;
                    double f = c.ports == 4 ? std::sqrt(2.0) : 1.0;
                    Cx x0 = y[i][a0] / f, x1 = y[i + 1][a0] / f;
                    if (sigma == 0) {
                        EXPECT_LT(std::abs(y[i][a1] / f + std::conj(x1)), 1e-4);
                        EXPECT_LT(std::abs(y[i + 1][a1] / f - std::conj(x0)), 1e-4);
                    }
                    x[0].push_back(x0);
                    x[0].push_back(x1);
                }
                continue;
            }
            for (auto &v : y) {
                std::vector<Cx> s(c.n_layer);
                if (c.tx_mode == 0) {
                    s[0] = v[0];
                } else if (c.tx_mode == 3 && c.ports == 2) {
                    // 2 ports, 2 layers, TS 36.211 Table 6.3.4.2.3-1 times sqrt(2):
                    // index 0: [[1, 1], [1, -1]] / sqrt(2); index 1: [[1, 1], [j, -j]] / sqrt(2).
                    Cx r = c.pmi == 0 ? Cx(1, 0) : Cx(0, 1);
                    Cx y0 = v[0] * std::sqrt(2.0), y1 = v[1] * std::sqrt(2.0) / r;
                    s[0] = (y0 + y1) / 2.0;
                    s[1] = (y0 - y1) / 2.0;
                } else if (c.tx_mode == 3 && c.ports == 4) {
                    s = solve_ls(codebook4(c.n_layer, c.pmi), v);
                } else if (c.tx_mode == 2 && c.ports == 4) {
                    s = solve_ls(cdd4(c.n_layer, vec), v);
                } else if (c.tx_mode == 2) {
                    // y0 = x0 + x1, y1 = (-1)^i (x0 - x1), i the symbol vector index.
                    Cx y1 = (vec & 1) ? -v[1] : v[1];
                    s[0] = (v[0] + y1) / 2.0;
                    s[1] = (v[0] - y1) / 2.0;
                } else {
                    // Identity weights.
                    for (int q = 0; q < c.n_layer; q++)
                        s[q] = v[q];
                }
                for (int q = 0; q < c.n_layer; q++)
                    x[q].push_back(s[q]);
                vec++;
            }
        }
        // Layer demapping (TS 36.211 6.3.3.2), demapping, descrambling.
        int row = 0;
        int nsf = c.sf;
        for (int q = 0; q < n_cw; q++) {
            int nl = c.tx_mode == 1 ? 1 : layers[q];
            std::vector<Cx> d_sym;
            for (size_t i = 0; i < x[row].size(); i++)
                for (int t = 0; t < nl; t++)
                    d_sym.push_back(x[row + t][i]);
            row += nl;
            std::vector<uint8_t> bits;
            for (Cx s : d_sym)
                demap(s, 2 * c.mod[q], bits);
            ASSERT_EQ(bits.size(), coded[q].size()) << c.name << " cw " << q;
            uint32_t c_init = 0x4601u * 16384u + q * 8192u + nsf * 512u + n_id;
            auto cs = dl_ref::gold(c_init, (int)bits.size());
            int errors = 0;
            for (size_t i = 0; i < bits.size(); i++)
                errors += (bits[i] ^ cs[i]) != coded[q][i];
            if (pass == 0) {
                EXPECT_EQ(errors, 0) << c.name << " cw " << q;
                continue;
            }
            // Hard decisions as LLRs (positive: bit 1), descrambled, then
            // turbo decoding with the transport-block CRC.
            std::vector<int8_t> llr(bits.size());
            for (size_t i = 0; i < bits.size(); i++)
                llr[i] = (int8_t)((bits[i] ^ cs[i]) ? 16 : -16);
            LteHarqProcess *h = lte_harq_process_new(nullptr);
            ASSERT_NE(h, nullptr);
            LteHarqParams hp{};
            hp.a = 8 * e.cw[q].tb_len;
            hp.g = (int)llr.size();
            hp.nl_qm = (c.tx_mode == 1 ? 2 : nl) * 2 * c.mod[q];
            hp.new_data = 1;
            hp.max_half_its = 16;
            std::vector<uint8_t> out(e.cw[q].tb_len + 3);
            EXPECT_EQ(lte_harq_process_decode(h, out.data(), llr.data(), &hp), 0)
                    << c.name << " cw " << q << " (" << errors << " bit errors)";
            EXPECT_EQ(memcmp(out.data(), tvk_ref_data(tb[q]), e.cw[q].tb_len), 0) << c.name;
            lte_harq_process_unref(h);
        }
    }
    for (int q = 0; q < n_cw; q++)
        tvk_ref_release(tb[q]);
}

INSTANTIATE_TEST_SUITE_P(
        Schemes, LtePdschMod,
        ::testing::Values(PdschCase{"port0_qpsk", 1, 1, 0, 1, 1, {1, 0}, 0, 1},
                          PdschCase{"port0_64qam", 1, 1, 0, 1, 1, {3, 0}, 0, 6},
                          PdschCase{"txd2_16qam", 2, 2, 1, 1, 1, {2, 0}, 0, 1},
                          PdschCase{"cl_sm_2x2_two_cw", 2, 2, 3, 2, 2, {3, 2}, 1, 1},
                          PdschCase{"cl_sm_2x2_one_cw", 2, 2, 3, 2, 1, {1, 0}, 0, 2},
                          PdschCase{"ld_cdd_2x2", 2, 2, 2, 2, 2, {2, 1}, 0, 3},
                          PdschCase{"uers_2_layers", 1, 2, 7, 2, 2, {1, 2}, 0, 4},
                          PdschCase{"txd4_64qam", 4, 4, 1, 1, 1, {3, 0}, 0, 1},
                          PdschCase{"cl_sm_4x2", 4, 4, 3, 2, 2, {2, 3}, 5, 2},
                          PdschCase{"cl_sm_4x4", 4, 4, 3, 4, 2, {2, 2}, 9, 3},
                          PdschCase{"cl_sm_4x3", 4, 4, 3, 3, 1, {3, 0}, 13, 4},
                          PdschCase{"ld_cdd_4x2", 4, 4, 2, 2, 2, {2, 2}, 0, 1},
                          PdschCase{"ld_cdd_4x3", 4, 4, 2, 3, 2, {3, 2}, 0, 2},
                          PdschCase{"ld_cdd_4x4", 4, 4, 2, 4, 2, {2, 3}, 0, 3},
                          PdschCase{"cl_sm_2x2_256qam", 2, 2, 3, 2, 2, {4, 4}, 1, 2}),
        [](const ::testing::TestParamInfo<PdschCase> &i) { return std::string(i.param.name); });
} // namespace

namespace
{
class LtePdschModMore : public ::testing::Test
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

// One codeword entry with a random transport block of @p tbs bytes (a size
// of TS 36.213 Table 7.1.7.2.1-1).
struct Entry {
    LtePdschEntry e{};
    RbRange r[2];
    void *tb = nullptr;
    std::vector<CFloat> w;
    Entry(int first, int len, int tx_mode, int mod, int tbs, uint16_t rnti, uint32_t seed)
    {
        r[0] = {(uint16_t)first, (uint16_t)len};
        e.rb_alloc[0] = RbAlloc{r, 1, (uint16_t)len};
        e.n_codeword = 1;
        e.n_layer = 1;
        e.tx_mode = tx_mode;
        e.rnti = rnti;
        e.n_pmi = 1;
        e.gain = 1.0f;
        tb = tvk_ref_alloc((size_t)tbs);
        auto *d = static_cast<uint8_t *>(tvk_ref_data(tb));
        std::mt19937 rng(seed);
        for (int i = 0; i < tbs; i++)
            d[i] = (uint8_t)rng();
        e.cw[0].tb_len = tbs;
        e.cw[0].tb_buf = tb;
        e.cw[0].mod = mod;
    }
    ~Entry()
    {
        tvk_ref_release(tb);
    }
    std::vector<uint8_t> coded(int g) const
    {
        std::vector<uint8_t> src(e.cw[0].tb_len + 3), out(g);
        memcpy(src.data(), tvk_ref_data(tb), e.cw[0].tb_len);
        LteTbEncodeParams p{};
        p.src_bits = 8 * e.cw[0].tb_len;
        p.dst_bits = g;
        p.nl_qm = lte_mod_bits(e.cw[0].mod);
        lte_transport_block_encode(out.data(), src.data(), &p);
        return out;
    }
};

std::vector<Cx>
grid_copy(const Cell &c, int n_ant)
{
    std::vector<Cx> g;
    int n_sc = lte_dl_mod_get_n_sc(c.mod.get());
    for (int a = 0; a < n_ant; a++)
        for (int l = 0; l < 14; l++)
            for (int k = 0; k < n_sc; k++)
                g.push_back(c.at(a, l, k));
    return g;
}
} // namespace

// Multi-user entries (scheme 4) add into the grid: two on the same PRBs give
// the sum of each alone; a pool of 4 workers gives the same grid as the
// caller's thread.
TEST_F(LtePdschModMore, MultiUserEntriesAddAndPoolsAgree)
{
    auto run = [&](int threads, int which) {
        Cell c(threads);
        c.cfg.n_rb_dl = 25;
        c.cfg.n_antenna_pbch = 2;
        EXPECT_TRUE(c.open(2));
        Entry a(3, 8, 4, LTE_MOD_16QAM, 193, 0x101, 1), b(3, 8, 4, LTE_MOD_QPSK, 85, 0x202, 2);
        a.e.pmi[0] = 2;
        b.e.pmi[0] = 3;
        LtePdschEntry list[2] = {a.e, b.e};
        LteDlSubframeDesc d{};
        d.frame = 9;
        d.subframe = 3;
        d.n_symb_cch = 1;
        d.pdsch = which == 1 ? &list[1] : list;
        d.n_pdsch = which == 2 ? 2 : 1;
        lte_dl_mod_subframe(c.mod.get(), &d);
        return grid_copy(c, 2);
    };
    auto ga = run(0, 0), gb = run(0, 1), gab = run(0, 2), gab4 = run(4, 2);
    ASSERT_EQ(ga.size(), gab.size());
    int data = 0;
    for (size_t i = 0; i < ga.size(); i++) {
        bool both_crs = ga[i] == gb[i]; // CRS and empty REs are equal in both runs
        Cx want = both_crs ? ga[i] : ga[i] + gb[i];
        ASSERT_LT(std::abs(gab[i] - want), 1e-5) << i;
        ASSERT_EQ(gab[i], gab4[i]) << i;
        data += !both_crs;
    }
    EXPECT_GT(data, 8 * 12 * 10);
}

// Antenna port 5 (TS 36.211 6.10.3.2): RS at symbols 3, 6, 9, 12, sub-carriers
// v + 4m' (3, 9) and (v + 2) mod 4 + 4m' (6, 12), v = N_ID mod 3, r from
// c_init = (n_sf + 1)(2 N_ID + 1) 2^16 + RNTI, index 3 l' N_PRB + 3 n + m';
// RS and data weighted per antenna; data around CRS and RS.
TEST_F(LtePdschModMore, Port5ReferenceSignalAndData)
{
    Cell c;
    c.cfg.n_rb_dl = 15;
    c.cfg.n_id_cell = 101;
    ASSERT_TRUE(c.open(2));
    Entry en(4, 3, 5, LTE_MOD_QPSK, 32, 0x3344, 3);
    std::vector<CFloat> w = {{0.6f, 0.0f}, {0.0f, 0.8f}};
    en.e.weights = w.data();
    en.e.weights_stride = 1;
    LteDlSubframeDesc d{};
    d.frame = 1;
    d.subframe = 2;
    d.n_symb_cch = 2;
    d.n_pdsch = 1;
    d.pdsch = &en.e;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const double g = lte_dl_mod_get_amplitude(c.mod.get());
    const int n_id = 101, v = n_id % 3, vc = n_id % 6;
    auto cs = dl_ref::gold((2 + 1) * (2 * n_id + 1) * 65536u + 0x3344, 24 * 4 * 3);
    const int sym[4] = {3, 6, 9, 12};
    auto is_rs = [&](int l, int k) {
        for (int lp = 0; lp < 4; lp++)
            if (sym[lp] == l)
                return (k % 12) % 4 == ((lp == 0 || lp == 2) ? v : (v + 2) % 4);
        return false;
    };
    for (int lp = 0; lp < 4; lp++)
        for (int n = 0; n < 3; n++)
            for (int m = 0; m < 3; m++) {
                int k = 12 * (4 + n) + ((lp == 0 || lp == 2) ? v : (v + 2) % 4) + 4 * m;
                int i = 3 * lp * 3 + 3 * n + m;
                Cx r((1 - 2 * cs[2 * i]) / std::sqrt(2.0),
                     (1 - 2 * cs[2 * i + 1]) / std::sqrt(2.0));
                EXPECT_LT(std::abs(c.at(0, sym[lp], k) - r * g * 0.6), 1e-5);
                EXPECT_LT(std::abs(c.at(1, sym[lp], k) - r * g * Cx(0, 0.8)), 1e-5);
            }
    std::vector<uint8_t> bits;
    for (int l = 2; l < 14; l++)
        for (int k = 48; k < 84; k++) {
            int ls = l % 7;
            bool crs = (ls == 0 && k % 6 == vc) || (ls == 4 && k % 6 == (vc + 3) % 6);
            if (crs || is_rs(l, k))
                continue;
            Cx y = c.at(0, l, k) / (g * 0.6);
            EXPECT_LT(std::abs(c.at(1, l, k) / (g * 0.8) - Cx(0, 1) * y), 1e-5);
            demap(y, 2, bits);
        }
    auto want = en.coded((int)bits.size());
    auto sc = dl_ref::gold(0x3344u * 16384u + 2 * 512u + n_id, (int)bits.size());
    int errors = 0;
    for (size_t i = 0; i < bits.size(); i++)
        errors += (bits[i] ^ sc[i]) != want[i];
    EXPECT_EQ(errors, 0);
}

// PMCH in a normal-CP cell (TS 36.211 6.5, 6.10.2): MBSFN RS on antenna 0 at
// symbols 2 (k = 2m), 6 (2m + 1) and 10 (2m), data up to symbol 11,
// scrambled with c_init = n_sf 2^9 + N_ID^MBSFN; the subframe has 12 symbols.
TEST_F(LtePdschModMore, PmchWithMbsfnReferenceSignals)
{
    Cell c;
    c.cfg.n_rb_dl = 6;
    c.cfg.n_id_cell = 7;
    ASSERT_TRUE(c.open(1));
    const uint16_t n_mbsfn = 55;
    Entry en(0, 6, PDSCH_TX_PMCH, LTE_MOD_16QAM, 97, n_mbsfn, 4);
    LteDlSubframeDesc d{};
    d.frame = 3;
    d.subframe = 6;
    d.n_symb_cch = 2;
    d.is_mbsfn = 1;
    d.n_pdsch = 1;
    d.pdsch = &en.e;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const double g = lte_dl_mod_get_amplitude(c.mod.get());
    const int sym[3] = {2, 6, 10};
    for (int j = 0; j < 3; j++) {
        int l = sym[j], ns = 2 * 6 + l / 6, ls = l % 6;
        auto cs = dl_ref::gold(512u * (7 * (ns + 1) + ls + 1) * (2 * n_mbsfn + 1) + n_mbsfn, 1320);
        for (int m = 0; m < 36; m++) {
            int k = ls == 0 ? 2 * m + 1 : 2 * m;
            int mp = m + 3 * (110 - 6);
            Cx r((1 - 2 * cs[2 * mp]) / std::sqrt(2.0), (1 - 2 * cs[2 * mp + 1]) / std::sqrt(2.0));
            ASSERT_LT(std::abs(c.at(0, l, k) - r * g), 1e-5) << l << " " << m;
        }
    }
    std::vector<uint8_t> bits;
    for (int l = 2; l < 12; l++)
        for (int k = 0; k < 72; k++) {
            bool rs = (l == 2 || l == 10) ? k % 2 == 0 : (l == 6 ? k % 2 == 1 : false);
            if (!rs)
                demap(c.at(0, l, k) / g, 4, bits);
        }
    for (int l = 12; l < 14; l++)
        for (int k = 0; k < 72; k++)
            EXPECT_EQ(std::abs(c.at(0, l, k)), 0.0);
    auto want = en.coded((int)bits.size());
    auto sc = dl_ref::gold(6u * 512u + n_mbsfn, (int)bits.size());
    int errors = 0;
    for (size_t i = 0; i < bits.size(); i++)
        errors += (bits[i] ^ sc[i]) != want[i];
    EXPECT_EQ(errors, 0);
    LteOutputSlot slot;
    lte_dl_mod_get_slot(c.mod.get(), &slot);
    EXPECT_EQ(slot.n_symb, 12);
}

// UE-specific RS (TS 36.211 6.10.3.2, normal CP): ports 7 + p at symbols 5,
// 6, 12, 13, sub-carrier 5 m' + k' (k' = 1 for ports 7, 8, 11, 13, else 0),
// r(3 l' 110 + 3 n_PRB + m') from c_init = (n_sf + 1)(2 n_ID + 1) 2^16 +
// n_SCID, times the cover w_p(l') (reversed when m' + n_PRB is odd); with 4
// layers at sqrt(2) times the data amplitude.
TEST_F(LtePdschModMore, UeSpecificReferenceSignalsFourLayers)
{
    Cell c;
    c.cfg.n_rb_dl = 15;
    c.cfg.n_id_cell = 33;
    ASSERT_TRUE(c.open(4));
    Entry en(5, 2, 7, LTE_MOD_QPSK, 32, 0x77, 5);
    en.e.n_layer = 4;
    en.e.n_codeword = 1;
    en.e.n_scid = 1;
    en.e.n_id_present = 1;
    en.e.n_id = 400;
    std::vector<CFloat> w(16);
    for (int a = 0; a < 4; a++)
        w[a * 4 + a] = CFloat{1, 0};
    en.e.weights = w.data();
    en.e.weights_stride = 4;
    LteDlSubframeDesc d{};
    d.frame = 2;
    d.subframe = 7;
    d.n_symb_cch = 2;
    d.n_pdsch = 1;
    d.pdsch = &en.e;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const double a = lte_dl_mod_get_amplitude(c.mod.get()) * std::sqrt(2.0);
    static const int cover[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, 1, 1}, {1, -1, 1, -1}};
    auto cs = dl_ref::gold((7 + 1) * (2 * 400 + 1) * 65536u + 1, 2640);
    const int sym[4] = {5, 6, 12, 13};
    for (int p = 0; p < 4; p++) {
        int kp = p < 2 ? 1 : 0;
        for (int lp = 0; lp < 4; lp++)
            for (int nprb = 5; nprb < 7; nprb++)
                for (int m = 0; m < 3; m++) {
                    int i = 3 * lp * 110 + 3 * nprb + m;
                    Cx r((1 - 2 * cs[2 * i]) / std::sqrt(2.0),
                         (1 - 2 * cs[2 * i + 1]) / std::sqrt(2.0));
                    int wv = ((m + nprb) & 1) ? cover[p][3 - lp] : cover[p][lp];
                    // Antenna p carries port 7 + p alone (identity weights);
                    // ports 7/8 and 9/10 share REs but not antennas.
                    Cx got = c.at(p, sym[lp], 12 * nprb + 5 * m + kp);
                    ASSERT_LT(std::abs(got - r * (double)wv * a), 1e-5)
                            << "port " << 7 + p << " l' " << lp << " prb " << nprb << " m " << m;
                }
    }
}

// PMCH on the 7.5 kHz MBSFN-dedicated carrier (24 sub-carriers per RB, 6
// symbols): MBSFN RS at symbols 1, 3, 5 on sub-carriers 4m + 2 (slot-relative
// symbol 0) or 4m, data on every other RE of the allocation, decodable.
TEST_F(LtePdschModMore, PmchOnTheMbsfnDedicatedCarrier)
{
    Cell c;
    c.cfg.mbsfn_dedicated = 1;
    c.cfg.cyclic_prefix = LTE_CP_EXTENDED;
    c.cfg.n_rb_dl = 15;
    LteOutputConfig oc = dl_ref::out_config(4, 1, c.pool.get());
    c.out.reset(lte_output_create_async(&oc));
    ASSERT_TRUE(c.out);
    c.mod.reset(lte_dl_mod_init(c.out.get(), &c.cfg));
    ASSERT_TRUE(c.mod);
    const uint16_t n_mbsfn = 9;
    Entry en(2, 4, PDSCH_TX_PMCH, LTE_MOD_QPSK, 97, n_mbsfn, 6);
    LteDlSubframeDesc d{};
    d.frame = 5;
    d.subframe = 3;
    d.is_mbsfn = 1;
    d.n_pdsch = 1;
    d.pdsch = &en.e;
    lte_dl_mod_subframe(c.mod.get(), &d);
    const double g = lte_dl_mod_get_amplitude(c.mod.get());
    std::vector<uint8_t> bits;
    for (int l = 0; l < 6; l++)
        for (int k = 48; k < 144; k++) {
            int ls = l % 3;
            bool rs = (l == 1 || l == 3 || l == 5) && (ls == 0 ? k % 4 == 2 : k % 4 == 0);
            if (!rs)
                demap(c.at(0, l, k) / g, 2, bits);
        }
    auto want = en.coded((int)bits.size());
    auto sc = dl_ref::gold(3u * 512u + n_mbsfn, (int)bits.size());
    int errors = 0;
    for (size_t i = 0; i < bits.size(); i++)
        errors += (bits[i] ^ sc[i]) != want[i];
    EXPECT_EQ(errors, 0);
    // Nothing outside the allocation but the MBSFN RS.
    for (int k = 0; k < 48; k++)
        EXPECT_EQ(std::abs(c.at(0, 0, k)), 0.0);
}
