// The kernels read and write nothing past the last entry of their arrays:
// every array ends where an inaccessible page begins, so a stray access of
// a vector load or store past the end stops the test.
#include "mimo_test_util.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace mimo_test;

namespace
{

/// @p n floats ending exactly at the start of a page without access.
class PageEnd
{
  public:
    explicit PageEnd(size_t n_floats) : bytes_(n_floats * sizeof(float))
    {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        const size_t data_pages = (bytes_ + page - 1) / page;
        len_ = (data_pages + 1) * page;
        void *m = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        map_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t *>(m);
        if (map_)
            mprotect(map_ + data_pages * page, page, PROT_NONE);
        data_ = map_ ? reinterpret_cast<float *>(map_ + data_pages * page - bytes_) : nullptr;
    }
    ~PageEnd()
    {
        if (map_)
            munmap(map_, len_);
    }
    bool ok() const
    {
        return data_ != nullptr;
    }
    float *f()
    {
        return data_;
    }
    CFloat *c()
    {
        return reinterpret_cast<CFloat *>(data_);
    }
    /// Random values in every float.
    void fill(std::mt19937 &rng)
    {
        std::normal_distribution<float> g(0.0f, 0.7f);
        for (size_t k = 0; k < bytes_ / sizeof(float); k++)
            data_[k] = g(rng);
    }

  private:
    size_t bytes_, len_ = 0;
    uint8_t *map_ = nullptr;
    float *data_ = nullptr;
};

class MimoBoundsTest : public ::testing::Test
{
  protected:
    MxcsrScope csr_;
};

TEST(MimoBoundsDeathTest, PastTheEndStops)
{
    PageEnd a(6);
    ASSERT_TRUE(a.ok());
    a.f()[5] = 1.0f;
    EXPECT_DEATH(
            {
                volatile float *p = a.f();
                p[6] = p[5];
            },
            "");
}

TEST_F(MimoBoundsTest, EqualisersStayInsideTheirRows)
{
    std::mt19937 rng(41);
    for (int pair = 0; pair <= 1; pair++)
        for (int L : {3, 8})
            for (int n_rx : {1, 4})
                for (int count : kernel_counts()) {
                    if (count == 0)
                        continue;
                    const int per = pair ? 2 : 1, re = per * count;
                    // Strides equal to the row lengths: the last row of every
                    // array ends at the page.
                    PageEnd h(2 * (size_t)n_rx * L * count), y(2 * (size_t)n_rx * re),
                            x(2 * (size_t)L * re), w((size_t)L * re);
                    ASSERT_TRUE(h.ok() && y.ok() && x.ok() && w.ok());
                    h.fill(rng);
                    y.fill(rng);
                    if (pair)
                        mimo_mmse_equalize_pair(x.c(), w.f(), re, L, n_rx, h.c(), count, 2.8f, 0.3f,
                                                1.0f, y.c(), re, count);
                    else
                        mimo_mmse_equalize(x.c(), w.f(), re, L, n_rx, h.c(), count, 2.8f, 0.3f,
                                           1.0f, y.c(), re, count);
                    EXPECT_TRUE(std::isfinite(x.f()[2 * L * re - 1]));
                    EXPECT_GT(w.f()[L * re - 1], 0.0f);
                }
}

TEST_F(MimoBoundsTest, MetricsStayInsideTheirRows)
{
    std::mt19937 rng(42);
    for (int count : kernel_counts()) {
        if (count == 0)
            continue;
        for (int n_tx = 1; n_tx <= 4; n_tx++) {
            PageEnd h(2 * (size_t)4 * n_tx * count);
            ASSERT_TRUE(h.ok());
            h.fill(rng);
            // The SINR rows use the channel's stride: n_tx rows of count.
            PageEnd s((size_t)n_tx * count);
            mimo_compute_sinr(s.f(), h.c(), count, 4, n_tx, count, 0.1f);
            EXPECT_GT(s.f()[n_tx * count - 1], 0.0f);
            PageEnd e((size_t)n_tx * count);
            e.fill(rng);
            for (int k = 0; k < n_tx * count; k++)
                e.f()[k] = std::fabs(e.f()[k]);
            EXPECT_TRUE(std::isfinite(mimo_compute_eesm(e.f(), count, n_tx, count, 3.0f)));
            PageEnd wp(2 * (size_t)n_tx * 2);
            wp.fill(rng);
            EXPECT_GT(mimo_compute_precoded_power(h.c(), count, 4, n_tx, count, wp.c(), 2), 0.0f);
        }
    }
}

} // namespace
