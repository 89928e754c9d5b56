// Helpers of the MIMO detection tests: batches of split-form complex
// vectors, random inputs, misaligned buffers with guards, the numpy script.
#pragma once

#include "test_util.h"

#include "libcutils/stack.h"
#include "libcutils/thread.h"
#include "libltephy/mimo_dec.h"
#include "libltephy/phy_lib.h"

#include <complex>
#include <gtest/gtest.h>
#include <random>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>
#include <xmmintrin.h>

namespace mimo_test
{

typedef std::complex<float> cf;
typedef std::complex<double> cd;

inline int
lanes()
{
    return mimo_cvec_lanes();
}

/// n_elem `CVec` in aligned storage, addressed by element and lane.
class CVecArray
{
  public:
    explicit CVecArray(int n_elem) : n_(n_elem)
    {
        const size_t bytes = mimo_cvec_bytes() * (n_elem > 0 ? n_elem : 1);
        mem_ = static_cast<float *>(aligned_alloc(mimo_cvec_bytes() / 2, bytes));
        memset(mem_, 0, bytes);
    }
    ~CVecArray()
    {
        free(mem_);
    }
    CVecArray(const CVecArray &) = delete;
    CVecArray &operator=(const CVecArray &) = delete;

    CVec *get()
    {
        return reinterpret_cast<CVec *>(mem_);
    }
    float &re(int e, int lane)
    {
        return mem_[2 * lanes() * e + lane];
    }
    float &im(int e, int lane)
    {
        return mem_[2 * lanes() * e + lanes() + lane];
    }
    cf at(int e, int lane)
    {
        return cf(re(e, lane), im(e, lane));
    }
    void set(int e, int lane, cf v)
    {
        re(e, lane) = v.real();
        im(e, lane) = v.imag();
    }
    /// The raw floats, for bitwise comparison.
    std::vector<float> floats() const
    {
        return std::vector<float>(mem_, mem_ + 2 * lanes() * n_);
    }

  private:
    int n_;
    float *mem_;
};

inline cf
crandn(std::mt19937 &rng, float sd = 0.7071f)
{
    std::normal_distribution<float> d(0.0f, sd);
    return cf(d(rng), d(rng));
}

/// A random Hermitian positive-definite n x n matrix (row-major), M M^H + n I.
inline std::vector<cf>
random_hpd(std::mt19937 &rng, int n)
{
    std::vector<cf> m(n * n), a(n * n);
    for (cf &v : m)
        v = crandn(rng);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            cf s = i == j ? cf((float)n, 0.0f) : cf(0.0f, 0.0f);
            for (int k = 0; k < n; k++)
                s += m[i * n + k] * std::conj(m[j * n + k]);
            a[i * n + j] = s;
        }
    for (int i = 0; i < n; i++) {
        a[i * n + i] = cf(a[i * n + i].real(), 0.0f);
        for (int j = i + 1; j < n; j++)
            a[j * n + i] = std::conj(a[i * n + j]);
    }
    return a;
}

/// A float buffer whose data start @p offset floats past a 64-byte boundary,
/// with guard floats on both sides set to a sentinel.
class Guarded
{
  public:
    static constexpr int GUARD = 64;
    Guarded(size_t n_floats, int offset) : n_(n_floats), off_(offset)
    {
        buf_.assign(n_floats + 2 * GUARD + 32, sentinel());
        base_ = reinterpret_cast<float *>((reinterpret_cast<uintptr_t>(buf_.data()) + 63) &
                                          ~static_cast<uintptr_t>(63));
        base_ += GUARD - 16 + offset; // at least 16 guard floats before
    }
    static float sentinel()
    {
        return -12345.5f;
    }
    float *f()
    {
        return base_;
    }
    CFloat *c()
    {
        return reinterpret_cast<CFloat *>(base_);
    }
    /// Whether the floats outside [0, n) are all the sentinel.
    bool guards_intact() const
    {
        for (const float *p = buf_.data(); p < buf_.data() + buf_.size(); p++) {
            if (p >= base_ && p < base_ + n_)
                continue;
            if (*p != sentinel())
                return false;
        }
        return true;
    }

    /// Whether every float is the sentinel except those at offsets k in
    /// [0, n) for which @p written(k) holds.
    template <typename F> bool untouched_except(F written) const
    {
        for (const float *p = buf_.data(); p < buf_.data() + buf_.size(); p++) {
            const ptrdiff_t k = p - base_;
            if (k >= 0 && (size_t)k < n_ && written(k))
                continue;
            if (*p != sentinel())
                return false;
        }
        return true;
    }

  private:
    size_t n_;
    int off_;
    std::vector<float> buf_;
    float *base_;
};

/// Sets the control word of the physical-layer threads for one test and
/// restores the previous one.
class MxcsrScope
{
  public:
    MxcsrScope() : saved_(_mm_getcsr())
    {
        _mm_setcsr(PHY_LIB_MXCSR);
    }
    ~MxcsrScope()
    {
        _mm_setcsr(saved_);
    }

  private:
    unsigned saved_;
};

/// The numpy reference script beside this file; "" with the reason in
/// @p why when numpy is missing.
inline std::string
numpy_script(std::string &why)
{
    if (system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
        why = "numpy not available through /usr/bin/python3";
        return "";
    }
    return std::string(NORVEX_SOURCE_DIR) + "/tests/libltephy/mimo/mimo_numpy_ref.py";
}

/// A fresh temporary directory, removed by the destructor.
class TempDir
{
  public:
    TempDir()
    {
        char tmpl[] = "/tmp/mimo_test_XXXXXX";
        const char *d = mkdtemp(tmpl);
        path_ = d ? d : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            norvex_test::run_command("rm -rf '" + path_ + "'");
    }
    const std::string &path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

template <typename T>
inline std::vector<T>
read_bin(const std::string &path)
{
    std::string s = norvex_test::read_file(path);
    std::vector<T> v(s.size() / sizeof(T));
    memcpy(v.data(), s.data(), v.size() * sizeof(T));
    return v;
}

template <typename T>
inline void
write_bin(const std::string &path, const std::vector<T> &v)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(v.data(), sizeof(T), v.size(), f);
    fclose(f);
}

/// The counts the vector kernels are checked over: empty, below, at and
/// above one vector, a prime and a long run.
inline std::vector<int>
kernel_counts()
{
    const int v = lanes();
    return {0, 1, v - 1, v, v + 1, 2 * v + 1, 13, 257};
}

/// Largest stack-allocator depth of one call on a fresh registered thread.
template <typename F>
inline uint32_t
stack_depth_of(F call)
{
    uint32_t depth = 0, pos = 1;
    std::thread t([&] {
        _mm_setcsr(PHY_LIB_MXCSR);
        dsu_thread_register(nullptr);
        call();
        DsuStackState *s = dsu_stack_state();
        depth = s->depth_to_hold > s->cycle_peak ? s->depth_to_hold : s->cycle_peak;
        pos = s->stack_pos1;
        dsu_thread_end_self();
    });
    t.join();
    EXPECT_EQ(pos, 0u) << "scratch not released";
    return depth;
}

/// The stack-allocator footprint of blocks of n `CVec` each, headers included.
inline uint32_t
cvec_blocks(std::initializer_list<int> sizes)
{
    const size_t b = mimo_cvec_bytes(), pad = b / 2 > 16 ? b / 2 - 16 : 0;
    uint32_t total = 0;
    for (int n : sizes)
        total += (uint32_t)((n * b + pad + 15) / 16 * 16 + 16);
    return total;
}

} // namespace mimo_test
