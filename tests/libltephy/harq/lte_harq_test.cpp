// LTE uplink HARQ process: transmit chain -> noisy LLRs -> combining and
// decoding, verdict rules, statistics and reference counting.
#include "libltephy/lte_harq.h"

#include "test_util.h"

#include "libcutils/job.h"
#include "libltephy/crc.h"
#include "libltephy/lte_tb.h"
#include "libltephy/phy_lib.h"
#include "libltephy/turbo.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace
{

class LteHarqTest : public ::testing::Test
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

using HarqPtr = std::unique_ptr<LteHarqProcess, void (*)(LteHarqProcess *)>;

HarqPtr
new_harq(DsuThreadPool *pool = nullptr)
{
    return HarqPtr(lte_harq_process_new(pool), lte_harq_process_unref);
}

// A transport block of A random bits followed by its CRC-24A (B / 8 bytes).
std::vector<uint8_t>
make_tb(int a, std::mt19937 &rng, bool bad_crc = false)
{
    std::vector<uint8_t> tb(a / 8 + 3);
    for (int i = 0; i < a / 8; i++)
        tb[i] = (uint8_t)rng();
    uint32_t c = lte_crc24a(tb.data(), a / 8) ^ (bad_crc ? 0x10000u : 0u);
    tb[a / 8] = (uint8_t)(c >> 16);
    tb[a / 8 + 1] = (uint8_t)(c >> 8);
    tb[a / 8 + 2] = (uint8_t)c;
    return tb;
}

// TS 36.212 5.1.2-5.1.4 from the transmit-chain blocks, block by block, so
// that mixed sizes (C- > 0) can be built too. Returns G coded bits (0/1).
std::vector<uint8_t>
encode_tb(const std::vector<uint8_t> &tb, int g, int nl_qm, int rv, int n_ir)
{
    const int a = (int)(tb.size() - 3) * 8;
    LteBlockSeg seg;
    lte_block_segment(&seg, a);
    std::vector<uint8_t> out(g);
    LteRmState s{};
    s.dst = out.data();
    s.rv_idx = rv;
    s.n_ir = n_ir;
    s.nl_qm = nl_qm;
    s.g_prime = g / nl_qm;
    s.c = seg.c;
    s.last_short = seg.c - s.g_prime % seg.c - 1;
    s.e_short = nl_qm * (s.g_prime / seg.c);
    EXPECT_EQ(seg.f, 0);
    if (seg.c == 1) {
        lte_turbo_encode_rm(&s, tb.data(), 0, seg.k_idx, 0, 1);
    } else {
        int pos = 0;
        for (int r = 0; r < seg.c; r++) {
            const int idx = r < seg.c_minus ? seg.k_idx - 1 : seg.k_idx;
            const int nb = lte_turbo_k[idx] / 8 - 3;
            std::vector<uint8_t> blk(nb + 3);
            std::copy(tb.begin() + pos, tb.begin() + pos + nb, blk.begin());
            pos += nb;
            const uint32_t c = lte_crc24b(blk.data(), nb);
            blk[nb] = (uint8_t)(c >> 16);
            blk[nb + 1] = (uint8_t)(c >> 8);
            blk[nb + 2] = (uint8_t)c;
            lte_turbo_encode_rm(&s, blk.data(), 0, idx, r, 1);
        }
        EXPECT_EQ(pos, (int)tb.size());
    }
    EXPECT_EQ(s.dst_index, g);
    return out;
}

std::vector<int8_t>
to_llr(const std::vector<uint8_t> &bits, double amp, double sigma, std::mt19937 &rng)
{
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<int8_t> llr(bits.size());
    for (size_t i = 0; i < bits.size(); i++) {
        double v = (bits[i] ? amp : -amp) + (sigma > 0 ? sigma * n(rng) : 0.0);
        v = v > 127 ? 127 : v < -128 ? -128 : v;
        llr[i] = (int8_t)std::lround(v);
    }
    return llr;
}

// The record of one call (the process copies what it keeps).
const LteHarqParams *
params(int a, int g, int rv, bool new_data, int nl_qm = 2, int n_ir = 0, int max_its = 6)
{
    static thread_local LteHarqParams ring[4];
    static thread_local int next;
    LteHarqParams &p = ring[next++ & 3];
    p = LteHarqParams{};
    p.a = a;
    p.g = g;
    p.nl_qm = nl_qm;
    p.rv_idx = rv;
    p.n_ir = n_ir;
    p.new_data = new_data ? 1 : 0;
    p.max_half_its = max_its;
    return &p;
}

// First A (a multiple of 8) above @p from whose segmentation mixes K- and
// K+ blocks without filler bits.
int
mixed_size_a(int from)
{
    for (int a = from; a < 100000; a += 8) {
        LteBlockSeg s;
        lte_block_segment(&s, a);
        if (s.c > 1 && s.c_minus > 0 && s.f == 0)
            return a;
    }
    return -1;
}

// ---- Noiseless reception for single and multi-block layouts ----

struct Layout {
    int a, nl_qm, n_ir;
    double rate; // A / G, roughly
};

class LteHarqLayoutTest : public LteHarqTest, public ::testing::WithParamInterface<Layout>
{
};

TEST_P(LteHarqLayoutTest, NoiselessTransmissionDecodesInOneHalfIteration)
{
    Layout l = GetParam();
    if (l.a < 0)
        l.a = mixed_size_a(-l.a);
    ASSERT_GT(l.a, 0);
    std::mt19937 rng(l.a);
    const std::vector<uint8_t> tb = make_tb(l.a, rng);
    const int g = (int)((l.a + 24) / l.rate) / l.nl_qm * l.nl_qm;
    const std::vector<int8_t> llr = to_llr(encode_tb(tb, g, l.nl_qm, 0, l.n_ir), 40, 0, rng);
    HarqPtr h = new_harq();
    std::vector<uint8_t> out(tb.size(), 0xEE);
    lte_harq_process_init(h.get(), out.data(), llr.data(),
                          params(l.a, g, 0, true, l.nl_qm, l.n_ir));
    LteHarqResult res;
    EXPECT_EQ(lte_harq_process_wait(h.get(), &res), 0);
    EXPECT_EQ(out, tb);
    LteBlockSeg seg;
    lte_block_segment(&seg, l.a);
    EXPECT_EQ(h->c, seg.c);
    EXPECT_EQ(res.count, seg.c);
    if (l.rate <= 1.0 / 3) { // every coded bit present
        EXPECT_EQ(res.min_its, 1);
        EXPECT_EQ(res.max_its, 1);
    }
    EXPECT_GE(res.min_its, 1);
    EXPECT_LE(res.max_its, 6);
    EXPECT_GE(res.total_its, seg.c * res.min_its);
    EXPECT_LE(res.total_its, seg.c * res.max_its);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LteHarqLayoutTest,
                         ::testing::Values(Layout{16, 2, 0, 0.25},         // smallest K
                                           Layout{1000, 2, 0, 0.3},        // one block
                                           Layout{6120, 6, 0, 0.9},        // one block of 6144
                                           Layout{30576, 4, 0, 0.7},       // five blocks
                                           Layout{75376, 6, 0, 0.9},       // thirteen blocks
                                           Layout{-7000, 4, 0, 0.6},       // mixed K- and K+
                                           Layout{25456, 2, 60000, 0.5})); // N_IR limit

// Every transport block size of the LTE and NB-IoT tables (TS 36.213
// 7.1.7.2.1-1, 7.1.7.2.3-1, 16.4.1.5 and 16.5.1.2) takes the layout without
// an assertion and decodes noiselessly.
TEST_F(LteHarqTest, EveryTableSizeDecodes)
{
    NORVEX_REQUIRE_DATA(main_table, "3gpp/lte_tbs_1layer_itbs0-26.txt");
    std::set<int> sizes;
    for (const char *rel :
         {"3gpp/lte_tbs_1layer_itbs0-26.txt", "3gpp/lte_tbs_dci1c.txt",
          "3gpp/lte-more/lte_tbs_1layer_itbs27-33.txt", "3gpp/nbiot_tbs_npdsch.txt",
          "3gpp/nbiot_tbs_npusch.txt", "3gpp/nbiot_tbs_sib1.txt"}) {
        const std::string path = norvex_test::data_path(rel);
        if (path.empty())
            continue;
        std::ifstream f(path);
        std::string line;
        while (std::getline(f, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream ls(line);
            int v;
            ls >> v; // row index
            while (ls >> v)
                sizes.insert(v);
        }
    }
    ASSERT_GT(sizes.size(), 100u);
    std::mt19937 rng(4);
    HarqPtr h = new_harq();
    for (int a : sizes) {
        LteBlockSeg seg;
        lte_block_segment(&seg, a);
        const int g = (3 * (a + 24) + 12 * seg.c + 1) / 2 * 2;
        const std::vector<uint8_t> tb = make_tb(a, rng);
        std::vector<uint8_t> coded(g), src = tb;
        LteTbEncodeParams ep{a, g, 2, 0, 0};
        lte_transport_block_encode(coded.data(), src.data(), &ep);
        ASSERT_EQ(src, tb);
        const std::vector<int8_t> llr = to_llr(coded, 20, 0, rng);
        std::vector<uint8_t> out(tb.size());
        LteHarqResult res;
        lte_harq_process_init(h.get(), out.data(), llr.data(), params(a, g, 0, true));
        ASSERT_EQ(lte_harq_process_wait(h.get(), &res), 0) << "A " << a;
        ASSERT_EQ(out, tb) << "A " << a;
        ASSERT_EQ(res.count, seg.c);
        ASSERT_EQ(res.max_its, 1) << "A " << a;
        int bits = 0;
        for (int r = 0; r < h->c; r++)
            bits += h->cbs[r].block_len;
        ASSERT_EQ(bits, a + 24);
    }
}

// ---- Combining ----

// Weak transmissions of one block at a code rate near 0.75: one alone does
// not decode, the sum of the redundancy versions does.
TEST_F(LteHarqTest, RetransmissionsCombineAcrossRedundancyVersions)
{
    std::mt19937 rng(5);
    const int a = 3496, nl_qm = 2, g = 4800;
    const std::vector<uint8_t> tb = make_tb(a, rng);
    std::vector<int8_t> llr[4];
    const int rvs[4] = {0, 2, 3, 1};
    for (int i = 0; i < 4; i++)
        llr[i] = to_llr(encode_tb(tb, g, nl_qm, rvs[i], 0), 3.0, 4.0, rng);
    std::vector<uint8_t> out(tb.size());

    // Each transmission on its own fails.
    for (int i = 0; i < 2; i++) {
        HarqPtr h = new_harq();
        EXPECT_EQ(lte_harq_process_decode(h.get(), out.data(), llr[i].data(),
                                          params(a, g, rvs[i], true, nl_qm)),
                  -1);
    }
    // Combined they decode; the HARQ buffers keep the sums between calls.
    HarqPtr h = new_harq();
    int ok_at = -1;
    for (int i = 0; i < 4 && ok_at < 0; i++) {
        const int v = lte_harq_process_decode(h.get(), out.data(), llr[i].data(),
                                              params(a, g, rvs[i], i == 0, nl_qm));
        if (v == 0)
            ok_at = i;
    }
    EXPECT_GE(ok_at, 1);
    EXPECT_EQ(out, tb);

    // Combine-only calls, then one decode: the same sum.
    HarqPtr h2 = new_harq();
    for (int i = 0; i < ok_at; i++)
        lte_harq_process_start(h2.get(), llr[i].data(), params(a, g, rvs[i], i == 0, nl_qm));
    std::vector<uint8_t> out2(tb.size());
    EXPECT_EQ(lte_harq_process_decode(h2.get(), out2.data(), llr[ok_at].data(),
                                      params(a, g, rvs[ok_at], false, nl_qm)),
              0);
    EXPECT_EQ(out2, tb);
}

// The buffers add with signed 8-bit saturation: two strong transmissions of
// the same rv saturate instead of wrapping.
TEST_F(LteHarqTest, CombiningSaturates)
{
    std::mt19937 rng(6);
    const int a = 1000, g = 3200;
    const std::vector<uint8_t> tb = make_tb(a, rng);
    const std::vector<int8_t> llr = to_llr(encode_tb(tb, g, 2, 0, 0), 100, 0, rng);
    HarqPtr h = new_harq();
    lte_harq_process_start(h.get(), llr.data(), params(a, g, 0, true));
    lte_harq_process_start(h.get(), llr.data(), params(a, g, 0, false));
    int pos = 0, neg = 0;
    const LteHarqCodeBlock *cb = &h->cbs[0];
    for (int i = 0; i < 3 * cb->k_pi; i++) {
        pos += cb->soft_buf[i] == 127;
        neg += cb->soft_buf[i] == -128;
        ASSERT_TRUE(cb->soft_buf[i] == 0 || cb->soft_buf[i] == 127 || cb->soft_buf[i] == -128);
    }
    EXPECT_GT(pos, 0);
    EXPECT_GT(neg, 0);
    EXPECT_EQ(pos + neg, g < 3 * cb->k_pi - cb->n_d * 3 ? g : pos + neg);
    std::vector<uint8_t> out(tb.size());
    EXPECT_EQ(lte_harq_process_decode(h.get(), out.data(), llr.data(), params(a, g, 0, false)), 0);
    EXPECT_EQ(out, tb);
}

// New data, or a changed size, clears the buffers; the same size without
// the flag keeps them.
TEST_F(LteHarqTest, NewDataOrNewSizeClearsTheBuffers)
{
    std::mt19937 rng(7);
    const int a = 1992, g = 6000;
    const std::vector<uint8_t> x = make_tb(a, rng), y = make_tb(a, rng);
    const std::vector<int8_t> lx = to_llr(encode_tb(x, g, 2, 0, 0), 20, 0, rng);
    const std::vector<int8_t> ly = to_llr(encode_tb(y, g, 2, 0, 0), 10, 0, rng);
    std::vector<uint8_t> out(x.size());

    HarqPtr h = new_harq();
    lte_harq_process_start(h.get(), lx.data(), params(a, g, 0, true));
    // Same size, no flag: X (stronger) still dominates the sum.
    EXPECT_EQ(lte_harq_process_decode(h.get(), out.data(), ly.data(), params(a, g, 0, false)), 0);
    EXPECT_EQ(out, x);
    // The flag clears: Y alone.
    lte_harq_process_start(h.get(), lx.data(), params(a, g, 0, true));
    EXPECT_EQ(lte_harq_process_decode(h.get(), out.data(), ly.data(), params(a, g, 0, true)), 0);
    EXPECT_EQ(out, y);

    // A different size clears even without the flag.
    const int a2 = 1960;
    const std::vector<uint8_t> z = make_tb(a2, rng);
    const std::vector<int8_t> lz = to_llr(encode_tb(z, g, 2, 0, 0), 10, 0, rng);
    std::vector<uint8_t> out2(z.size());
    EXPECT_EQ(lte_harq_process_decode(h.get(), out2.data(), lz.data(), params(a2, g, 0, false)), 0);
    EXPECT_EQ(out2, z);
}

// ---- Verdict rules ----

TEST_F(LteHarqTest, VerdictRules)
{
    std::mt19937 rng(8);
    // C = 1: the block's CRC-24A is the verdict; the output holds A + 24 bits.
    {
        const int a = 808, g = 2400;
        const std::vector<uint8_t> tb = make_tb(a, rng, true);
        const std::vector<int8_t> llr = to_llr(encode_tb(tb, g, 2, 0, 0), 20, 0, rng);
        HarqPtr h = new_harq();
        std::vector<uint8_t> out(tb.size());
        LteHarqResult res;
        lte_harq_process_init(h.get(), out.data(), llr.data(), params(a, g, 0, true, 2, 0, 4));
        EXPECT_EQ(lte_harq_process_wait(h.get(), &res), -1);
        EXPECT_EQ(out, tb); // decided bits are delivered anyway
        EXPECT_EQ(res.count, 1);
        EXPECT_EQ(res.max_its, 4);
    }
    // C > 1, every block CRC-24B fine but the transport-block CRC broken.
    {
        const int a = 30576, g = 40000;
        const std::vector<uint8_t> tb = make_tb(a, rng, true);
        const std::vector<int8_t> llr = to_llr(encode_tb(tb, g, 2, 0, 0), 20, 0, rng);
        HarqPtr h = new_harq();
        std::vector<uint8_t> out(tb.size());
        LteHarqResult res;
        lte_harq_process_init(h.get(), out.data(), llr.data(), params(a, g, 0, true));
        EXPECT_EQ(lte_harq_process_wait(h.get(), &res), -1);
        for (int r = 0; r < h->c; r++)
            EXPECT_EQ(h->cbs[r].result, 0);
        EXPECT_EQ(out, tb);
        EXPECT_EQ(res.count, h->c);
        EXPECT_EQ(res.total_its, h->c);
    }
    // C > 1 with one block wiped out: -1, the other blocks still delivered.
    {
        const int a = 30576, g = 40000;
        const std::vector<uint8_t> tb = make_tb(a, rng);
        std::vector<int8_t> llr = to_llr(encode_tb(tb, g, 2, 0, 0), 20, 0, rng);
        std::fill(llr.begin() + g / 5 * 2, llr.begin() + g / 5 * 3, 0); // block 2
        HarqPtr h = new_harq();
        std::vector<uint8_t> out(tb.size());
        LteHarqResult res;
        lte_harq_process_init(h.get(), out.data(), llr.data(), params(a, g, 0, true, 2, 0, 5));
        EXPECT_EQ(lte_harq_process_wait(h.get(), &res), -1);
        ASSERT_EQ(h->c, 5);
        for (int r = 0; r < 5; r++)
            EXPECT_EQ(h->cbs[r].result, r == 2 ? -1 : 0) << r;
        const int nb = h->cbs[0].block_len / 8;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2 * nb, tb.begin()));
        EXPECT_EQ(res.min_its, 1);
        EXPECT_EQ(res.max_its, 5);
        EXPECT_EQ(res.total_its, 4 + 5);
    }
}

// ---- Statistics record ----

TEST(LteHarqResultTest, ClearAndMerge)
{
    LteHarqResult d, s;
    lte_harq_result_clear(&d);
    EXPECT_EQ(d.min_its | d.max_its | d.total_its | d.count, 0);
    lte_harq_result_clear(&s);
    lte_harq_result_merge(&d, &s); // empty source: nothing
    EXPECT_EQ(d.count, 0);
    s = {3, 7, 20, 4};
    lte_harq_result_merge(&d, &s); // empty destination copies min and max
    EXPECT_EQ(d.min_its, 3);
    EXPECT_EQ(d.max_its, 7);
    EXPECT_EQ(d.total_its, 20);
    EXPECT_EQ(d.count, 4);
    s = {1, 5, 6, 2};
    lte_harq_result_merge(&d, &s);
    EXPECT_EQ(d.min_its, 1);
    EXPECT_EQ(d.max_its, 7);
    EXPECT_EQ(d.total_its, 26);
    EXPECT_EQ(d.count, 6);
    s = {9, 9, 0, 0}; // counts nothing: ignored whatever its fields
    lte_harq_result_merge(&d, &s);
    EXPECT_EQ(d.min_its, 1);
    EXPECT_EQ(d.max_its, 7);
    lte_harq_result_add(&d, 12);
    EXPECT_EQ(d.max_its, 12);
    EXPECT_EQ(d.count, 7);
}

// ---- Worker pool and references ----

struct PoolDeleter {
    void operator()(DsuThreadPool *p) const
    {
        dsu_thread_pool_free(p);
    }
};

std::unique_ptr<DsuThreadPool, PoolDeleter>
make_pool(int n)
{
    DsuThreadPoolParams pp{};
    pp.mode = DSU_POOL_MODE_NORMAL;
    pp.nb_threads = n;
    snprintf(pp.name, sizeof(pp.name), "harq");
    return std::unique_ptr<DsuThreadPool, PoolDeleter>(dsu_thread_pool_new(&pp));
}

TEST_F(LteHarqTest, PoolJobsGiveTheSameResultAsTheCaller)
{
    auto pool = make_pool(3);
    ASSERT_NE(pool, nullptr);
    std::mt19937 rng(9);
    const int a = 75376, g = 90000;
    const std::vector<uint8_t> tb = make_tb(a, rng);
    const std::vector<int8_t> llr = to_llr(encode_tb(tb, g, 6, 0, 0), 3.0, 1.2, rng);
    std::vector<uint8_t> o1(tb.size()), o2(tb.size());
    HarqPtr h1 = new_harq(pool.get()), h2 = new_harq();
    LteHarqResult r1, r2;
    lte_harq_process_init(h1.get(), o1.data(), llr.data(), params(a, g, 0, true, 6));
    lte_harq_process_init(h2.get(), o2.data(), llr.data(), params(a, g, 0, true, 6));
    const int v1 = lte_harq_process_wait(h1.get(), &r1);
    const int v2 = lte_harq_process_wait(h2.get(), &r2);
    EXPECT_EQ(v1, v2);
    EXPECT_EQ(o1, o2);
    EXPECT_EQ(r1.min_its, r2.min_its);
    EXPECT_EQ(r1.max_its, r2.max_its);
    EXPECT_EQ(r1.total_its, r2.total_its);
    EXPECT_EQ(r1.count, 13);
    EXPECT_EQ(v1, 0);
    EXPECT_EQ(o1, tb);
}

// References taken and dropped from several threads while the jobs run;
// the last drop waits for them and frees everything (checked by the
// sanitizer build).
TEST_F(LteHarqTest, ReferencesFromSeveralThreads)
{
    auto pool = make_pool(2);
    std::mt19937 rng(10);
    const int a = 30576, g = 40000;
    const std::vector<uint8_t> tb = make_tb(a, rng);
    const std::vector<int8_t> llr = to_llr(encode_tb(tb, g, 2, 0, 0), 20, 0, rng);
    for (int round = 0; round < 4; round++) {
        LteHarqProcess *h = lte_harq_process_new(pool.get());
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> out(tb.size());
        lte_harq_process_init(h, out.data(), llr.data(), params(a, g, 0, true));
        std::vector<std::thread> th;
        for (int t = 0; t < 4; t++)
            th.emplace_back([h] {
                for (int i = 0; i < 20000; i++)
                    lte_harq_process_unref(lte_harq_process_ref(h));
                lte_harq_process_ref(h);
            });
        for (auto &t : th)
            t.join();
        EXPECT_EQ(h->ref_count, 5);
        for (int t = 0; t < 4; t++)
            lte_harq_process_unref(h);
        EXPECT_EQ(lte_harq_process_wait(h, nullptr), 0);
        EXPECT_EQ(out, tb);
        if (round & 1) {
            // The last reference dropped on another thread while jobs run.
            lte_harq_process_init(h, out.data(), llr.data(), params(a, g, 0, false));
            std::thread([h] { lte_harq_process_unref(h); }).join();
        } else {
            lte_harq_process_unref(h);
        }
    }
}

// ---- BLER over AWGN: falls with SNR and with combining ----

TEST_F(LteHarqTest, BlerFallsWithSnrAndWithCombining)
{
    std::mt19937 rng(11);
    const int a = 1032, nl_qm = 2, g = 2160; // code rate about 0.49
    const int trials = 30;
    constexpr int NP = 5;
    const double snr_db[NP] = {-6.0, -5.0, -4.0, -2.0, -0.5}; // Es/N0 of the coded bits
    int fail1[NP] = {}, fail2[NP] = {};
    for (int si = 0; si < NP; si++) {
        const double sigma = 4.0 / std::sqrt(2.0 * std::pow(10.0, snr_db[si] / 10.0));
        for (int t = 0; t < trials; t++) {
            const std::vector<uint8_t> tb = make_tb(a, rng);
            const std::vector<int8_t> l0 = to_llr(encode_tb(tb, g, nl_qm, 0, 0), 4.0, sigma, rng);
            const std::vector<int8_t> l2 = to_llr(encode_tb(tb, g, nl_qm, 2, 0), 4.0, sigma, rng);
            std::vector<uint8_t> out(tb.size());
            HarqPtr h = new_harq();
            const int v1 = lte_harq_process_decode(h.get(), out.data(), l0.data(),
                                                   params(a, g, 0, true, nl_qm));
            fail1[si] += v1 != 0 || out != tb;
            const int v2 = lte_harq_process_decode(h.get(), out.data(), l2.data(),
                                                   params(a, g, 2, false, nl_qm));
            fail2[si] += v2 != 0 || out != tb;
        }
        printf("Es/N0 %.1f dB: BLER %.3f one transmission, %.3f two\n", snr_db[si],
               (double)fail1[si] / trials, (double)fail2[si] / trials);
    }
    for (int si = 0; si + 1 < NP; si++) {
        EXPECT_GE(fail1[si], fail1[si + 1]);
        EXPECT_GE(fail2[si], fail2[si + 1]);
    }
    for (int si = 0; si < NP; si++)
        EXPECT_LE(fail2[si], fail1[si]);
    EXPECT_EQ(fail1[0], trials);
    EXPECT_EQ(fail1[NP - 1], 0);
    EXPECT_GT(fail2[0], trials / 2);
    EXPECT_EQ(fail2[NP - 1], 0);
    // Somewhere a second transmission turns failures into successes.
    int gain = 0;
    for (int si = 0; si < NP; si++)
        gain += fail1[si] - fail2[si];
    EXPECT_GT(gain, trials);
}

} // namespace
