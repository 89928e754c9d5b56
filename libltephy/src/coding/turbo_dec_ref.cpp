// Scalar reference of the turbo decoder: the same max-log-MAP arithmetic as
// turbo_dec.cpp, written state by state on natural-order arrays with the
// window-boundary training stated directly per boundary. Used by the tests
// to check the vector kernels bit for bit.
#include "kernels_ref.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/bits.h"
#include "libltephy/crc.h"
#include "libltephy/turbo.h"
#include "libltephy/turbo_dec.h"

#include <string.h>

namespace
{

constexpr int NS = 8; // trellis states
constexpr int LLR_MAX = LTE_TURBO_DEC_LLR_MAX;
constexpr int TRAIN = LTE_TURBO_DEC_TRAIN_STEPS;

inline int8_t
sat8(int x)
{
    return (int8_t)(x > 127 ? 127 : x < -128 ? -128 : x);
}
inline int8_t
adds(int8_t a, int8_t b)
{
    return sat8(a + b);
}
inline int8_t
subs(int8_t a, int8_t b)
{
    return sat8(a - b);
}

// Constituent encoder of TS 36.212 5.1.3.2.1, state 4 r1 + 2 r2 + r3.
inline int
next_state(int s, int u)
{
    const int r1 = (s >> 2) & 1, r2 = (s >> 1) & 1, r3 = s & 1;
    const int a = u ^ r2 ^ r3;
    return 4 * a + 2 * r1 + r2;
}
inline int
parity(int s, int u)
{
    const int r1 = (s >> 2) & 1, r2 = (s >> 1) & 1, r3 = s & 1;
    const int a = u ^ r2 ^ r3;
    return a ^ r1 ^ r3;
}
// Branch value u La + p Lp.
inline int8_t
gamma(int u, int p, int8_t la, int8_t lp)
{
    if (u && p)
        return adds(la, lp);
    return u ? la : p ? lp : 0;
}

void
normalise(int8_t m[NS])
{
    const int8_t m0 = m[0];
    for (int s = 0; s < NS; s++)
        m[s] = subs(m[s], m0);
}

void
alpha_init(int8_t a[NS])
{
    a[0] = 0;
    for (int s = 1; s < NS; s++)
        a[s] = -128;
}

// alpha_(k+1) from alpha_k.
void
fwd_step(int8_t a[NS], int8_t la, int8_t lp)
{
    int8_t n[NS];
    bool set[NS] = {};
    for (int s = 0; s < NS; s++) {
        for (int u = 0; u < 2; u++) {
            const int t = next_state(s, u);
            const int8_t v = adds(a[s], gamma(u, parity(s, u), la, lp));
            n[t] = set[t] && n[t] > v ? n[t] : v;
            set[t] = true;
        }
    }
    memcpy(a, n, NS);
    normalise(a);
}

// beta_k from beta_(k+1).
void
bwd_step(int8_t b[NS], int8_t la, int8_t lp)
{
    int8_t n[NS];
    for (int s = 0; s < NS; s++) {
        const int8_t v0 = adds(b[next_state(s, 0)], gamma(0, parity(s, 0), la, lp));
        const int8_t v1 = adds(b[next_state(s, 1)], gamma(1, parity(s, 1), la, lp));
        n[s] = v0 > v1 ? v0 : v1;
    }
    memcpy(b, n, NS);
    normalise(b);
}

// A-posteriori value of one position from alpha_k and beta_(k+1).
int8_t
app_value(const int8_t a[NS], const int8_t b[NS], int8_t la, int8_t lp)
{
    int8_t best[2] = {-128, -128};
    for (int s = 0; s < NS; s++) {
        for (int u = 0; u < 2; u++) {
            const int8_t v = adds(adds(a[s], b[next_state(s, u)]), gamma(u, parity(s, u), la, lp));
            if (v > best[u])
                best[u] = v;
        }
    }
    return subs(best[1], best[0]);
}

// Exact forward-backward over positions [from, to) with the given boundary
// metrics; writes app[from..to).
void
span_decode(int8_t *app, const int8_t *la, const int8_t *lp, int from, int to, const int8_t a0[NS],
            const int8_t b_end[NS], int8_t *beta_store)
{
    const int n = to - from;
    int8_t *bs = beta_store; // (n + 1) x 8: beta_(from + i)
    memcpy(bs + NS * n, b_end, NS);
    for (int i = n - 1; i >= 0; i--) {
        memcpy(bs + NS * i, bs + NS * (i + 1), NS);
        bwd_step(bs + NS * i, la[from + i], lp[from + i]);
    }
    int8_t a[NS];
    memcpy(a, a0, NS);
    for (int i = 0; i < n; i++) {
        const int k = from + i;
        app[k] = app_value(a, bs + NS * (i + 1), la[k], lp[k]);
        fwd_step(a, la[k], lp[k]);
    }
}

void
constituent(int8_t *app, const int8_t *la, const int8_t *lp, const int8_t beta_end[NS], int k,
            int8_t *beta_store)
{
    int8_t a0[NS];
    if (k < LTE_TURBO_DEC_WINDOW_MIN_K) {
        alpha_init(a0);
        span_decode(app, la, lp, 0, k, a0, beta_end, beta_store);
        return;
    }
    const int nw = LTE_TURBO_DEC_WINDOWS, l = k / nw;
    for (int w = 0; w < nw; w++) {
        const int start = w * l, end = start + l;
        // Forward metric at the window start: trained over the 100 positions
        // before it from all-zero metrics, or exact from position 0 when the
        // block starts within them.
        if (start - TRAIN >= 0) {
            memset(a0, 0, NS);
            for (int i = start - TRAIN; i < start; i++)
                fwd_step(a0, la[i], lp[i]);
        } else {
            alpha_init(a0);
            for (int i = 0; i < start; i++)
                fwd_step(a0, la[i], lp[i]);
        }
        // Backward metric at the window end: trained over the 100 positions
        // after it, or exact from the termination when the block ends within
        // them.
        int8_t b[NS];
        if (end + TRAIN <= k) {
            memset(b, 0, NS);
            for (int i = end + TRAIN - 1; i >= end; i--)
                bwd_step(b, la[i], lp[i]);
        } else {
            memcpy(b, beta_end, NS);
            for (int i = k - 1; i >= end; i--)
                bwd_step(b, la[i], lp[i]);
        }
        if (w == nw - 1)
            memcpy(b, beta_end, NS);
        span_decode(app, la, lp, start, end, a0, b, beta_store);
    }
}

// Backward metrics at position K from the three tail steps, in which the
// input is the feedback (a = 0) and the state moves to s >> 1.
void
term_metrics(int8_t b[NS], const int8_t x[3], const int8_t z[3])
{
    alpha_init(b);
    for (int j = 2; j >= 0; j--) {
        int8_t n[NS];
        for (int s = 0; s < NS; s++) {
            const int r1 = (s >> 2) & 1, r2 = (s >> 1) & 1, r3 = s & 1;
            n[s] = adds(b[s >> 1], gamma(r2 ^ r3, r1 ^ r3, x[j], z[j]));
        }
        memcpy(b, n, NS);
        normalise(b);
    }
}

bool
decide_check(uint8_t *dst, const int8_t *app, int k, int crc_sel)
{
    memset(dst, 0, (size_t)k / 8);
    for (int i = 0; i < k; i++)
        if (app[i] >= 0)
            dst[i / 8] |= (uint8_t)(0x80 >> (i % 8));
    if (crc_sel == LTE_TURBO_CRC24A)
        return lte_crc24a(dst, k / 8) == 0;
    if (crc_sel == LTE_TURBO_CRC24B)
        return lte_crc24b(dst, k / 8) == 0;
    return false;
}

void
clamp(int8_t *v, int n)
{
    for (int i = 0; i < n; i++)
        v[i] = v[i] > LLR_MAX ? LLR_MAX : v[i] < -LLR_MAX ? -LLR_MAX : v[i];
}

} // namespace

void
lte_turbo_constituent_ref(int8_t *app, const int8_t *la, const int8_t *lp, const int8_t *beta_end,
                          int k_idx)
{
    TVK_ASSERT(k_idx >= 0 && k_idx < LTE_TURBO_NB_SIZES);
    const int k = lte_turbo_k[k_idx];
    int8_t *bs = static_cast<int8_t *>(tvk_malloc((size_t)NS * (k + 1)));
    TVK_ASSERT(bs != nullptr);
    constituent(app, la, lp, beta_end, k, bs);
    tvk_free(bs);
}

int
lte_turbo_dec_par_ref(uint8_t *dst, int *nb_half_its, const int8_t *sys, const int8_t *par1,
                      const int8_t *par2, int k_idx, int crc_sel, int max_half_its)
{
    TVK_ASSERT(k_idx >= 0 && k_idx < LTE_TURBO_NB_SIZES);
    const int k = lte_turbo_k[k_idx];
    const uint16_t *pi = lte_turbo_get_perm(k_idx);
    TVK_ASSERT(pi != nullptr);
    int8_t *mem = static_cast<int8_t *>(tvk_malloc((size_t)5 * k + (size_t)NS * (k + 1)));
    TVK_ASSERT(mem != nullptr);
    int8_t *e2 = mem, *in = e2 + k, *app = in + k, *x = app + k, *y = x + k, *bs = y + k;

    // Tail LLRs of the two encoders (TS 36.212 5.1.3.2.2 order).
    const int8_t x1[3] = {sys[k], par2[k], par1[k + 1]};
    const int8_t z1[3] = {par1[k], sys[k + 1], par2[k + 1]};
    const int8_t x2[3] = {sys[k + 2], par2[k + 2], par1[k + 3]};
    const int8_t z2[3] = {par1[k + 2], sys[k + 3], par2[k + 3]};
    int8_t bt1[NS], bt2[NS];
    term_metrics(bt1, x1, z1);
    term_metrics(bt2, x2, z2);

    memset(e2, 0, (size_t)k);
    int h = 0, ret = -1;
    for (;;) {
        for (int i = 0; i < k; i++)
            in[i] = adds(sys[i], e2[i]);
        constituent(app, in, par1, bt1, k, bs);
        *nb_half_its = h + 1;
        if (decide_check(dst, app, k, crc_sel)) {
            ret = 0;
            break;
        }
        if (h + 1 >= max_half_its)
            break;
        clamp(app, k);
        for (int i = 0; i < k; i++)
            in[i] = subs(app[i], e2[i]); // In2
        for (int i = 0; i < k; i++)
            x[i] = in[pi[i]];
        constituent(y, x, par2, bt2, k, bs);
        for (int i = 0; i < k; i++)
            app[pi[i]] = y[i];
        *nb_half_its = h + 2;
        if (decide_check(dst, app, k, crc_sel)) {
            ret = 0;
            break;
        }
        if (h + 2 >= max_half_its)
            break;
        clamp(app, k);
        for (int i = 0; i < k; i++)
            e2[i] = subs(app[i], in[i]);
        h += 2;
    }
    tvk_free(mem);
    return ret;
}
