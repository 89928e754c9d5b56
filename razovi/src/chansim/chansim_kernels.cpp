// Kernels of the time-domain channel simulator on the widest complex vectors
// of this build; single samples before the output is aligned and after the
// last whole vector.
#include "chansim_int.h"
#include "simd/cf32.h"

namespace
{

using namespace simd::cf;

// A gain of exactly 1 leaves the product's bits alone: its multiply is
// skipped (the usual case, the base station passes 1).
template <bool UNIT, class V>
inline V
mac1(V acc, V h, V x, float g)
{
    if constexpr (UNIT)
        return V::add(acc, V::cmul(h, x));
    else
        return V::add(acc, V::mulk(V::cmul(h, x), g));
}

template <bool CORR, bool UNIT>
void
mac_2x2(CFloat *out0, CFloat *out1, const CFloat *const c[4], const float *L, const CFloat *x0,
        const CFloat *x1, int32_t n, float g)
{
    each_c(out0, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V c0 = V::load(fp(c[0] + i)), c1 = V::load(fp(c[1] + i));
        V c2 = V::load(fp(c[2] + i)), c3 = V::load(fp(c[3] + i));
        V h0 = c0, h1 = c1, h2 = c2, h3 = c3;
        if constexpr (CORR) {
            h0 = V::mulk(c0, L[0]);
            h1 = V::add(V::mulk(c0, L[4]), V::mulk(c1, L[5]));
            h2 = V::add(V::add(V::mulk(c0, L[8]), V::mulk(c1, L[9])), V::mulk(c2, L[10]));
            h3 = V::add(V::add(V::add(V::mulk(c0, L[12]), V::mulk(c1, L[13])), V::mulk(c2, L[14])),
                        V::mulk(c3, L[15]));
        }
        V a = V::load(fp(x0 + i)), b = V::load(fp(x1 + i));
        // Receive antenna 0 sees links 0 (t = 0) and 2 (t = 1), antenna 1
        // links 1 and 3.
        V::store(fp(out0 + i), mac1<UNIT>(mac1<UNIT>(V::load(fp(out0 + i)), h0, a, g), h2, b, g));
        V::store(fp(out1 + i), mac1<UNIT>(mac1<UNIT>(V::load(fp(out1 + i)), h1, a, g), h3, b, g));
    });
}

template <bool UNIT>
void
mac_n(CFloat *out, int32_t n, const CFloat *const h[], const CFloat *const x[], int32_t n_tx,
      float g)
{
    each_c(out, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V acc = V::load(fp(out + i));
        for (int32_t k = 0; k < n_tx; k++)
            acc = mac1<UNIT>(acc, V::load(fp(h[k] + i)), V::load(fp(x[k] + i)), g);
        V::store(fp(out + i), acc);
    });
}

template <bool UNIT, int NT>
void
mac_rows(CFloat *const out[], int32_t off, int32_t n_rx, const CFloat *const h[],
         const CFloat *const x[], int32_t n, float g)
{
    each_c(out[0] + off, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V xv[NT], xs[NT];
        for (int k = 0; k < NT; k++) {
            xv[k] = V::load(fp(x[k] + i));
            xs[k] = V::swapped(xv[k]);
        }
        for (int32_t r = 0; r < n_rx; r++) {
            float *o = fp(out[r] + off + i);
            V acc = V::load(o);
            for (int k = 0; k < NT; k++) {
                V p = V::cmul_swapped(V::load(fp(h[r * NT + k] + i)), xv[k], xs[k]);
                acc = V::add(acc, UNIT ? p : V::mulk(p, g));
            }
            V::store(o, acc);
        }
    });
}

template <int NT>
void
mac_rows_g(CFloat *const out[], int32_t off, int32_t n_rx, const CFloat *const h[],
           const CFloat *const x[], int32_t n, float g)
{
    if (g == 1.0f)
        mac_rows<true, NT>(out, off, n_rx, h, x, n, g);
    else
        mac_rows<false, NT>(out, off, n_rx, h, x, n, g);
}

} // namespace

void
chan_sim_mac_rows(CFloat *const out[], int32_t off, int32_t n_rx, const CFloat *const h[],
                  const CFloat *const x[], int32_t n_tx, int32_t n, float g)
{
    switch (n_tx) {
    case 1:
        mac_rows_g<1>(out, off, n_rx, h, x, n, g);
        break;
    case 2:
        mac_rows_g<2>(out, off, n_rx, h, x, n, g);
        break;
    case 3:
        mac_rows_g<3>(out, off, n_rx, h, x, n, g);
        break;
    case 4:
        mac_rows_g<4>(out, off, n_rx, h, x, n, g);
        break;
    default:
        for (int32_t r = 0; r < n_rx; r++)
            chan_sim_mac(out[r] + off, n, h + (size_t)r * n_tx, x, n_tx, g);
    }
}

void
chan_sim_mac(CFloat *out, int32_t n, const CFloat *const h[], const CFloat *const x[], int32_t n_tx,
             float g)
{
    if (g == 1.0f)
        mac_n<true>(out, n, h, x, n_tx, g);
    else
        mac_n<false>(out, n, h, x, n_tx, g);
}

void
chan_sim_combine(CFloat *dst, int32_t n, const CFloat *const c[], const float *w, int32_t m)
{
    each_c(dst, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V acc = V::mulk(V::load(fp(c[0] + i)), w[0]);
        for (int32_t j = 1; j < m; j++)
            acc = V::add(acc, V::mulk(V::load(fp(c[j] + i)), w[j]));
        V::store(fp(dst + i), acc);
    });
}

void
chan_sim_mac_2x2(CFloat *out0, CFloat *out1, const CFloat *const c[4], const float *corr,
                 const CFloat *x0, const CFloat *x1, int32_t n, float g)
{
    if (g == 1.0f) {
        if (corr)
            mac_2x2<true, true>(out0, out1, c, corr, x0, x1, n, g);
        else
            mac_2x2<false, true>(out0, out1, c, corr, x0, x1, n, g);
    } else {
        if (corr)
            mac_2x2<true, false>(out0, out1, c, corr, x0, x1, n, g);
        else
            mac_2x2<false, false>(out0, out1, c, corr, x0, x1, n, g);
    }
}
