// NR transport-block encoding against TS 38.212 7.2.1 / 5.2.2 / 5.3.2 / 5.4.2
// and TS 38.214 5.1.7.1 written out in the test, one code block at a time:
// its own segmentation, an LDPC encoder over the published base graphs
// (tests/libltephy/data/3gpp) and its own rate matching.
#include "libltephy/nr_tb.h"

#include "coding_ref.h"

#include "libcutils/job.h"
#include "libltephy/phy_lib.h"

#include "test_util.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <tuple>
#include <vector>

namespace
{

class NrTbTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
        DsuThreadPoolParams pp = {};
        pp.nb_threads = 4;
        snprintf(pp.name, sizeof(pp.name), "nrtb");
        pool = dsu_thread_pool_new(&pp);
    }
    static void TearDownTestSuite()
    {
        dsu_thread_pool_free(pool);
        phy_lib_end();
    }
    static DsuThreadPool *pool;
};
DsuThreadPool *NrTbTest::pool;

std::vector<int>
bits_of(const uint8_t *p, int nbits)
{
    std::vector<int> b(nbits);
    for (int i = 0; i < nbits; i++)
        b[i] = coding_ref::bit_at(p, i);
    return b;
}

// ---- TS 38.212 5.2.2, 5.3.2 and 5.4.2 written out, one bit at a time ----

// Table 5.3.2-1: lifting sizes Zc = a * 2^j <= 384 of set iLS.
const int LIFT_A[8] = {2, 3, 5, 7, 9, 11, 13, 15};

// 5.2.2: code-block segmentation of B bits for base graph bg (0 BG1, 1 BG2).
struct Segmentation {
    int C, L, Kp, Kb, Zc, ils, K;
};

Segmentation
segment(int b, int bg)
{
    Segmentation s{};
    const int kcb = bg == 0 ? 8448 : 3840;
    if (b <= kcb) {
        s.L = 0;
        s.C = 1;
    } else {
        s.L = 24;
        s.C = (b + (kcb - s.L) - 1) / (kcb - s.L);
    }
    const int bp = b + s.C * s.L;
    EXPECT_EQ(bp % s.C, 0) << "B' not a multiple of C";
    s.Kp = bp / s.C;
    if (bg == 0)
        s.Kb = 22;
    else
        s.Kb = b > 640 ? 10 : b > 560 ? 9 : b > 192 ? 8 : 6;
    s.Zc = 1 << 30;
    for (int i = 0; i < 8; i++)
        for (int z = LIFT_A[i]; z <= 384; z *= 2)
            if (s.Kb * z >= s.Kp && z < s.Zc) {
                s.Zc = z;
                s.ils = i;
            }
    s.K = (bg == 0 ? 22 : 10) * s.Zc;
    return s;
}

// Tables 5.3.2-2 / 5.3.2-3 from the published copy: (row, column, V for
// sets 0..7) of every non-zero entry.
struct BaseGraph {
    int rows = 0, cols = 0;
    std::vector<std::array<int, 10>> e;
};

const BaseGraph *
base_graph(int bg)
{
    static BaseGraph g[2];
    static bool loaded[2];
    if (!loaded[bg]) {
        const std::string path =
                norvex_test::data_path(bg == 0 ? "3gpp/nr_ldpc_bg1.txt" : "3gpp/nr_ldpc_bg2.txt");
        if (path.empty())
            return nullptr;
        std::istringstream in(norvex_test::read_file(path));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream ls(line);
            std::array<int, 10> v{};
            for (int &x : v)
                ls >> x;
            g[bg].e.push_back(v);
        }
        g[bg].rows = bg == 0 ? 46 : 42;
        g[bg].cols = bg == 0 ? 68 : 52;
        loaded[bg] = true;
    }
    return &g[bg];
}

// 5.3.2: the parity bits w of H [c w]^T = 0 for the lifted graph. The first
// four block rows hold the core: its 4 Zc parity unknowns are solved with the
// inverse of the core's parity part over GF(2) (Gauss-Jordan, kept per
// lifting). Every later block row i has its own parity column Kb + i (shift
// 0) and earlier columns only, so its parity is the sum of the rest.
class LdpcRef
{
  public:
    LdpcRef(const BaseGraph *g, int bg, int ils, int zc) : g_(g), ils_(ils), zc_(zc)
    {
        kb_ = bg == 0 ? 22 : 10;
        invert_core();
    }
    bool ok() const
    {
        return ok_;
    }
    // c: K = kb Zc systematic bits (filler bits 0); returns all cols Zc bits.
    std::vector<uint8_t> encode(const std::vector<uint8_t> &c) const
    {
        const int n = g_->cols * zc_, core = 4 * zc_;
        std::vector<uint8_t> x(n, 0);
        std::copy(c.begin(), c.end(), x.begin());
        // core right-hand side: the systematic part of rows 0..3
        std::vector<uint8_t> rhs(core, 0);
        for (const auto &v : g_->e) {
            if (v[0] >= 4 || v[1] >= kb_)
                continue;
            const int sh = v[2 + ils_] % zc_;
            for (int k = 0; k < zc_; k++)
                rhs[v[0] * zc_ + k] ^= x[v[1] * zc_ + (k + sh) % zc_];
        }
        std::vector<uint64_t> rw((core + 63) / 64, 0);
        for (int q = 0; q < core; q++)
            rw[q / 64] |= (uint64_t)rhs[q] << (q % 64);
        for (int r = 0; r < core; r++) {
            uint64_t acc = 0;
            for (size_t w = 0; w < rw.size(); w++)
                acc ^= inv_[r][w] & rw[w];
            x[kb_ * zc_ + r] = (uint8_t)(__builtin_popcountll(acc) & 1);
        }
        for (int i = 4; i < g_->rows; i++) {
            std::vector<uint8_t> acc(zc_, 0);
            for (const auto &v : g_->e) {
                if (v[0] != i || v[1] == kb_ + i)
                    continue;
                const int sh = v[2 + ils_] % zc_;
                for (int k = 0; k < zc_; k++)
                    acc[k] ^= x[v[1] * zc_ + (k + sh) % zc_];
            }
            for (int k = 0; k < zc_; k++)
                x[(kb_ + i) * zc_ + k] = acc[k];
        }
        return x;
    }

  private:
    void invert_core()
    {
        const int core = 4 * zc_, words = (2 * core + 63) / 64;
        // a: the core's parity part (rows 0..3, columns kb..kb+3), and the
        // identity beside it, as bit rows
        std::vector<std::vector<uint64_t>> a(core, std::vector<uint64_t>(words, 0));
        auto flip = [&](int r, int q) { a[r][q / 64] ^= 1ull << (q % 64); };
        auto get = [&](int r, int q) { return (a[r][q / 64] >> (q % 64)) & 1; };
        ok_ = true;
        for (const auto &v : g_->e) {
            if (v[0] >= 4 || v[1] < kb_)
                continue;
            if (v[1] >= kb_ + 4) {
                ok_ = false; // the core rows reach an extension column
                continue;
            }
            const int sh = v[2 + ils_] % zc_;
            for (int k = 0; k < zc_; k++)
                flip(v[0] * zc_ + k, (v[1] - kb_) * zc_ + (k + sh) % zc_);
        }
        for (int r = 0; r < core; r++)
            flip(r, core + r);
        for (int col = 0; col < core && ok_; col++) {
            int piv = col;
            while (piv < core && !get(piv, col))
                piv++;
            if (piv == core) {
                ok_ = false;
                break;
            }
            std::swap(a[piv], a[col]);
            for (int r = 0; r < core; r++)
                if (r != col && get(r, col))
                    for (int w = col / 64; w < words; w++)
                        a[r][w] ^= a[col][w];
        }
        const int iw = (core + 63) / 64;
        inv_.assign(core, std::vector<uint64_t>(iw, 0));
        for (int r = 0; r < core; r++)
            for (int q = 0; q < core; q++)
                if (get(r, core + q))
                    inv_[r][q / 64] |= 1ull << (q % 64);
    }

    const BaseGraph *g_;
    int ils_, zc_, kb_;
    bool ok_ = false;
    std::vector<std::vector<uint64_t>> inv_;
};

const LdpcRef &
ldpc_ref(const BaseGraph *g, int bg, int ils, int zc)
{
    static std::map<std::tuple<int, int, int>, std::unique_ptr<LdpcRef>> cache;
    auto &p = cache[{bg, ils, zc}];
    if (!p)
        p = std::make_unique<LdpcRef>(g, bg, ils, zc);
    return *p;
}

// The coded bits f of the codeword, in output order: TS 38.212 7.2.1 (CRC),
// 5.2.2 (segmentation, CRC-24B), 5.3.2 (LDPC), 5.4.2.1 (bit selection, with
// limited-buffer N_cb) and 5.4.2.2 (bit interleaving), with the code-block
// groups of TS 38.214 5.1.7.1.
std::vector<int>
ref_encode(const std::vector<uint8_t> &tb, int a, int g, const NrTbEncParams &p)
{
    const BaseGraph *graph = base_graph(p.bg);
    if (!graph)
        return {};
    std::vector<int> bits = bits_of(tb.data(), 8 * a);
    const int abits = 8 * a;
    const int l = abits > 3824 ? 24 : 16;
    const uint32_t crc = coding_ref::crc_bits(bits, l == 16 ? 0x11021 : 0x1864CFB, l);
    for (int i = l - 1; i >= 0; i--)
        bits.push_back((crc >> i) & 1);
    const Segmentation s = segment((int)bits.size(), p.bg);
    // The library's segmentation agrees (reported, not used).
    NrTbBlockInfo info;
    nr_tb_get_block_info(&info, a, p.bg);
    EXPECT_EQ(info.C, s.C);
    EXPECT_EQ(8 * info.cb_bytes, s.Kp);
    EXPECT_EQ(info.K, s.K);
    EXPECT_EQ(LIFT_A[info.ils] << info.j, s.Zc);

    const int c = s.C, zc = s.Zc;
    // Code-block groups of TS 38.214 5.1.7.1.
    std::vector<int> sent;
    if (p.max_cbg && c > 1) {
        const int m = std::min<int>(p.max_cbg, c), m1 = c % m;
        const int k1 = (c + m - 1) / m, k2 = c / m;
        for (int grp = 0; grp < m; grp++) {
            const bool on = (p.cbg_bitmap >> (p.max_cbg - 1 - grp)) & 1;
            const int start = grp < m1 ? k1 * grp : m1 * k1 + (grp - m1) * k2;
            const int size = grp < m1 ? k1 : k2;
            for (int i = 0; on && i < size; i++)
                sent.push_back(start + i);
        }
    } else {
        for (int i = 0; i < c; i++)
            sent.push_back(i);
    }
    const LdpcRef &enc = ldpc_ref(graph, p.bg, s.ils, zc);
    EXPECT_TRUE(enc.ok()) << "core parity part not invertible";
    const int n = (p.bg == 0 ? 66 : 50) * zc;
    // 5.4.2.1: N_cb = min(N, N_ref), N_ref = floor(TBS_LBRM / (C R_LBRM)),
    // R_LBRM = 2/3.
    const int ncb = p.tbs_lbrm ? std::min<int64_t>(n, (3ll * p.tbs_lbrm) / (2ll * c)) : n;
    static const int K0_NUM[2][4] = {{0, 17, 33, 56}, {0, 13, 25, 43}};
    const int k0 = (int)((int64_t)K0_NUM[p.bg][p.rv] * ncb / ((int64_t)n)) * zc;
    const int c1 = (int)sent.size(), gp = g / (p.n_layers * p.qm);
    std::vector<int> f;
    for (int r = 0; r < c1; r++) {
        const int blk = sent[r];
        const int per = s.Kp - s.L;
        std::vector<int> cb(bits.begin() + blk * per, bits.begin() + (blk + 1) * per);
        if (s.L) {
            const uint32_t cc = coding_ref::crc_bits(cb, 0x1800063, 24);
            for (int i = 23; i >= 0; i--)
                cb.push_back((cc >> i) & 1);
        }
        // c_k, the filler bits K'..K-1 as 0 for the encoder
        std::vector<uint8_t> sys(s.K, 0);
        for (int i = 0; i < s.Kp; i++)
            sys[i] = (uint8_t)cb[i];
        const std::vector<uint8_t> x = enc.encode(sys);
        // d_k = x_(k + 2 Zc), k < N; filler positions are <NULL>
        const int e = p.n_layers * p.qm *
                      (r <= c1 - gp % c1 - 1 ? gp / c1 : (gp + c1 - 1) / c1);
        std::vector<int> sel;
        for (int jj = 0; (int)sel.size() < e; jj++) {
            const int k = (k0 + jj) % ncb, bit = k + 2 * zc;
            if (bit >= s.Kp && bit < s.K)
                continue;
            sel.push_back(x[bit]);
        }
        const int rows = e / p.qm;
        for (int i = 0; i < rows; i++)
            for (int q = 0; q < p.qm; q++)
                f.push_back(sel[q * rows + i]);
    }
    return f;
}

struct TbCase {
    int a, g, bg, layers, qm, rv;
    uint32_t lbrm;
    int max_cbg, bitmap;
};

class NrTbEncTest : public NrTbTest, public ::testing::WithParamInterface<TbCase>
{
};

TEST_P(NrTbEncTest, BothOutputFormsMatchStandard)
{
    const TbCase c = GetParam();
    std::mt19937 rng(c.a + c.g);
    std::vector<uint8_t> tb(c.a + 3);
    for (auto &b : tb)
        b = (uint8_t)rng();
    NrTbEncParams p = {};
    p.bg = (uint8_t)c.bg;
    p.n_layers = (uint8_t)c.layers;
    p.qm = (uint8_t)c.qm;
    p.rv = (uint8_t)c.rv;
    p.tbs_lbrm = c.lbrm;
    p.max_cbg = (uint8_t)c.max_cbg;
    p.cbg_bitmap = (uint8_t)c.bitmap;
    NORVEX_REQUIRE_DATA(graph, p.bg == 0 ? "3gpp/nr_ldpc_bg1.txt" : "3gpp/nr_ldpc_bg2.txt");
    const std::vector<int> want = ref_encode(tb, c.a, c.g, p);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ((int)want.size(), c.g);

    std::vector<uint8_t> bits(c.g + 1, 0xEE);
    nr_tb_enc(bits.data(), c.g, tb.data(), c.a, &p);
    for (int i = 0; i < c.g; i++)
        ASSERT_EQ(bits[i], want[i]) << "bit " << i;
    EXPECT_EQ(bits[c.g], 0xEE);

    p.packed_symbols = 1;
    const int nsym = c.g / c.qm;
    std::vector<uint16_t> words(nsym + 1, 0xEEEE);
    std::vector<uint8_t> bytes(nsym + 1, 0xEE);
    nr_tb_enc(c.qm > 8 ? (void *)words.data() : (void *)bytes.data(), c.g, tb.data(), c.a, &p);
    for (int s = 0; s < nsym; s++) {
        unsigned v = 0;
        for (int q = 0; q < c.qm; q++)
            v = (v << 1) | (unsigned)want[s * c.qm + q];
        ASSERT_EQ(c.qm > 8 ? words[s] : bytes[s], v) << "symbol " << s;
    }
    EXPECT_EQ(c.qm > 8 ? words[nsym] : bytes[nsym], c.qm > 8 ? 0xEEEE : 0xEE);
}

// The same transport blocks with the code-block jobs on a pool of 4: the
// same octets, every job on a pool thread.
TEST_P(NrTbEncTest, PoolGivesTheSameOutput)
{
    const TbCase c = GetParam();
    std::mt19937 rng(c.a * 7 + c.g);
    std::vector<uint8_t> tb(c.a + 3);
    for (auto &b : tb)
        b = (uint8_t)rng();
    std::vector<uint8_t> tb2 = tb;
    NrTbEncParams p = {};
    p.bg = (uint8_t)c.bg;
    p.n_layers = (uint8_t)c.layers;
    p.qm = (uint8_t)c.qm;
    p.rv = (uint8_t)c.rv;
    p.tbs_lbrm = c.lbrm;
    p.max_cbg = (uint8_t)c.max_cbg;
    p.cbg_bitmap = (uint8_t)c.bitmap;
    p.packed_symbols = 1;
    int32_t serial_jobs = -1, pool_jobs = -1;
    const size_t n = (size_t)c.g / c.qm * (c.qm > 8 ? 2 : 1);
    std::vector<uint8_t> a(n + 1, 0xEE), b(n + 1, 0xEE);
    p.worker_jobs = &serial_jobs;
    nr_tb_enc(a.data(), c.g, tb.data(), c.a, &p);
    p.pool = pool;
    p.worker_jobs = &pool_jobs;
    nr_tb_enc(b.data(), c.g, tb2.data(), c.a, &p);
    EXPECT_EQ(a, b);
    EXPECT_EQ(serial_jobs, 0);
    NrTbBlockInfo info;
    nr_tb_get_block_info(&info, c.a, c.bg);
    int sent = info.C;
    if (c.max_cbg) {
        const int m = std::min(c.max_cbg, info.C);
        sent = 0;
        for (int grp = 0; grp < m; grp++)
            if ((c.bitmap >> (c.max_cbg - 1 - grp)) & 1)
                sent += info.C / m + (grp < info.C % m ? 1 : 0);
    }
    EXPECT_EQ(pool_jobs, info.C == 1 ? 0 : (sent + 7) / 8);
}

INSTANTIATE_TEST_SUITE_P(
        All, NrTbEncTest,
        ::testing::Values(TbCase{478, 2000, 0, 1, 2, 0, 0, 0, 0},          // CRC-16, C = 1
                          TbCase{479, 3000, 0, 1, 4, 1, 0, 0, 0},          // CRC-24A, C = 1
                          TbCase{1, 60, 1, 1, 2, 0, 0, 0, 0},              // BG2, Zc = 4
                          TbCase{300, 1230, 1, 1, 10, 2, 0, 0, 0},         // 1024QAM words
                          TbCase{2595, 30000, 1, 2, 6, 3, 0, 0, 0},        // BG2, C = 6
                          TbCase{9474, 80000, 0, 1, 8, 0, 0, 0, 0},        // C = 9: jobs of 8 and 1
                          TbCase{3156, 10000, 0, 2, 4, 0, 0, 0, 0},        // C = 3, G' mod 3 = 2
                          TbCase{10527, 60000, 0, 1, 2, 1, 0, 4, 0x5},     // groups 1 and 3 of 4
                          TbCase{3156, 9000, 0, 1, 1, 2, 0, 8, 0xA0},      // 3 groups of 1
                          TbCase{10527, 99984, 0, 4, 6, 2, 60000, 0, 0})); // limited buffer

TEST_F(NrTbTest, OutputPositionsFollowE)
{
    // G = 10000, 2 layers, Qm 4, three code blocks: E = 3328, 3336, 3336.
    NrTbBlockInfo info;
    nr_tb_get_block_info(&info, 3156, 0);
    ASSERT_EQ(info.C, 3);
    std::vector<uint8_t> tb(3156 + 3, 0x3C), a(10000), b(2500);
    NrTbEncParams p = {};
    p.n_layers = 2;
    p.qm = 4;
    nr_tb_enc(a.data(), 10000, tb.data(), 3156, &p);
    p.packed_symbols = 1;
    nr_tb_enc(b.data(), 10000, tb.data(), 3156, &p);
    for (int unit : {0, 832, 1666}) {
        const int bit = 4 * unit;
        unsigned v = 0;
        for (int q = 0; q < 4; q++)
            v = (v << 1) | a[bit + q];
        EXPECT_EQ(b[unit], v);
    }
}

TEST_F(NrTbTest, EmptyGroupSelectionAborts)
{
    std::vector<uint8_t> tb(3156 + 3), out(9000);
    NrTbEncParams p = {};
    p.qm = 2;
    p.n_layers = 1;
    p.max_cbg = 4;
    p.cbg_bitmap = 0;
    EXPECT_DEATH(nr_tb_enc(out.data(), 9000, tb.data(), 3156, &p), "C1 != 0");
}

} // namespace
