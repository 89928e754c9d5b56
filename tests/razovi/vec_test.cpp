// Vector kernels against their plain scalar loops: identical bits for every
// length around the vector widths, at every misalignment, in place too, and
// nothing written outside the destination range.
#include "razovi/vec.h"

#include "kernels_ref.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace
{

const int LENGTHS[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 13, 15, 16, 17, 23, 31, 32, 33, 257};
constexpr int GUARD = 16;
constexpr float SENTINEL = -12345.5f;

// Float buffers a, b, c, dst with room for n elements of `floats_per_elem`
// floats at a given offset (in floats) from a 32-byte boundary.
struct Bufs {
    int n, fpe, off;
    std::vector<float> a, b, c, d;
    float *pa, *pb, *pc, *pd;

    Bufs(int n_, int fpe_, int off_, unsigned seed) : n(n_), fpe(fpe_), off(off_)
    {
        size_t sz = (size_t)n * fpe + 2 * GUARD + 16;
        std::mt19937 g(seed);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        for (auto *v : {&a, &b, &c}) {
            v->resize(sz);
            for (auto &x : *v)
                x = u(g);
        }
        d.assign(sz, SENTINEL);
        for (int i = 0; i < n * fpe; i++)
            d[base() + i] = u(g); // prior content for the accumulating kernels
        pa = a.data() + base();
        pb = b.data() + base();
        pc = c.data() + base();
        pd = d.data() + base();
    }
    size_t base() const
    {
        // std::vector<float> storage is at least 16-byte aligned here; add
        // GUARD floats (64 bytes) and the offset.
        return GUARD + off;
    }
};

struct KernelCase {
    std::string name;
    int fpe; // floats per element: 1 real, 2 complex
    std::function<void(bool ref, float *d, int n, const float *a, const float *b, const float *c)>
            run;
};

const CFloat S{0.75f, -1.5f};

CFloat *
C(float *p)
{
    return reinterpret_cast<CFloat *>(p);
}
const CFloat *
C(const float *p)
{
    return reinterpret_cast<const CFloat *>(p);
}

std::vector<KernelCase>
kernels()
{
    return {
            {"add", 1,
             [](bool r, float *d, int n, const float *a, const float *b, const float *) {
                 (r ? vec_add_ref : vec_add)(d, n, a, b);
             }},
            {"madd_scalar", 1,
             [](bool r, float *d, int n, const float *a, const float *b, const float *) {
                 (r ? vec_madd_scalar_ref : vec_madd_scalar)(d, n, a, b, 0.3f);
             }},
            {"scale", 1,
             [](bool r, float *d, int n, const float *a, const float *, const float *) {
                 (r ? vec_scale_ref : vec_scale)(d, n, a, -1.7f);
             }},
            {"axby", 1,
             [](bool r, float *d, int n, const float *a, const float *b, const float *) {
                 (r ? vec_axby_ref : vec_axby)(d, n, a, b, 0.3f, 1.1f);
             }},
            {"acc_axby", 1,
             [](bool r, float *d, int n, const float *a, const float *b, const float *) {
                 (r ? vec_acc_axby_ref : vec_acc_axby)(d, n, a, b, 0.3f, 1.1f);
             }},
            {"cmul", 2,
             [](bool r, float *d, int n, const float *a, const float *b, const float *) {
                 (r ? vec_cmul_ref : vec_cmul)(C(d), n, C(a), C(b));
             }},
            {"cmul_scalar", 2,
             [](bool r, float *d, int n, const float *a, const float *, const float *) {
                 (r ? vec_cmul_scalar_ref : vec_cmul_scalar)(C(d), n, C(a), S);
             }},
            {"cmadd_scalar", 2,
             [](bool r, float *d, int n, const float *a, const float *b, const float *) {
                 (r ? vec_cmadd_scalar_ref : vec_cmadd_scalar)(C(d), n, C(a), C(b), S);
             }},
            {"cmadd", 2,
             [](bool r, float *d, int n, const float *a, const float *b, const float *c) {
                 (r ? vec_cmadd_ref : vec_cmadd)(C(d), n, C(a), C(b), C(c));
             }},
            {"cmadd_scaled", 2,
             [](bool r, float *d, int n, const float *a, const float *b, const float *c) {
                 (r ? vec_cmadd_scaled_ref : vec_cmadd_scaled)(C(d), n, C(a), C(b), C(c), 0.7f);
             }},
            {"cmul_cmadd_scalar", 2,
             [](bool r, float *d, int n, const float *a, const float *b, const float *c) {
                 (r ? vec_cmul_cmadd_scalar_ref : vec_cmul_cmadd_scalar)(C(d), n, C(a), C(b), C(c),
                                                                         S);
             }},
    };
}

class VecKernelTest : public ::testing::TestWithParam<KernelCase>
{
};

TEST_P(VecKernelTest, MatchesScalarLoopBitForBit)
{
    const KernelCase &k = GetParam();
    for (int n : LENGTHS) {
        for (int off = 0; off < 8; off++) {
            Bufs x(n, k.fpe, off, 17u * n + off), y(n, k.fpe, off, 17u * n + off);
            k.run(false, x.pd, n, x.pa, x.pb, x.pc);
            k.run(true, y.pd, n, y.pa, y.pb, y.pc);
            ASSERT_EQ(std::memcmp(x.d.data(), y.d.data(), x.d.size() * sizeof(float)), 0)
                    << k.name << " n " << n << " off " << off;
            for (size_t i = 0; i < x.base(); i++)
                ASSERT_EQ(x.d[i], SENTINEL) << k.name << " wrote before dst";
            for (size_t i = x.base() + (size_t)n * k.fpe; i < x.d.size(); i++)
                ASSERT_EQ(x.d[i], SENTINEL) << k.name << " wrote after dst, n " << n;
            // In place: dst is the first source.
            Bufs z(n, k.fpe, off, 5u * n + off), w(n, k.fpe, off, 5u * n + off);
            std::memcpy(z.pd, z.pa, (size_t)n * k.fpe * sizeof(float));
            std::memcpy(w.pd, w.pa, (size_t)n * k.fpe * sizeof(float));
            k.run(false, z.pd, n, z.pd, z.pb, z.pc);
            k.run(true, w.pd, n, w.pd, w.pb, w.pc);
            ASSERT_EQ(std::memcmp(z.d.data(), w.d.data(), z.d.size() * sizeof(float)), 0)
                    << k.name << " in place, n " << n << " off " << off;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, VecKernelTest, ::testing::ValuesIn(kernels()),
                         [](const ::testing::TestParamInfo<KernelCase> &i) {
                             return i.param.name;
                         });

// A length of 0 leaves the destination as it was, guard bytes around it
// included, at every alignment; null pointers with length 0 are accepted.
TEST(VecKernels, ZeroLengthWritesNothing)
{
    std::mt19937 g(3);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    alignas(64) float a[4 * GUARD], b[4 * GUARD], c[4 * GUARD], d[4 * GUARD];
    for (float *v : {a, b, c})
        for (int i = 0; i < 4 * GUARD; i++)
            v[i] = u(g);
    for (const KernelCase &k : kernels()) {
        for (int off = 0; off < 8; off++) {
            std::fill(d, d + 4 * GUARD, SENTINEL);
            const int at = GUARD + off;
            k.run(false, d + at, 0, a + at, b + at, c + at);
            for (int i = 0; i < 4 * GUARD; i++)
                ASSERT_EQ(d[i], SENTINEL) << k.name << " off " << off << " wrote float " << i;
        }
        k.run(false, nullptr, 0, nullptr, nullptr, nullptr);
    }
    alignas(64) int16_t s[4 * GUARD];
    for (int off = 0; off < 8; off++) {
        std::fill(s, s + 4 * GUARD, (int16_t)0x5a5a);
        vec_f32_to_s16(s + GUARD + off, a + GUARD + off, 0, 1.0f);
        for (int i = 0; i < 4 * GUARD; i++)
            ASSERT_EQ(s[i], (int16_t)0x5a5a) << "f32_to_s16 off " << off << " wrote sample " << i;
    }
    vec_f32_to_s16(nullptr, nullptr, 0, 1.0f);
}

TEST(VecKernels, ComplexProductsValues)
{
    // (1 + 2i)(3 - i) = 5 + 5i; identity scalar reproduces the input exactly.
    std::vector<CFloat> a = {{1, 2}, {0.1f, -0.3f}, {1e-20f, 3e20f}};
    std::vector<CFloat> b = {{3, -1}, {0, 0}, {1, 0}};
    std::vector<CFloat> d(3);
    vec_cmul(d.data(), 3, a.data(), b.data());
    EXPECT_EQ(d[0].re, 5.0f);
    EXPECT_EQ(d[0].im, 5.0f);
    vec_cmul_scalar(d.data(), 3, a.data(), CFloat{1, 0});
    EXPECT_EQ(std::memcmp(d.data(), a.data(), 3 * sizeof(CFloat)), 0);
    // In place.
    vec_cmul(a.data(), 1, a.data(), b.data());
    EXPECT_EQ(a[0].re, 5.0f);
    EXPECT_EQ(a[0].im, 5.0f);
}

TEST(VecKernels, FloatToS16RoundingAndSaturation)
{
    struct {
        float in;
        int16_t out;
    } cases[] = {{32767.4f, 32767}, {32767.5f, 32767}, {-32768.6f, -32768}, {0.5f, 0},
                 {1.5f, 2},         {2.5f, 2},         {3.5f, 4},           {-2.5f, -2},
                 {-0.5f, 0},        {40000.0f, 32767}, {-40000.0f, -32768}, {2147483648.0f, -32768},
                 {-3e9f, -32768},   {NAN, -32768},     {INFINITY, -32768},  {123.25f, 123}};
    // Every position of every path: aligned groups of 16 and 8 and singles.
    for (int rep : {1, 3}) {
        for (int off = 0; off < 8; off++) {
            std::vector<float> src;
            std::vector<int16_t> want;
            for (int r = 0; r < rep; r++)
                for (auto &c : cases) {
                    src.push_back(c.in);
                    want.push_back(c.out);
                }
            std::vector<int16_t> buf(src.size() + 16, 77);
            vec_f32_to_s16(buf.data() + off, src.data(), (int32_t)src.size(), 1.0f);
            for (size_t i = 0; i < src.size(); i++)
                EXPECT_EQ(buf[off + i], want[i]) << "value " << src[i] << " off " << off;
            for (int i = 0; i < off; i++)
                EXPECT_EQ(buf[i], 77);
            EXPECT_EQ(buf[off + src.size()], 77);
        }
    }
    // Scaled, against the reference over random data at every length.
    std::mt19937 g(9);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int len : LENGTHS) {
        for (int off = 0; off < 8; off++) {
            std::vector<float> src(len + 8);
            for (auto &x : src)
                x = u(g);
            std::vector<int16_t> a(len + 16, 1), b(len + 16, 1);
            vec_f32_to_s16(a.data() + off, src.data() + off, len, 20000.0f);
            vec_f32_to_s16_ref(b.data() + off, src.data() + off, len, 20000.0f);
            EXPECT_EQ(a, b) << len << " " << off;
        }
    }
}

} // namespace
