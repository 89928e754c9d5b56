// Receive combining and detection kernels: data-RE extraction, MRC, two-layer
// MMSE, effective precoded channel, weighted soft demapping, layer
// interleaving and the transmit-diversity receiver.
#include "libltephy/rx_combine.h"

#include "simd/cf32.h"
#include "kernels_ref.h"

#include "libcutils/assert.h"
#include "libltephy/bits.h"
#include "libltephy/demap.h"
#include "libltephy/lte_dl_common.h"

#include <stdlib.h>
#include <string.h>

using namespace simd::cf::p2;

namespace
{

constexpr int N_SC_RB = 12;

// Floor of the MRC denominator: a RE whose channel is zero on every antenna
// gives a zero symbol (gain 0) instead of 0 x inf = NaN.
constexpr float MRC_DEN_MIN = 1.17549435e-38f; // FLT_MIN

// ---------------------------------------------------------------------------
// Data-RE extraction
// ---------------------------------------------------------------------------

// NS > 0: that many streams (unrolled); NS == 0: ns streams.
template <typename T, int NS>
int
extract(T *dst, long ds, const T *src, long ss, const uint8_t *mask, int count, int ns)
{
    const int n_str = NS > 0 ? NS : ns;
    int o = 0;
    auto copy = [&](int from, int to) {
        for (int s = 0; s < n_str; s++)
            dst[s * ds + to] = src[s * ss + from];
    };
    for (int q = 0; q < count / 2; q++) {
        const uint8_t m0 = mask[2 * q], m1 = mask[2 * q + 1];
        if ((m0 | m1) == 0) {
            copy(2 * q, o);
            copy(2 * q + 1, o + 1);
            o += 2;
        } else if (!(m0 & m1)) {
            copy((m0 & 1) ? 2 * q + 1 : 2 * q, o);
            o++;
        }
    }
    if ((count & 1) && mask[count - 1] == 0)
        copy(count - 1, o++);
    return o;
}

template <typename T>
int
extract_dispatch(T *dst, int ds, const T *src, int ss, const uint8_t *mask, int count, int ns)
{
    switch (ns) {
    case 1:
        return extract<T, 1>(dst, ds, src, ss, mask, count, 1);
    case 2:
        return extract<T, 2>(dst, ds, src, ss, mask, count, 2);
    case 4:
        return extract<T, 4>(dst, ds, src, ss, mask, count, 4);
    default:
        return extract<T, 0>(dst, ds, src, ss, mask, count, ns);
    }
}

// ---------------------------------------------------------------------------
// Scalar complex helpers (same operation order as the vector forms)
// ---------------------------------------------------------------------------

inline CFloat
c_add(CFloat a, CFloat b)
{
    return CFloat{a.re + b.re, a.im + b.im};
}
inline CFloat
c_sub(CFloat a, CFloat b)
{
    return CFloat{a.re - b.re, a.im - b.im};
}
inline CFloat
c_mul(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
// conj(a) b
inline CFloat
c_mulc(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re + a.im * b.im, a.re * b.im - a.im * b.re};
}
inline float
c_abs2(CFloat a)
{
    return a.re * a.re + a.im * a.im;
}
inline CFloat
c_scale(CFloat a, float s)
{
    return CFloat{a.re * s, a.im * s};
}

// ---------------------------------------------------------------------------
// MRC
// ---------------------------------------------------------------------------

inline void
store_gain2(float *g, V dup)
{
    _mm_storel_pi((__m64 *)(void *)g, _mm_shuffle_ps(dup, dup, _MM_SHUFFLE(2, 0, 2, 0)));
}

template <int NR>
void
mrc_vec(CFloat *dst, float *gain, const CFloat *y, long ys, const CFloat *h, long hs, int count,
        int nr_dyn)
{
    const int nr = NR > 0 ? NR : nr_dyn;
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        V hv = ld2(h + i), yv = ld2(y + i);
        V num = cmulc(hv, yv), den = abs2(hv);
        for (int r = 1; r < nr; r++) {
            hv = ld2(h + r * hs + i);
            yv = ld2(y + r * ys + i);
            num = add(num, cmulc(hv, yv));
            den = add(den, abs2(hv));
        }
        st2(dst + i, mul(num, rcp(_mm_max_ps(den, set1(MRC_DEN_MIN)))));
        store_gain2(gain + i, den);
    }
    for (; i < count; i++) {
        CFloat num = c_mulc(h[i], y[i]);
        float den = c_abs2(h[i]);
        for (int r = 1; r < nr; r++) {
            num = c_add(num, c_mulc(h[r * hs + i], y[r * ys + i]));
            den += c_abs2(h[r * hs + i]);
        }
        dst[i] = c_scale(num, rcp1(den > MRC_DEN_MIN ? den : MRC_DEN_MIN));
        gain[i] = den;
    }
}

// ---------------------------------------------------------------------------
// Two-layer MMSE
// ---------------------------------------------------------------------------

void
mmse_vec(CFloat *dst, float *gain, long ls, int off, const CFloat *y, long ys, float gs, float nv,
         float cs, const CFloat *h, long hs, int count, int nr)
{
    const V vnv = set1(nv), vcs = set1(cs), vg = set1(gs / (2.0f * nv));
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        V a = _mm_setzero_ps(), b = a, t = a, u0 = a, u1 = a;
        for (int r = 0; r < nr; r++) {
            V h0 = mul(vcs, ld2(h + 2 * r * hs + i));
            V h1 = mul(vcs, ld2(h + (2 * r + 1) * hs + i));
            V yv = ld2(y + r * ys + i);
            a = add(a, abs2(h0));
            b = add(b, abs2(h1));
            t = add(t, cmulc(h0, h1));
            u0 = add(u0, cmulc(h0, yv));
            u1 = add(u1, cmulc(h1, yv));
        }
        a = add(a, vnv);
        b = add(b, vnv);
        V det_inv = rcp(sub(mul(a, b), abs2(t)));
        V bd = mul(b, det_inv), ad = mul(a, det_inv), td = mul(t, det_inv);
        V x0 = sub(mul(bd, u0), cmul(td, u1));
        V x1 = sub(mul(ad, u1), cmulc(td, u0));
        st2(dst + off + i, x0);
        st2(dst + ls + off + i, x1);
        store_gain2(gain + off + i, mul(vg, rcp(bd)));
        store_gain2(gain + ls + off + i, mul(vg, rcp(ad)));
    }
    const float g = gs / (2.0f * nv);
    for (; i < count; i++) {
        float a = 0, b = 0;
        CFloat t = {0, 0}, u0 = {0, 0}, u1 = {0, 0};
        for (int r = 0; r < nr; r++) {
            CFloat h0 = c_scale(h[2 * r * hs + i], cs), h1 = c_scale(h[(2 * r + 1) * hs + i], cs);
            CFloat yv = y[r * ys + i];
            a += c_abs2(h0);
            b += c_abs2(h1);
            t = c_add(t, c_mulc(h0, h1));
            u0 = c_add(u0, c_mulc(h0, yv));
            u1 = c_add(u1, c_mulc(h1, yv));
        }
        a += nv;
        b += nv;
        float det_inv = rcp1(a * b - c_abs2(t));
        float bd = b * det_inv, ad = a * det_inv;
        CFloat td = c_scale(t, det_inv);
        dst[off + i] = c_sub(c_scale(u0, bd), c_mul(td, u1));
        dst[ls + off + i] = c_sub(c_scale(u1, ad), c_mulc(td, u0));
        gain[off + i] = g * rcp1(bd);
        gain[ls + off + i] = g * rcp1(ad);
    }
}

void
mmse_ref(CFloat *dst, float *gain, long ls, int off, const CFloat *y, long ys, float gs, float nv,
         float cs, const CFloat *h, long hs, int count, int nr)
{
    const float g = gs / (2.0f * nv);
    for (int i = 0; i < count; i++) {
        float a = 0, b = 0;
        CFloat t = {0, 0}, u0 = {0, 0}, u1 = {0, 0};
        for (int r = 0; r < nr; r++) {
            CFloat h0 = c_scale(h[2 * r * hs + i], cs), h1 = c_scale(h[(2 * r + 1) * hs + i], cs);
            CFloat yv = y[r * ys + i];
            a += c_abs2(h0);
            b += c_abs2(h1);
            t = c_add(t, c_mulc(h0, h1));
            u0 = c_add(u0, c_mulc(h0, yv));
            u1 = c_add(u1, c_mulc(h1, yv));
        }
        a += nv;
        b += nv;
        float det_inv = rcp1(a * b - c_abs2(t));
        float bd = b * det_inv, ad = a * det_inv;
        CFloat td = c_scale(t, det_inv);
        dst[off + i] = c_sub(c_scale(u0, bd), c_mul(td, u1));
        dst[ls + off + i] = c_sub(c_scale(u1, ad), c_mulc(td, u0));
        gain[off + i] = g * rcp1(bd);
        gain[ls + off + i] = g * rcp1(ad);
    }
}

// ---------------------------------------------------------------------------
// Effective precoded channel: per antenna, the L x P transpose of W applied
// to the antenna's P port streams.
// ---------------------------------------------------------------------------

template <bool REF>
void
precoding(CFloat *dst, int ds, const CFloat *h, int hs, const CFloat *w, int wrs, int count,
          int n_rx, int np, int nl)
{
    TVK_ASSERT(np >= 1 && np <= 8);
    TVK_ASSERT(nl >= 1 && nl <= 8);
    CFloat wt[8 * 8];
    for (int l = 0; l < nl; l++)
        for (int p = 0; p < np; p++)
            wt[l * np + p] = w[p * wrs + l];
    for (int r = 0; r < n_rx; r++) {
        CFloat *d = dst + (long)r * nl * ds;
        const CFloat *hr = h + (long)r * np * hs;
        if (REF)
            cmat_apply_ref(d, ds, hr, hs, count, nl, np, wt, np);
        else
            cmat_apply(d, ds, hr, hs, count, nl, np, wt, np);
    }
}

// ---------------------------------------------------------------------------
// Soft demapping and layer interleaving
// ---------------------------------------------------------------------------

constexpr float SQRT8_NEG = -2.828427f;

template <bool REF>
void
demap_weighted(int8_t *dst, const CFloat *sym, const float *w, int count, int mod, int parity)
{
    int bits;
    switch (mod) {
    case 0:
        soft_demap_pi2bpsk(dst, sym, w, count, parity, SQRT8_NEG);
        bits = 1;
        break;
    case 1:
        soft_demap_qpsk(dst, sym, w, count, SQRT8_NEG);
        bits = 2;
        break;
    case 2:
        soft_demap_16qam(dst, sym, w, count);
        bits = 4;
        break;
    case 3:
        soft_demap_64qam(dst, sym, w, count);
        bits = 6;
        break;
    case 4:
        soft_demap_256qam(dst, sym, w, count);
        bits = 8;
        break;
    case 5:
        soft_demap_1024qam(dst, sym, w, count);
        bits = 10;
        break;
    default:
        TVK_ASSERT(mod >= 0 && mod <= 5);
        return;
    }
    if (REF)
        llr_clamp_ref(dst, dst, count * bits, -28, 28);
    else
        llr_clamp(dst, dst, count * bits, -28, 28);
}

template <typename T, int L>
void
interleave_n(T *dst, const T *src, long stride, int count)
{
    for (int i = 0; i < count; i++)
        for (int l = 0; l < L; l++)
            dst[i * L + l] = src[l * stride + i];
}

template <typename T>
void
interleave(T *dst, const T *src, int stride, int count, int nl)
{
    switch (nl) {
    case 1:
        memmove(dst, src, sizeof(T) * (size_t)(count > 0 ? count : 0));
        break;
    case 2:
        interleave_n<T, 2>(dst, src, stride, count);
        break;
    case 3:
        interleave_n<T, 3>(dst, src, stride, count);
        break;
    case 4:
        interleave_n<T, 4>(dst, src, stride, count);
        break;
    default:
        abort();
    }
}

template <typename T>
void
interleave_ref(T *dst, const T *src, int stride, int count, int nl)
{
    if (nl < 1 || nl > 4)
        abort();
    for (int i = 0; i < count; i++)
        for (int l = 0; l < nl; l++)
            dst[i * nl + l] = src[(long)l * stride + i];
}

// ---------------------------------------------------------------------------
// Transmit diversity
// ---------------------------------------------------------------------------

// SFBC pair decoding with ports pa, pb of np ports; the channel of the
// pair's first RE serves both REs. A lone last RE is decoded with its
// partner taken as zero.
void
sfbc_pairs(CFloat *dst, float *gain, const CFloat *y, long ys, const CFloat *h, long hs, int m,
           int n_rx, int np, int fstd_phase)
{
    for (int q = 0; 2 * q < m; q++) {
        int pa = 0, pb = 1;
        if (np == 4) {
            int sel = fstd_phase >= 0 ? ((fstd_phase ^ (2 * q)) >> 1) & 1 : fstd_phase & 1;
            pa = sel ? 1 : 0;
            pb = sel ? 3 : 2;
        }
        const int i0 = 2 * q, i1 = 2 * q + 1;
        const bool pair = i1 < m;
        CFloat x0 = {0, 0}, x1 = {0, 0};
        float d = 0;
        for (int r = 0; r < n_rx; r++) {
            CFloat h0 = h[(r * np + pa) * hs + i0], h1 = h[(r * np + pb) * hs + i0];
            CFloat y0 = y[r * ys + i0], y1 = pair ? y[r * ys + i1] : CFloat{0, 0};
            CFloat cy0 = {y0.re, -y0.im}, cy1 = {y1.re, -y1.im};
            x0 = c_add(x0, c_add(c_mulc(h0, y0), c_mul(h1, cy1)));
            x1 = c_add(x1, c_sub(c_mulc(h0, y1), c_mul(h1, cy0)));
            d += c_abs2(h0) + c_abs2(h1);
        }
        dst[i0] = d > 0 ? CFloat{x0.re / d, x0.im / d} : CFloat{0, 0};
        gain[i0] = d;
        if (pair) {
            dst[i1] = d > 0 ? CFloat{x1.re / d, x1.im / d} : CFloat{0, 0};
            gain[i1] = d;
        }
    }
}

template <bool REF>
int
tx_div(CFloat *dst, float *gain, const CFloat *y, int y_stride, const CFloat *h, int h_stride,
       const uint8_t *mask, int n, int n_ports, int fstd_phase, int n_rx)
{
    TVK_ASSERT(n <= N_SC_RB);
    TVK_ASSERT(n_rx >= 1 && n_rx <= 16);
    if (n_ports != 1 && n_ports != 2 && n_ports != 4)
        abort();
    CFloat yb[16 * N_SC_RB], hb[64 * N_SC_RB];
    const CFloat *yy = y, *hh = h;
    long ys = y_stride, hs = h_stride;
    int m = n;
    bool all_data = true;
    for (int i = 0; i < n; i++)
        all_data = all_data && mask[i] == 0;
    if (!all_data) {
        if (REF) {
            m = extract_data_re_ref(yb, N_SC_RB, y, y_stride, mask, n, n_rx);
            extract_data_re_ref(hb, N_SC_RB, h, h_stride, mask, n, n_ports * n_rx);
        } else {
            m = extract_data_re(yb, N_SC_RB, y, y_stride, mask, n, n_rx);
            extract_data_re(hb, N_SC_RB, h, h_stride, mask, n, n_ports * n_rx);
        }
        yy = yb;
        hh = hb;
        ys = hs = N_SC_RB;
    }
    if (n_ports == 1) {
        if (REF)
            mrc_combine_ref(dst, gain, yy, (int)ys, hh, (int)hs, m, n_rx);
        else
            mrc_combine(dst, gain, yy, (int)ys, hh, (int)hs, m, n_rx);
    } else {
        sfbc_pairs(dst, gain, yy, ys, hh, hs, m, n_rx, n_ports, fstd_phase);
    }
    return m;
}

} // namespace

int
extract_data_re(CFloat *dst, int dst_stride, const CFloat *src, int src_stride, const uint8_t *mask,
                int count, int n_streams)
{
    return extract_dispatch(dst, dst_stride, src, src_stride, mask, count, n_streams);
}

int
extract_data_re_f32(float *dst, int dst_stride, const float *src, int src_stride,
                    const uint8_t *mask, int count, int n_streams)
{
    return extract_dispatch(dst, dst_stride, src, src_stride, mask, count, n_streams);
}

int
extract_data_re_ref(CFloat *dst, int dst_stride, const CFloat *src, int src_stride,
                    const uint8_t *mask, int count, int n_streams)
{
    return extract<CFloat, 0>(dst, dst_stride, src, src_stride, mask, count, n_streams);
}

int
extract_data_re_f32_ref(float *dst, int dst_stride, const float *src, int src_stride,
                        const uint8_t *mask, int count, int n_streams)
{
    return extract<float, 0>(dst, dst_stride, src, src_stride, mask, count, n_streams);
}

void
mrc_combine(CFloat *dst, float *gain, const CFloat *y, int y_stride, const CFloat *h, int h_stride,
            int count, int n_rx)
{
    switch (n_rx) {
    case 1:
        mrc_vec<1>(dst, gain, y, y_stride, h, h_stride, count, 1);
        break;
    case 2:
        mrc_vec<2>(dst, gain, y, y_stride, h, h_stride, count, 2);
        break;
    default:
        mrc_vec<0>(dst, gain, y, y_stride, h, h_stride, count, n_rx);
        break;
    }
}

void
mrc_combine_ref(CFloat *dst, float *gain, const CFloat *y, int y_stride, const CFloat *h,
                int h_stride, int count, int n_rx)
{
    for (int i = 0; i < count; i++) {
        CFloat num = c_mulc(h[i], y[i]);
        float den = c_abs2(h[i]);
        for (int r = 1; r < n_rx; r++) {
            num = c_add(num, c_mulc(h[(long)r * h_stride + i], y[(long)r * y_stride + i]));
            den += c_abs2(h[(long)r * h_stride + i]);
        }
        dst[i] = c_scale(num, rcp1(den > MRC_DEN_MIN ? den : MRC_DEN_MIN));
        gain[i] = den;
    }
}

void
mmse_detect_2layer(CFloat *dst, float *gain, int layer_stride, int offset, const CFloat *y,
                   int y_stride, float gain_scale, float noise_var, float chan_scale,
                   const CFloat *h, int h_stride, int count, int n_rx, int mode)
{
    TVK_ASSERT(mode == 2);
    TVK_ASSERT(n_rx >= 1 && n_rx <= 8);
    mmse_vec(dst, gain, layer_stride, offset, y, y_stride, gain_scale, noise_var, chan_scale, h,
             h_stride, count, n_rx);
}

void
mmse_detect_2layer_ref(CFloat *dst, float *gain, int layer_stride, int offset, const CFloat *y,
                       int y_stride, float gain_scale, float noise_var, float chan_scale,
                       const CFloat *h, int h_stride, int count, int n_rx, int mode)
{
    TVK_ASSERT(mode == 2);
    TVK_ASSERT(n_rx >= 1 && n_rx <= 8);
    mmse_ref(dst, gain, layer_stride, offset, y, y_stride, gain_scale, noise_var, chan_scale, h,
             h_stride, count, n_rx);
}

void
chan_apply_precoding(CFloat *dst, int dst_stride, const CFloat *h, int h_stride, const CFloat *w,
                     int w_row_stride, int count, int n_rx, int n_ports, int n_layers)
{
    precoding<false>(dst, dst_stride, h, h_stride, w, w_row_stride, count, n_rx, n_ports, n_layers);
}

void
chan_apply_precoding_ref(CFloat *dst, int dst_stride, const CFloat *h, int h_stride,
                         const CFloat *w, int w_row_stride, int count, int n_rx, int n_ports,
                         int n_layers)
{
    precoding<true>(dst, dst_stride, h, h_stride, w, w_row_stride, count, n_rx, n_ports, n_layers);
}

void
soft_demap_weighted(int8_t *dst, const CFloat *sym, const float *weights, int count, int mod,
                    int parity)
{
    demap_weighted<false>(dst, sym, weights, count, mod, parity);
}

void
soft_demap_weighted_ref(int8_t *dst, const CFloat *sym, const float *weights, int count, int mod,
                        int parity)
{
    demap_weighted<true>(dst, sym, weights, count, mod, parity);
}

void
layer_interleave(CFloat *dst, const CFloat *src, int stride, int count, int n_layers)
{
    interleave(dst, src, stride, count, n_layers);
}

void
layer_interleave_f32(float *dst, const float *src, int stride, int count, int n_layers)
{
    interleave(dst, src, stride, count, n_layers);
}

void
layer_interleave_ref(CFloat *dst, const CFloat *src, int stride, int count, int n_layers)
{
    interleave_ref(dst, src, stride, count, n_layers);
}

void
layer_interleave_f32_ref(float *dst, const float *src, int stride, int count, int n_layers)
{
    interleave_ref(dst, src, stride, count, n_layers);
}

int
decode_cells_tx_div(CFloat *dst, float *gain, const CFloat *y, int y_stride, const CFloat *h,
                    int h_stride, const uint8_t *mask, int n, int n_ports, int fstd_phase, int n_rx)
{
    return tx_div<false>(dst, gain, y, y_stride, h, h_stride, mask, n, n_ports, fstd_phase, n_rx);
}

int
decode_cells_tx_div_ref(CFloat *dst, float *gain, const CFloat *y, int y_stride, const CFloat *h,
                        int h_stride, const uint8_t *mask, int n, int n_ports, int fstd_phase,
                        int n_rx)
{
    return tx_div<true>(dst, gain, y, y_stride, h, h_stride, mask, n, n_ports, fstd_phase, n_rx);
}
