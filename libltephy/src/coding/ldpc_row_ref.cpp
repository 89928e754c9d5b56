// Scalar reference of the LDPC row kernels: one lane at a time, the pairwise
// combinations in the same order as the vector kernels.
#include "coding/ldpc_kernels.h"
#include "kernels_ref.h"

#include "libcutils/assert.h"
#include "libltephy/ldpc_dec.h"

namespace
{

inline int
sat8(int x)
{
    return x < -128 ? -128 : x > 127 ? 127 : x;
}

inline int
mag(int x)
{
    return x < 0 ? -x : x; // 128 for -128
}

inline int
min2(int a, int b)
{
    return a < b ? a : b;
}

int
combine(int variant, int a, int b)
{
    const int m = min2(a, b);
    if (variant == 0)
        return m;
    const int d = min2(a > b ? a - b : b - a, 15);
    const int r = m - ldpc_minsum_corr[d];
    return r < 0 ? 0 : r;
}

} // namespace

void
ldpc_row_ref(int kind, int variant, int d, int8_t *post, const int8_t *chan, int8_t *msg,
             const uint8_t *cols, const uint16_t *shifts, int z, uint64_t *mask)
{
    TVK_ASSERT(d >= 2 && d <= 19 && z >= 1 && z <= LDPC_MAX_ZC);
    int8_t loc[19][LDPC_MAX_ZC];
    int8_t *arr = kind == LDPC_ROW_FILL_PUNCTURED ? const_cast<int8_t *>(chan) : post;
    for (int k = 0; k < d; k++) {
        const int c = cols[k], s = shifts[k];
        const int8_t *src = arr;
        bool clamp = false;
        if (kind == LDPC_ROW_UPDATE_FIRST || kind == LDPC_ROW_FAST_PASS) {
            const uint64_t bit = 1ull << (c & 63);
            if (!(mask[c >> 6] & bit)) {
                mask[c >> 6] |= bit;
                src = chan;
                clamp = kind == LDPC_ROW_UPDATE_FIRST;
            }
        }
        for (int i = 0; i < z; i++) {
            int v = src[c * z + (i + s) % z];
            if (clamp)
                v = v < -15 ? -15 : v > 15 ? 15 : v;
            loc[k][i] = (int8_t)v;
        }
    }
    if (kind == LDPC_ROW_FILL_PUNCTURED) {
        const int np = (cols[0] <= 1) + (cols[1] <= 1 ? 1 : 0);
        for (int i = 0; i < z; i++) {
            int t[19];
            for (int k = 0; k < d; k++)
                t[k] = loc[k][i];
            int r = 31, neg = 0;
            for (int k = np; k < d; k++) {
                r = min2(r, mag(t[k]));
                neg ^= t[k] < 0;
            }
            if (np == 1) {
                loc[0][i] = (int8_t)sat8(t[0] + (neg ? -r : r));
            } else {
                const int m0 = min2(mag(t[1]), r), m1 = min2(mag(t[0]), r);
                loc[0][i] = (int8_t)sat8(t[0] + ((neg ^ (t[1] < 0)) ? -m0 : m0));
                loc[1][i] = (int8_t)sat8(t[1] + ((neg ^ (t[0] < 0)) ? -m1 : m1));
            }
        }
        for (int k = 0; k < np; k++)
            for (int i = 0; i < z; i++)
                arr[cols[k] * z + (i + shifts[k]) % z] = loc[k][i];
        return;
    }
    const int var = kind == LDPC_ROW_FAST_PASS ? 0 : variant;
    for (int i = 0; i < z; i++) {
        int t[19], a[19], f[19], n[19];
        int neg = 0;
        for (int k = 0; k < d; k++) {
            t[k] = loc[k][i];
            if (kind == LDPC_ROW_UPDATE)
                t[k] = sat8(t[k] - msg[k * LDPC_MAX_ZC + i]);
            neg ^= t[k] < 0;
            a[k] = mag(t[k]);
        }
        f[0] = min2(a[0], 31);
        for (int k = 1; k <= d - 2; k++)
            f[k] = combine(var, f[k - 1], a[k]);
        // Backward partials B_k kept in their own array.
        int b[19];
        b[d - 1] = min2(a[d - 1], 31);
        for (int k = d - 2; k >= 1; k--)
            b[k] = combine(var, a[k], b[k + 1]);
        n[0] = b[1];
        n[d - 1] = f[d - 2];
        for (int k = 1; k < d - 1; k++)
            n[k] = combine(var, f[k - 1], b[k + 1]);
        for (int k = 0; k < d; k++) {
            const int m = (neg ^ (t[k] < 0)) ? -n[k] : n[k];
            if (kind != LDPC_ROW_FAST_PASS)
                msg[k * LDPC_MAX_ZC + i] = (int8_t)m;
            loc[k][i] = (int8_t)sat8(t[k] + m);
        }
    }
    for (int k = 0; k < d; k++)
        for (int i = 0; i < z; i++)
            post[cols[k] * z + (i + shifts[k]) % z] = loc[k][i];
}
