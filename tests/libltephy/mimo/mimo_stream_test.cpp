// The threads of a receive stream that run the MIMO kernels (its slot and
// symbol callbacks, on the uplink pool and on the thread pushing samples)
// use the physical layer's floating-point control word.
#include "mimo_test_util.h"

#include "libcutils/job.h"
#include "radio/lte_input.h"

#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <stdio.h>
#include <vector>

using namespace mimo_test;

namespace
{

/// Control word and flush-to-zero EESM result seen by each callback.
struct Seen {
    std::mutex lock;
    std::vector<unsigned> csr;
    std::vector<float> eesm;
    void record()
    {
        const unsigned c = _mm_getcsr() & ~0x3Fu; // the control bits, not the sticky flags
        const std::vector<float> high(8, 200.0f); // terms of exp(-100): denormal
        const float e = mimo_compute_eesm(high.data(), 8, 1, 8, 2.0f);
        std::lock_guard<std::mutex> g(lock);
        csr.push_back(c);
        eesm.push_back(e);
    }
};

void
on_slot(void *opaque, int64_t, CFloat *, int)
{
    static_cast<Seen *>(opaque)->record();
}

void
on_symbol(void *opaque, CFloat *, int, int)
{
    static_cast<Seen *>(opaque)->record();
}

struct Reader {
    LteInput *in;
    int n_samples;
};

/// The RF port's read thread: pushes 2 ms of silence.
void *
reader_main(void *opaque)
{
    Reader *r = static_cast<Reader *>(opaque);
    std::vector<CFloat> z((size_t)r->n_samples, CFloat{0, 0});
    const CFloat *p = z.data();
    for (int k = 0; k < 4; k++)
        lte_input_push_samples(r->in, &p, r->n_samples / 4);
    return nullptr;
}

TEST(MimoStreamThreads, ReceiveStreamCallbacksRunWithFlushToZero)
{
    const unsigned saved = _mm_getcsr();
    for (int with_pool = 0; with_pool <= 1; with_pool++) {
        // The pool is made before the control word is set: its workers set it.
        _mm_setcsr(0x1F80);
        DsuThreadPool *pool = nullptr;
        if (with_pool) {
            DsuThreadPoolParams pp = {};
            pp.nb_threads = 2;
            snprintf(pp.name, sizeof(pp.name), "ul");
            pool = dsu_thread_pool_new(&pp);
            ASSERT_NE(pool, nullptr);
        }
        // What the physical layer's start-up does on the main thread before
        // the radio threads start.
        _mm_setcsr(PHY_LIB_MXCSR);

        LteInputConfig ic;
        lte_input_stream_config_init(&ic);
        ic.sample_rate = 1920000;
        ic.rate_mult = 1;
        ic.mu = 0;
        ic.n_ant = 1;
        ic.pool = pool;
        ic.prach_pool = pool;
        LteInput *in = lte_input_create_async(&ic);
        ASSERT_NE(in, nullptr);
        Seen seen;
        LteInputDemodDesc d{};
        d.opaque = &seen;
        d.slot_start_cb = on_slot;
        d.symbol_cb = on_symbol;
        d.first_sc = -36;
        d.n_sc = 72;
        ASSERT_NE(lte_input_add_demod(in, &d), nullptr);

        Reader r{in, 2 * 1920};
        DsuThread *th = nullptr;
        ASSERT_EQ(dsu_thread_create(&th, reader_main, &r, nullptr), 0);
        dsu_thread_join(th, nullptr);
        lte_input_stop(in);
        lte_input_end(in);
        if (pool)
            dsu_thread_pool_free(pool);

        std::lock_guard<std::mutex> g(seen.lock);
        EXPECT_GE(seen.csr.size(), 2u) << "pool " << with_pool;
        for (size_t k = 0; k < seen.csr.size(); k++) {
            EXPECT_EQ(seen.csr[k], PHY_LIB_MXCSR) << "pool " << with_pool << " call " << k;
            EXPECT_EQ(seen.eesm[k], std::numeric_limits<float>::infinity());
        }
    }
    _mm_setcsr(saved);
}

} // namespace
