// Complex matrix kernels: dst[r] (=|+=) sum over c of M[r][c] x src[c], two
// samples per step, matrix entries held in registers.
#include "simd/cf32.h"
#include "kernels_ref.h"

#include "libltephy/lte_dl_common.h"

using namespace simd::cf::p2;

namespace
{

template <bool ACC>
inline void
put2(CFloat *d, V v)
{
    if constexpr (ACC)
        v = add(ld2(d), v);
    st2(d, v);
}

template <bool ACC>
inline void
put1(CFloat *d, V v)
{
    if constexpr (ACC)
        v = add(ld1(d), v);
    st1(d, v);
}

// One output row from C inputs.
template <int C, bool ACC>
void
row1(CFloat *d, const CFloat *src, long ss, int n, const CFloat *m)
{
    K k[C];
    for (int c = 0; c < C; c++)
        k[c] = kconst(m[c]);
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        V acc = kmul(k[0], ld2(src + i));
        for (int c = 1; c < C; c++)
            acc = add(acc, kmul(k[c], ld2(src + c * ss + i)));
        put2<ACC>(d + i, acc);
    }
    if (i < n) {
        V acc = kmul(k[0], ld1(src + i));
        for (int c = 1; c < C; c++)
            acc = add(acc, kmul(k[c], ld1(src + c * ss + i)));
        put1<ACC>(d + i, acc);
    }
}

// Two output rows from C inputs, each input loaded once.
template <int C, bool ACC>
void
row2(CFloat *d0, CFloat *d1, const CFloat *src, long ss, int n, const CFloat *m0, const CFloat *m1)
{
    K k0[C], k1[C];
    for (int c = 0; c < C; c++) {
        k0[c] = kconst(m0[c]);
        k1[c] = kconst(m1[c]);
    }
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        V x = ld2(src + i);
        V a0 = kmul(k0[0], x), a1 = kmul(k1[0], x);
        for (int c = 1; c < C; c++) {
            x = ld2(src + c * ss + i);
            a0 = add(a0, kmul(k0[c], x));
            a1 = add(a1, kmul(k1[c], x));
        }
        put2<ACC>(d0 + i, a0);
        put2<ACC>(d1 + i, a1);
    }
    if (i < n) {
        V x = ld1(src + i);
        V a0 = kmul(k0[0], x), a1 = kmul(k1[0], x);
        for (int c = 1; c < C; c++) {
            x = ld1(src + c * ss + i);
            a0 = add(a0, kmul(k0[c], x));
            a1 = add(a1, kmul(k1[c], x));
        }
        put1<ACC>(d0 + i, a0);
        put1<ACC>(d1 + i, a1);
    }
}

// Any column count: every row, loop over the inputs.
template <bool ACC>
void
general(CFloat *dst, long ds, const CFloat *src, long ss, int n, int rows, int cols,
        const CFloat *m, long ms)
{
    for (int r = 0; r < rows; r++) {
        CFloat *d = dst + r * ds;
        const CFloat *mr = m + r * ms;
        int i = 0;
        for (; i + 2 <= n; i += 2) {
            V acc = kmul(kconst(mr[0]), ld2(src + i));
            for (int c = 1; c < cols; c++)
                acc = add(acc, kmul(kconst(mr[c]), ld2(src + c * ss + i)));
            put2<ACC>(d + i, acc);
        }
        if (i < n) {
            V acc = kmul(kconst(mr[0]), ld1(src + i));
            for (int c = 1; c < cols; c++)
                acc = add(acc, kmul(kconst(mr[c]), ld1(src + c * ss + i)));
            put1<ACC>(d + i, acc);
        }
    }
}

template <bool ACC>
void
apply(CFloat *dst, int dst_stride, const CFloat *src, int src_stride, int n, int rows, int cols,
      const CFloat *m, int m_stride)
{
    const long ds = dst_stride, ss = src_stride, ms = m_stride;
    int r = 0;
    switch (cols) {
    case 1:
        for (; r < rows; r++)
            row1<1, ACC>(dst + r * ds, src, ss, n, m + r * ms);
        break;
    case 2:
        for (; r + 2 <= rows; r += 2)
            row2<2, ACC>(dst + r * ds, dst + (r + 1) * ds, src, ss, n, m + r * ms,
                         m + (r + 1) * ms);
        if (r < rows)
            row1<2, ACC>(dst + r * ds, src, ss, n, m + r * ms);
        break;
    case 3:
        for (; r < rows; r++)
            row1<3, ACC>(dst + r * ds, src, ss, n, m + r * ms);
        break;
    case 4:
        for (; rows - r > 2; r++)
            row1<4, ACC>(dst + r * ds, src, ss, n, m + r * ms);
        if (rows - r == 2)
            row2<4, ACC>(dst + r * ds, dst + (r + 1) * ds, src, ss, n, m + r * ms,
                         m + (r + 1) * ms);
        else if (rows - r == 1)
            row1<4, ACC>(dst + r * ds, src, ss, n, m + r * ms);
        break;
    default:
        if (cols > 0)
            general<ACC>(dst, ds, src, ss, n, rows, cols, m, ms);
        break;
    }
}

template <bool ACC>
void
apply_ref(CFloat *dst, int dst_stride, const CFloat *src, int src_stride, int n, int rows, int cols,
          const CFloat *m, int m_stride)
{
    for (int r = 0; r < rows; r++)
        for (int k = 0; k < n; k++) {
            float re = 0, im = 0;
            for (int c = 0; c < cols; c++) {
                CFloat a = m[(long)r * m_stride + c], x = src[(long)c * src_stride + k];
                float pr = x.re * a.re + x.im * -a.im;
                float pi = x.im * a.re + x.re * a.im;
                if (c == 0) {
                    re = pr;
                    im = pi;
                } else {
                    re += pr;
                    im += pi;
                }
            }
            CFloat *d = &dst[(long)r * dst_stride + k];
            if (ACC) {
                d->re += re;
                d->im += im;
            } else if (cols > 0) {
                d->re = re;
                d->im = im;
            }
        }
}

} // namespace

void
cmat_apply(CFloat *dst, int dst_stride, const CFloat *src, int src_stride, int n, int rows,
           int cols, const CFloat *m, int m_stride)
{
    apply<false>(dst, dst_stride, src, src_stride, n, rows, cols, m, m_stride);
}

void
cmat_apply_acc(CFloat *dst, int dst_stride, const CFloat *src, int src_stride, int n, int rows,
               int cols, const CFloat *m, int m_stride)
{
    apply<true>(dst, dst_stride, src, src_stride, n, rows, cols, m, m_stride);
}

void
cmat_apply_ref(CFloat *dst, int dst_stride, const CFloat *src, int src_stride, int n, int rows,
               int cols, const CFloat *m, int m_stride)
{
    apply_ref<false>(dst, dst_stride, src, src_stride, n, rows, cols, m, m_stride);
}

void
cmat_apply_acc_ref(CFloat *dst, int dst_stride, const CFloat *src, int src_stride, int n, int rows,
                   int cols, const CFloat *m, int m_stride)
{
    apply_ref<true>(dst, dst_stride, src, src_stride, n, rows, cols, m, m_stride);
}
