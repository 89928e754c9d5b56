// Receive stream: long symbols of a secondary stream, gathered over
// several main symbols, and their life cycle.
#include "stream_test_util.h"

namespace
{

/* ---- Long symbols of a secondary stream ---- */

struct LongCase {
    const char *name;
    int fft_len;
    int cp;
    int n_rep;
    float offset;
    int cyclic_shift;
    int large;
};

class LongSymbols : public ::testing::TestWithParam<LongCase>
{
};

struct LongDemod {
    std::vector<CFloat> buf;
    int stride = 0;
    int64_t value = -1;
    int calls = 0;
    int reps = 1;
    static void cb(void *opaque, CFloat *b, int stride, int64_t value, int, LteInputDemod *)
    {
        LongDemod *d = static_cast<LongDemod *>(opaque);
        d->calls++;
        d->stride = stride;
        d->value = value;
        d->buf.assign(b, b + (size_t)stride * d->reps);
    }
};

TEST_P(LongSymbols, GatheredAndTransformed)
{
    const LongCase &c = GetParam();
    const int rm = 16, n_sc = 139, first = -70;
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = rm * 1920000;
    ic.rate_mult = rm;
    ic.n_ant = 1;
    PoolPtr pool = make_pool(2);
    ic.pool = pool.get();
    ic.prach_pool = pool.get();
    LteInput *in = lte_input_create_async(&ic);
    LongDemod ld;
    ld.reps = c.n_rep;
    LteInputDemodDesc d{};
    d.opaque = &ld;
    d.long_symbol_cb = LongDemod::cb;
    LteInputDemod *reg = lte_input_add_demod(in, &d);
    int si = lte_input_add_stream(reg, LTE_IST_PRACH, c.fft_len, 1, 2, 1, c.offset, c.large);
    int64_t start = 30720 + 1000 + c.cp;
    lte_input_add_symbol(reg, si, start, c.cyclic_shift, c.n_rep, 1234, first, n_sc);

    // The preamble: sum_k X[k] e^(j 2 pi (k + offset) (t - start) / N), prefix included.
    std::vector<Cd> X(n_sc);
    for (int k = 0; k < n_sc; k++)
        X[k] = Cd(qpsk(9, 0, 0, k));
    int64_t len = 3 * 30720;
    std::vector<CFloat> sig((size_t)len, CFloat{0, 0});
    int N = c.fft_len;
    std::vector<Cd> tw(N);
    for (int n = 0; n < N; n++)
        tw[n] = std::polar(1.0, 2 * M_PI * n / N);
    for (int64_t t = start - c.cp; t < start + (int64_t)c.n_rep * N; t++) {
        int64_t u = t - start;
        Cd acc = 0;
        for (int k = 0; k < n_sc; k++) {
            int64_t m = (((first + k) * u) % N + N) % N;
            acc += X[k] * tw[m];
        }
        acc *= std::polar(1.0, 2 * M_PI * c.offset * (double)u / N);
        sig[t] = CFloat{(float)acc.real(), (float)acc.imag()};
    }
    const CFloat *p = sig.data();
    for (int64_t off = 0; off < len; off += 3000) {
        const CFloat *q = p + off;
        lte_input_push_samples(in, &q, (int)std::min<int64_t>(3000, len - off));
    }
    lte_input_stop(in);
    ASSERT_EQ(ld.calls, 1);
    EXPECT_EQ(ld.value, 1234);
    const void *perm = nullptr;
    int pk = lte_input_get_fft_perm(reg, si, &perm);
    EXPECT_EQ(pk, c.large ? 1 : 0);
    double err = 0, ref = 0;
    for (int r = 0; r < c.n_rep; r++)
        for (int k = 0; k < n_sc; k++) {
            int sc = first + k;
            size_t idx;
            if (pk == 1)
                idx = static_cast<const uint16_t *>(perm)[(sc + N) % N];
            else
                idx = (size_t)(sc + N / 2);
            Cd y = Cd(to_cx(ld.buf[(size_t)r * ld.stride + idx])) / (double)N;
            // A window rotated by the cyclic shift: a linear phase.
            Cd want = X[k] * std::polar(1.0, 2 * M_PI * sc * c.cyclic_shift / N);
            err += std::norm(y - want);
            ref += std::norm(want);
        }
    EXPECT_LT(std::sqrt(err / ref), 1e-3);
    lte_input_end(in);
}

const LongCase long_cases[] = {
        {"one", 24576, 3168, 1, 0, 0, 0},
        {"two_reps_offset_shift", 24576, 3168, 2, 0.5f, 839, 0},
        {"short_fft", 4096, 1024, 2, 0, 17, 0},
        {"large_fft", 24576, 3168, 1, 0, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Streams, LongSymbols, ::testing::ValuesIn(long_cases),
                         [](const testing::TestParamInfo<LongCase> &i) {
                             return std::string(i.param.name);
                         });

// Long symbols registered while the stream searches for synchronisation
// (late ones, already under way, and ones starting just ahead) can never be
// completed: each is handed to its users as NULL, in start order, as soon as
// the timestamp passes its start, so that the gathering list stays bounded
// however long the search lasts. After synchronisation they are gathered
// again.
struct LateLong {
    std::mutex mu;
    std::vector<int64_t> values; // delivery order
    int nulls = 0, full = 0;
    static void cb(void *opaque, CFloat *b, int, int64_t value, int, LteInputDemod *)
    {
        LateLong *l = static_cast<LateLong *>(opaque);
        std::lock_guard<std::mutex> g(l->mu);
        l->values.push_back(value);
        (b ? l->full : l->nulls)++;
    }
    int delivered()
    {
        std::lock_guard<std::mutex> g(mu);
        return (int)values.size();
    }
};

class LongSymbolLife : public ::testing::TestWithParam<int>
{
};

TEST_P(LongSymbolLife, DroppedWhileSearchingAreReleasedAtOnce)
{
    const int threads = GetParam(), sf = 1920, fft = 1536, slots = 300;
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = sf * 1000;
    ic.rate_mult = 1;
    ic.n_ant = 1;
    PoolPtr pool = threads ? make_pool(threads) : PoolPtr();
    ic.pool = pool.get();
    ic.prach_pool = pool.get();
    LteInput *in = lte_input_create_async(&ic);
    ASSERT_NE(in, nullptr);
    SyncDemod sd;
    LteInputDemodDesc sdd{};
    sdd.opaque = &sd;
    sdd.sync_cb = SyncDemod::sync;
    lte_input_add_demod(in, &sdd);
    LateLong ll;
    LteInputDemodDesc d{};
    d.opaque = &ll;
    d.long_symbol_cb = LateLong::cb;
    LteInputDemod *reg = lte_input_add_demod(in, &d);
    int si = lte_input_add_stream(reg, LTE_IST_PRACH, fft, 1, 2, 1, 0.0f, 0);
    std::vector<CFloat> z((size_t)sf, CFloat{0, 0});
    const CFloat *p = z.data();
    int64_t registered = 0;
    int most_pending = 0;
    for (int i = 0; i < slots; i++) {
        int64_t ts = lte_input_get_timestamp(in);
        // One already under way, one starting within the samples pushed next.
        lte_input_add_symbol(reg, si, ts - 500, 0, 2, 2 * i, -70, 139);
        lte_input_add_symbol(reg, si, ts + 700, 0, 2, 2 * i + 1, -70, 139);
        registered += 2;
        lte_input_push_samples(in, &p, sf);
        lte_input_stop(in); // waits for the long-symbol jobs
        most_pending = std::max(most_pending, (int)(registered - ll.delivered()));
    }
    EXPECT_LE(most_pending, 1);
    EXPECT_EQ(ll.delivered(), registered);
    EXPECT_EQ(ll.nulls, registered);
    // Each exactly once; without a pool also in start order (the jobs of a
    // pool may finish in any order).
    std::vector<int64_t> v = ll.values;
    if (threads)
        std::sort(v.begin(), v.end());
    for (int i = 0; i < (int)v.size(); i++)
        ASSERT_EQ(v[i], i);

    // Synchronised again: a long symbol inside the time taken is gathered.
    lte_input_sync_start(in, 0, 0);
    int64_t ts = lte_input_get_timestamp(in);
    lte_input_add_symbol(reg, si, ts + 300, 0, 2, 9999, -70, 139);
    for (int i = 0; i < 3; i++)
        lte_input_push_samples(in, &p, sf);
    lte_input_stop(in);
    EXPECT_EQ(ll.full, 1);
    EXPECT_EQ(ll.values.back(), 9999);
    lte_input_end(in);
}

INSTANTIATE_TEST_SUITE_P(Streams, LongSymbolLife, ::testing::Values(0, 3),
                         [](const testing::TestParamInfo<int> &i) {
                             return i.param ? std::string("pool") : std::string("inline");
                         });

// A removed demodulator is no longer called for the long symbols still
// gathering: one it shared keeps its other user, one it alone waited for is
// released at once.
TEST(LongSymbolLifeRemove, RemovedUserIsForgotten)
{
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = 1920000;
    ic.rate_mult = 1;
    ic.n_ant = 1;
    LteInput *in = lte_input_create_async(&ic);
    ASSERT_NE(in, nullptr);
    LateLong a, b;
    LteInputDemodDesc da{}, db{};
    da.opaque = &a;
    da.long_symbol_cb = LateLong::cb;
    db.opaque = &b;
    db.long_symbol_cb = LateLong::cb;
    LteInputDemod *ra = lte_input_add_demod(in, &da);
    LteInputDemod *rb = lte_input_add_demod(in, &db);
    int si = lte_input_add_stream(ra, LTE_IST_PRACH, 1536, 1, 1, 1, 0.0f, 0);
    ASSERT_EQ(lte_input_add_stream(rb, LTE_IST_PRACH, 1536, 1, 1, 1, 0.0f, 0), si);
    lte_input_add_symbol(ra, si, 400, 0, 1, 1, -70, 139); // shared
    lte_input_add_symbol(rb, si, 400, 0, 1, 2, -70, 139);
    lte_input_add_symbol(ra, si, 2400, 0, 1, 3, -70, 139); // a alone
    lte_input_add_symbol(rb, si, 4400, 0, 1, 4, -70, 139); // b alone
    lte_input_remove_demod(ra);
    std::vector<CFloat> z(1920, CFloat{0, 0});
    const CFloat *p = z.data();
    for (int i = 0; i < 4; i++)
        lte_input_push_samples(in, &p, 1920);
    lte_input_stop(in);
    EXPECT_TRUE(a.values.empty());
    EXPECT_EQ(b.values, (std::vector<int64_t>{2, 4}));
    EXPECT_EQ(b.full, 2);
    lte_input_end(in);
}

// A demodulator removed while long symbols naming it wait on a busy pool:
// its registration stays alive until they have run (ASan sees any use after
// free), and it is no longer called; the other user still is.
TEST(LongSymbolLifeRemove, RemovedWhileItsJobsAreQueued)
{
    PoolPtr pool = make_pool(1);
    ASSERT_TRUE(pool);
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = 1920000;
    ic.rate_mult = 1;
    ic.n_ant = 1;
    ic.prach_pool = pool.get();
    LteInput *in = lte_input_create_async(&ic);
    ASSERT_NE(in, nullptr);
    LateLong a, b;
    LteInputDemodDesc da{}, db{};
    da.opaque = &a;
    da.long_symbol_cb = LateLong::cb;
    db.opaque = &b;
    db.long_symbol_cb = LateLong::cb;
    LteInputDemod *ra = lte_input_add_demod(in, &da);
    LteInputDemod *rb = lte_input_add_demod(in, &db);
    int si = lte_input_add_stream(ra, LTE_IST_PRACH, 1536, 1, 1, 1, 0.0f, 0);
    ASSERT_EQ(lte_input_add_stream(rb, LTE_IST_PRACH, 1536, 1, 1, 1, 0.0f, 0), si);
    for (int k = 0; k < 4; k++) {
        lte_input_add_symbol(ra, si, 400 + 1920 * k, 0, 1, 10 + k, -70, 139);
        lte_input_add_symbol(rb, si, 400 + 1920 * k, 0, 1, 20 + k, -70, 139);
        lte_input_add_symbol(ra, si, 1000 + 1920 * k, 0, 1, 30 + k, -70, 139); // a alone
    }
    // The pool's only thread waits at a gate: the completed long symbols queue.
    std::atomic<int> gate{0};
    DsuJobList hold;
    dsu_job_list_init(&hold, pool.get(), 0);
    dsu_job_list_add1(
            &hold, nullptr,
            [](DsuJob *, void *o, int) {
                auto *g = static_cast<std::atomic<int> *>(o);
                while (!g->load())
                    sched_yield();
            },
            &gate, 0);
    std::vector<CFloat> z(1920, CFloat{0, 0});
    const CFloat *p = z.data();
    for (int i = 0; i < 5; i++)
        lte_input_push_samples(in, &p, 1920);
    EXPECT_TRUE(a.values.empty());
    lte_input_remove_demod(ra);
    gate.store(1);
    dsu_job_list_wait_all(&hold);
    lte_input_stop(in);
    EXPECT_TRUE(a.values.empty());
    std::vector<int64_t> got = b.values;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int64_t>{20, 21, 22, 23}));
    lte_input_end(in);
}

} // namespace
