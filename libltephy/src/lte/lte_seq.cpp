// Zadoff-Chu sequences, twiddle tables, prime search, quarter-turn rotation,
// the wake-up-signal base sequence and the Gold-byte cache fill.
#include "libltephy/lte_seq.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/pn.h"

#include <math.h>

// Phase index k_m = u m (m + 1) / 2 mod n, advanced by additions only so that
// no product can overflow whatever the length.
namespace
{
struct ZcPhase {
    int n, u, s, k;
    ZcPhase(int n_, int u_) : n(n_), u(((u_ % n_) + n_) % n_), s(0), k(0) {}
    void next()
    {
        s += u;
        if (s >= n)
            s -= n;
        k += s;
        if (k >= n)
            k -= n;
    }
};
} // namespace

void
zadoff_chu_seq(CFloat *out, int n, int u)
{
    TVK_ASSERT((n & 1) != 0);
    ZcPhase ph(n, u);
    const double step = -2.0 * M_PI / n;
    for (int m = 0; m <= (n - 1) / 2; m++) {
        double a = step * ph.k;
        CFloat v = {(float)cos(a), (float)sin(a)};
        out[m] = v;
        out[n - 1 - m] = v;
        ph.next();
    }
}

void
lte_zc_from_twiddle(CFloat *out, int n, int u, const CFloat *twiddle)
{
    ZcPhase ph(n, u);
    for (int m = 0; m < n; m++) {
        out[m] = twiddle[ph.k];
        ph.next();
    }
}

void
lte_twiddle_gen(CFloat *out, int n, int count, int negate)
{
    const double step = 2.0 * M_PI / n;
    for (int k = 0; k < count; k++) {
        double a = step * k;
        double s = sin(a);
        out[k].re = (float)cos(a);
        out[k].im = (float)(negate ? -s : s);
    }
}

void
dft_twiddle_gen(CFloat *out, int n)
{
    lte_twiddle_gen(out, n, n, 0);
}

bool
lte_is_prime(int x)
{
    if (x < 2)
        return false;
    if (x == 2)
        return true;
    if ((x & 1) == 0)
        return false;
    // Odd divisors strictly below x up to sqrt(x): 3 itself is prime.
    for (int d = 3; d < x && d <= x / d; d += 2)
        if (x % d == 0)
            return false;
    return true;
}

int
lte_prev_prime(int x)
{
    for (int p = x - 1; p > 1; p--)
        if (lte_is_prime(p))
            return p;
    return 0;
}

void
lte_phase_rotate(CFloat *out, int count, const CFloat *in, const uint8_t *bits)
{
    for (int i = 0; i < count; i++) {
        CFloat x = in[i];
        int b0 = bits[2 * i] & 1, b1 = bits[2 * i + 1] & 1;
        CFloat y;
        if (!b0)
            y = b1 ? CFloat{-x.re, -x.im} : x; // 00: +1, 01: -1
        else
            y = b1 ? CFloat{x.im, -x.re}  // 11: -j
                   : CFloat{-x.im, x.re}; // 10: +j
        out[i] = y;
    }
}

void
lte_wus_seq_init(LteWusSeq *s, int n_id_cell)
{
    zadoff_chu_seq(s->zc, 131, (n_id_cell % 126) + 3);
    s->zc[131] = s->zc[0];
    lte_twiddle_gen(s->ramp, 66, 66, 0);
}

int
lte_pn_cache_fill(LtePnCache *c, uint32_t c_init)
{
    TVK_ASSERT(c_init < UV_C_INIT_COUNT);
    TVK_ASSERT(c->entries != nullptr && c->pn_seq_len > 0);
    uint8_t *buf = (uint8_t *)tvk_malloc((size_t)c->pn_seq_len);
    if (!buf)
        return -1;
    lte_gen_pn_bytes(buf, c->pn_seq_len, c_init);
    LtePnCacheSlot *slot = &c->entries[c_init];
    tvk_free(slot->bytes);
    slot->bytes = buf;
    return 0;
}

void
lte_pn_cache_free(LtePnCache *c)
{
    if (!c->entries)
        return;
    for (int i = 0; i < UV_C_INIT_COUNT; i++)
        tvk_free(c->entries[i].bytes);
    tvk_free(c->entries);
    c->entries = nullptr;
}
