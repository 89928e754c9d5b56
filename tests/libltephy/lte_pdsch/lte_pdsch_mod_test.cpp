// PDSCH/PMCH mapping of the downlink modulator against a test-only receiver
// written from TS 36.211 6.3/6.4/6.10 and 7.1: the channel is the identity
// (noise-free), the receiver finds the PDSCH REs from the standard's CRS and
// UE-RS positions, undoes precoding and layer mapping with the standard's
// matrices, demaps, descrambles with its own Gold sequence and compares the
// coded bits with the transport-block encoder's output.
#include "../lte_dl/lte_dl_ref.h"

#include "libcutils/cutils.h"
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

TEST_P(LtePdschMod, ReceiverRecoversCodedBits)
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

    // Receive: the RE vectors in mapping order (frequency first, then time).
    std::vector<std::vector<Cx>> x(c.n_layer); // layer symbols
    int vec = 0;
    const double g0 = 0.8 * amp;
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
                    v[t] = cell.at(t, l, k) / a;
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
                EXPECT_LT(std::abs(y[i][a1] / f + std::conj(x1)), 1e-4);
                EXPECT_LT(std::abs(y[i + 1][a1] / f - std::conj(x0)), 1e-4);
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
        EXPECT_EQ(errors, 0) << c.name << " cw " << q;
        tvk_ref_release(tb[q]);
    }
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
                          PdschCase{"ld_cdd_4x4", 4, 4, 2, 4, 2, {2, 3}, 0, 3}),
        [](const ::testing::TestParamInfo<PdschCase> &i) { return std::string(i.param.name); });
} // namespace
