// NR HARQ soft buffers and transport-block decoding: round trips through the
// transmit chain, soft combining over retransmissions, code-block groups,
// the already-received answer, reference counts and the accelerator hook.
#include "libltephy/nr_harq.h"

#include "libltephy/ldpc_dec.h"
#include "libltephy/nr_tb.h"
#include "libltephy/phy_lib.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

namespace
{

class NrHarqTest : public ::testing::Test
{
  protected:
    static DsuThreadPool *pool;
    static void SetUpTestSuite()
    {
        phy_lib_init();
        DsuThreadPoolParams pp = {};
        pp.nb_threads = 3;
        snprintf(pp.name, sizeof(pp.name), "ldpc");
        pool = dsu_thread_pool_new(&pp);
    }
    static void TearDownTestSuite()
    {
        dsu_thread_pool_free(pool);
        phy_lib_end();
    }
};
DsuThreadPool *NrHarqTest::pool;

struct Tx {
    std::vector<uint8_t> tb; // a bytes + 3
    std::vector<int8_t> llr; // g soft bits, positive for 1
};

NrTbDecParams
params(int bg, int qm, int rv, int new_data, DsuThreadPool *pool)
{
    NrTbDecParams p = {};
    p.bg = (uint8_t)bg;
    p.n_layers = 1;
    p.qm = (uint8_t)qm;
    p.rv = (uint8_t)rv;
    p.new_data = (uint8_t)new_data;
    p.max_its = 10;
    p.n_fast_its = 2;
    p.pool = pool;
    return p;
}

// Encodes @p tb (a bytes + 3) and turns the coded bits into soft values.
std::vector<int8_t>
transmit(std::vector<uint8_t> &tb, int a, int g, const NrTbDecParams &d, double amp, double sigma,
         std::mt19937 &rng)
{
    NrTbEncParams p = {};
    p.bg = d.bg;
    p.n_layers = d.n_layers;
    p.qm = d.qm;
    p.rv = d.rv;
    p.tbs_lbrm = (uint32_t)d.tbs_lbrm;
    p.max_cbg = d.max_cbg;
    p.cbg_bitmap = d.cbg_bitmap;
    std::vector<uint8_t> bits(g);
    nr_tb_enc(bits.data(), g, tb.data(), a, &p);
    std::normal_distribution<double> nd(0.0, sigma);
    std::vector<int8_t> llr(g);
    for (int i = 0; i < g; i++) {
        const double v = (bits[i] ? amp : -amp) + (sigma > 0 ? nd(rng) : 0.0);
        llr[i] = (int8_t)std::max(-127.0, std::min(127.0, std::round(v)));
    }
    return llr;
}

std::vector<uint8_t>
random_tb(int a, std::mt19937 &rng)
{
    std::vector<uint8_t> tb(a + 3);
    for (auto &x : tb)
        x = (uint8_t)rng();
    return tb;
}

// The soft bits split over three segments of uneven length.
struct Segs {
    LlrSegment s[3];
    explicit Segs(const std::vector<int8_t> &llr)
    {
        const int n = (int)llr.size(), a = n / 3 + 1, b = n / 5;
        s[0] = {llr.data(), a};
        s[1] = {llr.data() + a, b};
        s[2] = {llr.data() + a + b, n - a - b};
    }
};

struct RtCase {
    int a, g, bg, qm;
};

class NrTbRoundTrip : public NrHarqTest, public ::testing::WithParamInterface<RtCase>
{
};

TEST_P(NrTbRoundTrip, DecodesWhatWasEncoded)
{
    const RtCase c = GetParam();
    std::mt19937 rng(c.a);
    for (int noisy = 0; noisy < 2; noisy++) {
        std::vector<uint8_t> tb = random_tb(c.a, rng);
        NrTbDecParams p = params(c.bg, c.qm, 0, 1, pool);
        p.flags = noisy ? 0 : LDPC_FAST_PATH | LDPC_FAST_INPLACE;
        const std::vector<int8_t> llr = transmit(tb, c.a, c.g, p, 10.0, noisy ? 6.0 : 0.0, rng);
        NrTbBlockInfo info;
        nr_tb_get_block_info(&info, c.a, c.bg);
        NrHarqBuf *h = nr_harq_buf_new(1, 0);
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> out(std::max(info.cb_bytes, c.a + 3));
        LteHarqResult st;
        lte_harq_result_clear(&st);
        Segs sg(llr);
        EXPECT_EQ(nr_tb_dec(h, out.data(), c.a, sg.s, c.g, &p, &st, nullptr), 0);
        EXPECT_TRUE(std::equal(tb.begin(), tb.begin() + info.B, out.begin()));
        EXPECT_EQ(st.count, info.C);
        EXPECT_GE(st.min_its, 1);
        EXPECT_EQ(h->n_cb, info.C);
        nr_harq_buf_unref(h);
    }
}

INSTANTIATE_TEST_SUITE_P(All, NrTbRoundTrip,
                         ::testing::Values(RtCase{100, 1200, 1, 2},   // CRC-16, C = 1
                                           RtCase{600, 9600, 0, 4},   // CRC-24A, C = 1
                                           RtCase{3156, 40000, 0, 6}, // C = 3
                                           RtCase{2595, 30000, 1, 2}, // BG2, C = 6
                                           RtCase{9474, 120000, 0, 8}));

TEST_F(NrHarqTest, RetransmissionsCombine)
{
    // Rate about 0.9 at a noise level where one transmission fails: the
    // combination of rv 0, 2, 3 and 1 gets through.
    std::mt19937 rng(41);
    const int a = 3156, g = 30000;
    std::vector<uint8_t> tb = random_tb(a, rng);
    NrHarqBuf *h = nr_harq_buf_new(1, 0);
    std::vector<uint8_t> out(a + 3);
    LteHarqResult st;
    lte_harq_result_clear(&st);
    int ret = -1, n_tx = 0;
    const int rvs[4] = {0, 2, 3, 1};
    for (; n_tx < 4 && ret != 0; n_tx++) {
        NrTbDecParams p = params(0, 2, rvs[n_tx], n_tx == 0, pool);
        std::vector<uint8_t> copy = tb;
        const std::vector<int8_t> llr = transmit(copy, a, g, p, 4.0, 5.0, rng);
        const LlrSegment s = {llr.data(), g};
        ret = nr_tb_dec(h, out.data(), a, &s, g, &p, &st, nullptr);
    }
    EXPECT_EQ(ret, 0);
    EXPECT_GT(n_tx, 1);
    EXPECT_TRUE(std::equal(tb.begin(), tb.begin() + a, out.begin()));
    // Marked done: the storage goes at once and a further copy of the same
    // block is answered as already received, without looking at the input.
    nr_harq_buf_done(h);
    EXPECT_EQ(h->n_cb, 0);
    EXPECT_EQ(h->soft, nullptr);
    NrTbDecParams p = params(0, 2, 0, 0, pool);
    p.max_cbg = 2;
    uint8_t cbg = 0;
    EXPECT_EQ(nr_tb_dec(h, out.data(), a, nullptr, g, &p, &st, &cbg), 1);
    EXPECT_EQ(cbg, 0x3);
    EXPECT_EQ(h->n_cb, 0);
    // New data with the same size lays the storage out again.
    p = params(0, 2, 0, 1, pool);
    std::vector<uint8_t> tb2 = random_tb(a, rng);
    const std::vector<int8_t> llr = transmit(tb2, a, g, p, 10.0, 0.0, rng);
    const LlrSegment s = {llr.data(), g};
    EXPECT_EQ(nr_tb_dec(h, out.data(), a, &s, g, &p, &st, nullptr), 0);
    EXPECT_EQ(h->done, 0);
    EXPECT_EQ(h->n_cb, 3);
    nr_harq_buf_unref(h);
}

TEST_F(NrHarqTest, NewDataClearsAndKeepWhenNotFreed)
{
    std::mt19937 rng(7);
    const int a = 600, g = 6000;
    std::vector<uint8_t> tb = random_tb(a, rng);
    NrHarqBuf *h = nr_harq_buf_new(0, 0);
    std::vector<uint8_t> out(a + 3);
    LteHarqResult st;
    lte_harq_result_clear(&st);
    NrTbDecParams p = params(0, 2, 0, 1, nullptr);
    std::vector<int8_t> llr = transmit(tb, a, g, p, 10.0, 0.0, rng);
    LlrSegment s = {llr.data(), g};
    ASSERT_EQ(nr_tb_dec(h, out.data(), a, &s, g, &p, &st, nullptr), 0);
    // Without free_when_done, done keeps the storage and later copies still
    // combine and decode.
    nr_harq_buf_done(h);
    EXPECT_EQ(h->n_cb, 1);
    std::vector<int8_t> zero(g, 0);
    s = {zero.data(), g};
    p.new_data = 0;
    EXPECT_EQ(nr_tb_dec(h, out.data(), a, &s, g, &p, &st, nullptr), 0);
    // New data wipes the stored values: noise alone is left.
    std::vector<int8_t> noise(g);
    for (auto &x : noise)
        x = (int8_t)((int)(rng() % 9) - 4);
    s = {noise.data(), g};
    p.new_data = 1;
    EXPECT_EQ(nr_tb_dec(h, out.data(), a, &s, g, &p, &st, nullptr), -1);
    // So does invalidation, and a change of base graph.
    llr = transmit(tb, a, g, p, 10.0, 0.0, rng);
    s = {llr.data(), g};
    ASSERT_EQ(nr_tb_dec(h, out.data(), a, &s, g, &p, &st, nullptr), 0);
    nr_harq_buf_invalidate(h);
    p.new_data = 0;
    s = {noise.data(), g};
    EXPECT_EQ(nr_tb_dec(h, out.data(), a, &s, g, &p, &st, nullptr), -1);
    nr_harq_buf_unref(h);
}

TEST_F(NrHarqTest, CodeBlockGroups)
{
    // C = 6 in 4 groups of 2, 2, 1, 1 code blocks.
    std::mt19937 rng(11);
    const int a = 2595, g = 24000;
    NrTbBlockInfo info;
    nr_tb_get_block_info(&info, a, 1);
    ASSERT_EQ(info.C, 6);
    std::vector<uint8_t> tb = random_tb(a, rng);
    NrHarqBuf *h = nr_harq_buf_new(1, 0);
    std::vector<uint8_t> out(a + 3);
    LteHarqResult st;
    lte_harq_result_clear(&st);
    NrTbDecParams p = params(1, 2, 0, 1, pool);
    p.max_cbg = 4;
    p.cbg_bitmap = 0xA; // groups 0 and 2: code blocks 0, 1 and 4
    std::vector<uint8_t> copy = tb;
    std::vector<int8_t> llr = transmit(copy, a, g, p, 10.0, 0.0, rng);
    LlrSegment s = {llr.data(), g};
    uint8_t cbg = 0xFF;
    EXPECT_EQ(nr_tb_dec(h, out.data(), a, &s, g, &p, &st, &cbg), -3);
    EXPECT_EQ(cbg, 0xA);
    EXPECT_EQ(st.count, 3); // the blocks never received are not counted
    // The other groups: code blocks 2, 3 and 5 at positions 0, 1, 2.
    p.new_data = 0;
    p.cbg_bitmap = 0x5;
    copy = tb;
    llr = transmit(copy, a, g, p, 10.0, 0.0, rng);
    s = {llr.data(), g};
    EXPECT_EQ(nr_tb_dec(h, out.data(), a, &s, g, &p, &st, &cbg), 0);
    EXPECT_EQ(cbg, 0xF);
    EXPECT_TRUE(std::equal(tb.begin(), tb.begin() + a, out.begin()));
    // Flush: the carried groups' stored values are replaced by noise only;
    // the groups not carried keep theirs.
    std::vector<int8_t> junk(g);
    for (auto &x : junk)
        x = (int8_t)((int)(rng() % 11) - 5);
    s = {junk.data(), g};
    p.cbg_flush = 1;
    p.cbg_bitmap = 0x8; // group 0
    EXPECT_LT(nr_tb_dec(h, out.data(), a, &s, g, &p, &st, &cbg), 0);
    EXPECT_EQ(cbg, 0x7);
    // Combining without decoding.
    p.cbg_flush = 0;
    EXPECT_EQ(nr_tb_dec(h, nullptr, a, &s, g, &p, &st, &cbg), -6);
    nr_harq_buf_unref(h);
}

TEST_F(NrHarqTest, SingleCodeBlockGroups)
{
    std::mt19937 rng(12);
    const int a = 400, g = 4000;
    std::vector<uint8_t> tb = random_tb(a, rng);
    NrHarqBuf *h = nr_harq_buf_new(1, 0);
    std::vector<uint8_t> out(a + 3);
    LteHarqResult st;
    lte_harq_result_clear(&st);
    NrTbDecParams p = params(0, 2, 0, 1, nullptr);
    p.max_cbg = 2;
    p.cbg_bitmap = 0x2;
    std::vector<int8_t> llr = transmit(tb, a, g, p, 10.0, 0.0, rng);
    LlrSegment s = {llr.data(), g};
    uint8_t cbg = 0;
    EXPECT_EQ(nr_tb_dec(h, out.data(), a, &s, g, &p, &st, &cbg), 0);
    EXPECT_EQ(cbg, 0x2);
    // Group 0 not carried: nothing combined, the stored values decode.
    std::vector<int8_t> junk(g, 100);
    s = {junk.data(), g};
    p.new_data = 0;
    p.cbg_bitmap = 0x1;
    EXPECT_EQ(nr_tb_dec(h, out.data(), a, &s, g, &p, &st, &cbg), 0);
    EXPECT_EQ(cbg, 0x2);
    EXPECT_EQ(nr_tb_dec(h, nullptr, a, &s, g, &p, &st, &cbg), -1);
    EXPECT_EQ(cbg, 0);
    nr_harq_buf_unref(h);
}

TEST_F(NrHarqTest, ReferencesAcrossThreads)
{
    NrHarqBuf *h = nr_harq_buf_new(1, 0);
    EXPECT_EQ(h->ref_count, 1);
    EXPECT_EQ(h->n_cb, 0);
    EXPECT_EQ(h->accel, nullptr);
    nr_harq_buf_done(h); // no storage: only the flag
    EXPECT_EQ(h->done, 1);
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([h] {
            for (int i = 0; i < 20000; i++) {
                nr_harq_buf_ref(h);
                nr_harq_buf_unref(h);
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(h->ref_count, 1);
    nr_harq_buf_ref(h);
    nr_harq_buf_unref(h);
    nr_harq_buf_unref(h); // the last one frees (checked by the sanitizer build)
}

// A host-memory stand-in for the accelerator client: counts the calls.
struct FakeAccel {
    int news = 0, deletes = 0, releases = 0, allocs = 0, groups = 0, singles = 0;
    int give = 1; // allocation succeeds
    int proc;     // address used as the record
};

const NrAccelOps fake_ops = {
        .harq_proc_new = [](void *o) -> VrbHarqProc * {
            auto *f = static_cast<FakeAccel *>(o);
            f->news++;
            return reinterpret_cast<VrbHarqProc *>(&f->proc);
        },
        .harq_proc_release = [](void *o, VrbHarqProc *,
                                int) { static_cast<FakeAccel *>(o)->releases++; },
        .harq_proc_delete =
                [](void *o, VrbHarqProc **p) {
                    static_cast<FakeAccel *>(o)->deletes++;
                    *p = nullptr;
                },
        .alloc_dec_op_group =
                [](void *o, VrbHarqProc *, int c) {
                    auto *f = static_cast<FakeAccel *>(o);
                    f->allocs++;
                    return f->give ? c : 0;
                },
        .dec_cb =
                [](void *o, const LlrSegment *, int, int, uint8_t *, int, int, int, int, int, int,
                   int, int, VrbHarqProc *, LteHarqResult *, int) {
                    static_cast<FakeAccel *>(o)->singles++;
                    return 0;
                },
        .dec_cb_group =
                [](void *o, NrTbDecCtx *ctx, int c, LteHarqResult *) {
                    static_cast<FakeAccel *>(o)->groups++;
                    for (int i = 0; i < c; i++)
                        ctx->cbs[i].crc_ok = 0;
                },
};

TEST_F(NrHarqTest, AcceleratorHook)
{
    // Without a client an accelerator buffer never gets storage.
    NrHarqBuf *h = nr_harq_buf_new(1, 1);
    std::vector<int8_t> llr(6000, 1);
    const LlrSegment s = {llr.data(), 6000};
    std::vector<uint8_t> out(3159);
    LteHarqResult st;
    lte_harq_result_clear(&st);
    NrTbDecParams p = params(0, 2, 0, 1, nullptr);
    EXPECT_EQ(nr_tb_dec(h, out.data(), 3156, &s, 6000, &p, &st, nullptr), -1);
    EXPECT_EQ(h->n_cb, 0);
    nr_harq_buf_unref(h);

    NrAccelOps bad = fake_ops;
    bad.dec_cb = nullptr;
    FakeAccel f;
    EXPECT_EQ(nr_accel_set_ops(&bad, &f), -1);
    ASSERT_EQ(nr_accel_set_ops(&fake_ops, &f), 0);
    h = nr_harq_buf_new(1, 1);
    EXPECT_EQ(f.news, 1);
    f.give = 0;
    EXPECT_EQ(nr_tb_dec(h, out.data(), 3156, &s, 6000, &p, &st, nullptr), -1);
    EXPECT_EQ(h->n_cb, 0);
    EXPECT_EQ(h->ranges, nullptr);
    f.give = 1;
    EXPECT_EQ(nr_tb_dec(h, out.data(), 3156, &s, 6000, &p, &st, nullptr), -3);
    EXPECT_EQ(f.groups, 1);
    EXPECT_EQ(h->n_cb, 3);
    EXPECT_EQ(nr_tb_dec(h, out.data(), 100, &s, 6000, &p, &st, nullptr), 0);
    EXPECT_EQ(f.singles, 1);
    EXPECT_EQ(f.releases, 1);
    nr_harq_buf_unref(h);
    EXPECT_EQ(f.releases, 2);
    EXPECT_EQ(f.deletes, 1);
    nr_accel_set_ops(nullptr, nullptr);
}

// Block error rate over AWGN, fixed seed: falls with the SNR and with a
// second transmission combined into the first.
TEST_F(NrHarqTest, BlerFallsWithSnrAndCombining)
{
    std::mt19937 rng(2026);
    const int a = 100, g = 1600, trials = 40;
    int fails[3][2] = {};
    const double sigmas[3] = {7.5, 6.6, 5.5}; // Es/N0 -2.4, -1.3, +0.3 dB
    for (int k = 0; k < 3; k++) {
        for (int t = 0; t < trials; t++) {
            std::vector<uint8_t> tb = random_tb(a, rng);
            NrHarqBuf *h = nr_harq_buf_new(1, 0);
            std::vector<uint8_t> out(a + 3);
            LteHarqResult st;
            lte_harq_result_clear(&st);
            bool ok = false;
            for (int tx = 0; tx < 2; tx++) {
                NrTbDecParams p = params(1, 2, tx ? 2 : 0, tx == 0, nullptr);
                std::vector<uint8_t> copy = tb;
                const std::vector<int8_t> llr = transmit(copy, a, g, p, 8.0, sigmas[k], rng);
                const LlrSegment s = {llr.data(), g};
                if (!ok)
                    ok = nr_tb_dec(h, out.data(), a, &s, g, &p, &st, nullptr) == 0 &&
                         std::equal(tb.begin(), tb.begin() + a, out.begin());
                fails[k][tx] += !ok;
            }
            nr_harq_buf_unref(h);
        }
    }
    for (int k = 0; k < 3; k++)
        EXPECT_LE(fails[k][1], fails[k][0]);
    EXPECT_GT(fails[0][0], fails[1][0]);
    EXPECT_GT(fails[1][0], fails[2][0]);
    EXPECT_LT(fails[0][1], fails[0][0]);
    EXPECT_GT(fails[0][0], trials / 2) << fails[0][0] << " " << fails[1][0] << " " << fails[2][0];
}

} // namespace
