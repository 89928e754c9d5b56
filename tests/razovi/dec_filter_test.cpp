// Decimation chains: structure, output against a direct double-precision
// cascade of the stage filters, block-size invariance, delay measurement;
// and the byte-matrix transpose.
#include "razovi/dec_filter.h"

#include "filter/dec_filter_int.h"
#include "resamp/resampler_int.h"

#include "razovi/filter_design.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

using cvec = std::vector<CFloat>;

struct Sink {
    cvec out;
    int calls = 0;
    int zero_calls = 0;
    const void *last_ptr = nullptr;
};

void
sink_cb(void *opaque, const void *samples, int length, int count)
{
    Sink *s = static_cast<Sink *>(opaque);
    EXPECT_EQ(length, count);
    const CFloat *x = static_cast<const CFloat *>(samples);
    s->out.insert(s->out.end(), x, x + count);
    s->calls++;
    s->zero_calls += count == 0;
    s->last_ptr = samples;
}

// 16-byte aligned sample storage.
struct AlignedVec {
    CFloat *p;
    explicit AlignedVec(size_t n)
    {
        p = static_cast<CFloat *>(std::aligned_alloc(32, ((n * sizeof(CFloat) + 31) / 32) * 32));
    }
    ~AlignedVec()
    {
        std::free(p);
    }
};

cvec
random_vec(int n, unsigned seed)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    cvec v(n);
    for (auto &x : v)
        x = CFloat{u(g), u(g)};
    return v;
}

std::vector<int>
stage_downs(const DecFilter *f)
{
    std::vector<int> v;
    for (int i = 0; i < f->n_stages; i++)
        v.push_back((int)f->stages[i].down);
    return v;
}

TEST(DecFilter, Structure)
{
    Sink s;
    struct {
        int n;
        std::vector<int> downs;
    } cases[] = {{1, {1}},           {2, {1, 2}},        {3, {1, 3}},
                 {12, {1, 3, 2, 2}}, {18, {1, 3, 3, 2}}, {16, {1, 2, 2, 2, 2}}};
    for (auto &c : cases) {
        DecFilter *f = dec_filter_init(c.n, sink_cb, &s, 0.3f);
        ASSERT_NE(f, nullptr) << c.n;
        EXPECT_EQ(stage_downs(f), c.downs) << c.n;
        for (int i = 0; i < f->n_stages; i++) {
            EXPECT_EQ(f->stages[i].largest_piece, 1024);
            int own = i == 0 ? 1026 : (f->stages[i].down == 3 ? 344 : 514);
            EXPECT_EQ(f->stages[i].capacity, own + (i + 1 < f->n_stages ? 1024 : 0));
        }
        // Only the last stage of 2 uses the caller's cutoff.
        for (int i = 1; i < f->n_stages; i++) {
            const Resampler *r = static_cast<const Resampler *>(f->stages[i].context);
            bool callers = c.n % 2 == 0 && i == f->n_stages - 1;
            std::vector<float> h(16);
            design_lowpass_sinc(h.data(), 16, callers ? 0.3f : 0.142f, kaiser_beta(57.64f));
            // First coefficient of the first phase (either layout).
            EXPECT_FLOAT_EQ(r->coefs[0], h[0]) << c.n << " stage " << i;
        }
        dec_filter_end(f);
    }
    for (int n : {5, 7, 10, 14, 25})
        EXPECT_EQ(dec_filter_init(n, sink_cb, &s, 0.3f), nullptr) << n;
}

TEST(DecFilterDeathTest, FactorBelowOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Sink s;
    EXPECT_DEATH(dec_filter_init(0, sink_cb, &s, 0.3f), "n == 1");
}

// Direct cascade: each stage y[k] = sum_r x[k M + r] h[r] over complete windows.
cvec
cascade_ref(const cvec &x, int n, float cutoff)
{
    std::vector<std::pair<int, float>> stages;
    int m = n;
    while (m % 3 == 0) {
        stages.push_back({3, 0.142f});
        m /= 3;
    }
    while (m > 2) {
        stages.push_back({2, 0.142f});
        m /= 2;
    }
    if (m == 2)
        stages.push_back({2, cutoff});
    cvec cur = x;
    for (auto &st : stages) {
        std::vector<float> h(16);
        design_lowpass_sinc(h.data(), 16, st.second, kaiser_beta(57.64f));
        cvec next;
        for (size_t k = 0; k * st.first + 16 <= cur.size(); k++) {
            double re = 0, im = 0;
            for (int r = 0; r < 16; r++) {
                re += cur[k * st.first + r].re * (double)h[r];
                im += cur[k * st.first + r].im * (double)h[r];
            }
            next.push_back(CFloat{(float)re, (float)im});
        }
        cur = next;
    }
    return cur;
}

class DecFilterChainTest : public ::testing::TestWithParam<int>
{
};

TEST_P(DecFilterChainTest, MatchesCascadeForAnyBlocks)
{
    int n = GetParam();
    const int len = 9000;
    cvec x = random_vec(len, 7u * n);
    cvec ref = cascade_ref(x, n, 0.2f);

    AlignedVec buf(len + 8);
    std::memcpy(buf.p, x.data(), len * sizeof(CFloat));
    Sink whole;
    DecFilter *f = dec_filter_init(n, sink_cb, &whole, 0.2f);
    ASSERT_NE(f, nullptr);
    dec_filter_process(f, buf.p, len);
    dec_filter_end(f);
    // Every output the input allows, less one batch per stage.
    ASSERT_GE(whole.out.size() + 4, ref.size());
    ASSERT_LE(whole.out.size(), ref.size());
    for (size_t k = 0; k < whole.out.size(); k++) {
        ASSERT_NEAR(whole.out[k].re, ref[k].re, 2e-5) << k;
        ASSERT_NEAR(whole.out[k].im, ref[k].im, 2e-5) << k;
    }

    // Blocks of varied sizes, aligned and misaligned: the same samples.
    std::mt19937 g(n);
    Sink pieces;
    f = dec_filter_init(n, sink_cb, &pieces, 0.2f);
    AlignedVec blk(3000);
    int off = 0;
    while (off < len) {
        int sizes[] = {1, 5, 16, 700, 1023, 1024, 2500};
        int p = std::min(sizes[g() % 7], len - off);
        int shift = (g() % 3 == 0) ? 1 : 0; // 8-byte offset: not 16-byte aligned
        std::memcpy(blk.p + shift, x.data() + off, p * sizeof(CFloat));
        dec_filter_process(f, blk.p + shift, p);
        off += p;
    }
    dec_filter_end(f);
    ASSERT_EQ(pieces.out.size(), whole.out.size());
    EXPECT_EQ(std::memcmp(pieces.out.data(), whole.out.data(), whole.out.size() * sizeof(CFloat)),
              0);
}

INSTANTIATE_TEST_SUITE_P(Factors, DecFilterChainTest,
                         ::testing::Values(1, 2, 3, 4, 6, 12, 16, 27, 48));

TEST(DecFilter, DcSettlesAtOne)
{
    for (int n : {2, 3, 12}) {
        Sink s;
        DecFilter *f = dec_filter_init(n, sink_cb, &s, 0.142f);
        AlignedVec x(4096);
        for (int i = 0; i < 4096; i++)
            x.p[i] = CFloat{1.0f, 0.0f};
        dec_filter_process(f, x.p, 4096);
        dec_filter_end(f);
        ASSERT_GT(s.out.size(), 20u);
        for (size_t k = 10; k < s.out.size(); k++)
            EXPECT_NEAR(s.out[k].re, 1.0f, 1e-5) << n << " " << k;
    }
}

TEST(DecFilter, FactorOneAndEmptyCalls)
{
    Sink s;
    DecFilter *f = dec_filter_init(1, sink_cb, &s, 0.1f);
    AlignedVec x(64);
    for (int i = 0; i < 64; i++)
        x.p[i] = CFloat{(float)i, 1.0f};
    dec_filter_process(f, x.p, 64); // straight from the caller's array
    EXPECT_EQ(s.last_ptr, x.p);
    dec_filter_process(f, x.p + 1, 10); // misaligned: through the copy stage
    EXPECT_NE(s.last_ptr, x.p + 1);
    ASSERT_EQ(s.out.size(), 74u);
    EXPECT_EQ(s.out[64].re, 1.0f);
    dec_filter_process(f, x.p, 0);
    EXPECT_EQ(s.zero_calls, 1);
    dec_filter_end(f);

    Sink t;
    DecFilter *g = dec_filter_init(6, sink_cb, &t, 0.1f);
    dec_filter_process(g, x.p, 0);
    EXPECT_EQ(t.calls, 0);
    dec_filter_end(g);
}

// The half-height point of the step response of the reference cascade.
int
ref_delay(int n, float cutoff)
{
    int len = std::max(32 * n, 1024);
    cvec x(len, CFloat{0, 0});
    for (int i = 20 * n; i < len; i++)
        x[i].re = 1.0f;
    cvec y = cascade_ref(x, n, cutoff);
    for (size_t k = 0; k < y.size(); k++)
        if (y[k].re >= 0.5f)
            return n * (int)k - 20 * n;
    return -21 * n;
}

TEST(DecFilter, MeasureDelay)
{
    EXPECT_EQ(dec_filter_measure_delay(1, 0.1f), 0);
    for (int n : {2, 3, 4, 12, 24})
        EXPECT_EQ(dec_filter_measure_delay(n, 73.0f / 512), ref_delay(n, 73.0f / 512)) << n;
    // Output k of a stage windows inputs k M .. k M + 15: the half-height
    // point comes before the step by about the filters' group delay.
    EXPECT_LT(dec_filter_measure_delay(12, 73.0f / 512), 0);
    EXPECT_EQ(dec_filter_measure_delay(5, 0.1f), INT32_MIN);
}

TEST(CopyInterleave, RowsAndBack)
{
    const uint8_t rows[] = {'a', 'b', 'c', 'x', 'y', 'z'};
    uint8_t packed[6], back[6];
    copy_interleave(packed, 2, rows, 3, 2, 3);
    EXPECT_EQ(std::memcmp(packed, "axbycz", 6), 0);
    copy_interleave(back, 3, packed, 2, 3, 2);
    EXPECT_EQ(std::memcmp(back, rows, 6), 0);

    std::mt19937 g(3);
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 33}) {
        for (int len : {1, 2, 3, 4, 6, 7, 8, 15, 16, 17, 40}) {
            for (int pad : {0, 3}) {
                int ss = len + pad, ds = n + (pad ? 1 : 0);
                std::vector<uint8_t> src(n * ss), dst(len * ds, 0xEE), want(len * ds, 0xEE);
                for (auto &b : src)
                    b = (uint8_t)g();
                for (int r = 0; r < len; r++)
                    for (int c = 0; c < n; c++)
                        want[r * ds + c] = src[c * ss + r];
                copy_interleave(dst.data(), ds, src.data(), ss, n, len);
                ASSERT_EQ(dst, want) << n << " " << len << " " << pad;
            }
        }
    }
}

} // namespace
