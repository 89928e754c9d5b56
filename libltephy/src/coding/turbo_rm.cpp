// Turbo rate matching of TS 36.212 5.1.4.1: sub-block interleaving, bit
// collection and bit selection, and the receiver's soft combining.
#include "libltephy/turbo_rm.h"

#include "libcutils/assert.h"
#include "libltephy/bits.h"
#include "libltephy/turbo.h"

#include <string.h>

void
lte_subblock_interleave(uint8_t *dst, const uint8_t *src, int r)
{
    for (int j = 0; j < 32; j++) {
        const uint8_t *col = src + lte_subblock_perm_turbo[j];
        uint8_t *out = dst + j * r;
        for (int i = 0; i < r; i++)
            out[i] = col[32 * i];
    }
}

void
lte_subblock_interleave_pair(uint8_t *dst, const uint8_t *a, const uint8_t *b, int r)
{
    for (int j = 0; j < 32; j++) {
        const int c = lte_subblock_perm_turbo[j];
        uint8_t *out = dst + 2 * j * r;
        for (int i = 0; i < r; i++) {
            out[2 * i] = a[32 * i + c];
            out[2 * i + 1] = b[32 * i + c];
        }
    }
}

void
lte_subblock_deinterleave(uint8_t *dst, const uint8_t *src, int r)
{
    for (int j = 0; j < 32; j++) {
        uint8_t *col = dst + lte_subblock_perm_turbo[j];
        const uint8_t *in = src + j * r;
        for (int i = 0; i < r; i++)
            col[32 * i] = in[i];
    }
}

void
lte_subblock_deinterleave_pair(uint8_t *a, uint8_t *b, const uint8_t *src, int r)
{
    for (int j = 0; j < 32; j++) {
        const int c = lte_subblock_perm_turbo[j];
        const uint8_t *in = src + 2 * j * r;
        for (int i = 0; i < r; i++) {
            a[32 * i + c] = in[2 * i];
            b[32 * i + c] = in[2 * i + 1];
        }
    }
}

namespace
{

// Walks the non-NULL positions of the circular buffer from k0 in runs of
// consecutive positions and hands each run to fn(position, offset, length).
// NULL positions: systematic row 0 of a column with P[j] < N_D; parity entry
// 0 when P[j] < N_D, entry 1 when P[j] + 1 < N_D, and the last entry of the
// column with P[j] = 31 when N_D > 0.
template <typename Fn>
void
rm_walk(int e, int r, int k0, int nd, int ncb, Fn fn)
{
    const int kpi = 32 * r;
    TVK_ASSERT(r > 0 && nd >= 0 && nd < 32 && ncb > 0 && ncb <= 3 * kpi);
    TVK_ASSERT(k0 >= 0 && k0 < ncb);
    int k = k0, t = 0;
    bool emitted = true; // since the last wrap to position 0 (k0 may sit past every run)
    while (t < e) {
        if (k >= ncb) {
            TVK_ASSERT(emitted); // a whole sweep without a usable position
            k = 0;
            emitted = false;
        }
        int end;
        if (k < kpi) {
            const int j = k / r, o = k - j * r;
            if (o == 0 && lte_subblock_perm_turbo[j] < nd) {
                k++;
                continue;
            }
            end = (j + 1) * r;
        } else {
            const int q = k - kpi, j = q / (2 * r), o = q - j * 2 * r;
            const int p = lte_subblock_perm_turbo[j];
            if ((o == 0 && p < nd) || (o == 1 && p + 1 < nd) ||
                (o == 2 * r - 1 && p == 31 && nd > 0)) {
                k++;
                continue;
            }
            end = kpi + (j + 1) * 2 * r - (p == 31 && nd > 0 ? 1 : 0);
        }
        if (end > ncb)
            end = ncb;
        int n = end - k;
        if (n > e - t)
            n = e - t;
        fn(k, t, n);
        emitted = true;
        t += n;
        k += n;
    }
}

} // namespace

void
lte_turbo_rm_select(uint8_t *dst, int e, const uint8_t *w, int r, int k0, int nd, int ncb)
{
    if (e <= 0)
        return;
    rm_walk(e, r, k0, nd, ncb, [&](int k, int t, int n) { memcpy(dst + t, w + k, (size_t)n); });
}

void
lte_turbo_rm_combine(int8_t *w, const int8_t *soft, int e, int r, int k0, int nd, int ncb)
{
    if (e <= 0)
        return;
    rm_walk(e, r, k0, nd, ncb, [&](int k, int t, int n) { llr_add_sat(w + k, soft + t, n); });
}
