// Reed-Muller block codes and their maximum-likelihood decoder.
//
// Under rm_perm, columns 0..5 of the basis form RM(1, 5) on the row index, so
// a 32-point Walsh-Hadamard transform correlates the soft values with all 64
// code words of those columns at once; columns 6..12 pick one of 128 cosets,
// which are searched exhaustively by flipping signs with a mask.
#include "libltephy/rm.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

// Basis sequences of the (32, O) code, TS 36.212 Table 5.2.2.6.4-1 (= TS 38.212
// Table 5.3.3.3-1, columns 0..10), with columns 11 and 12 of the (20, A) code,
// TS 36.212 Table 5.2.3.3-1 (rows 0..19; 0 in rows 20..31).
const uint8_t rm_basis[32][13] = {
        {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}, {1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0},
        {1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1}, {1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 1, 1},
        {1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 1, 1}, {1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1},
        {1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 1, 1}, {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1},
        {1, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 1}, {1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1, 1, 1},
        {1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1}, {1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1},
        {1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1}, {1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 1},
        {1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1}, {1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 0, 1},
        {1, 1, 1, 0, 1, 1, 1, 0, 0, 1, 0, 1, 1}, {1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 1, 1},
        {1, 1, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0},
        {1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, {1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0},
        {1, 0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 0, 0}, {1, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0},
        {1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0}, {1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0},
        {1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0}, {1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 0, 0, 0},
        {1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0}, {1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

const uint8_t rm_perm[32] = {31, 0,  20, 1,  2,  21, 3,  4,  22, 5,  6,  23, 7,  8,  9,  24,
                             19, 25, 10, 11, 12, 13, 26, 27, 14, 15, 28, 16, 17, 18, 29, 30};

namespace
{

void
rm_encode_rows(uint8_t *out, int rows, const uint8_t *info, int o)
{
    TVK_ASSERT(o >= 0 && o <= 13);
    for (int i = 0; i < rows; i++) {
        unsigned b = 0;
        for (int n = 0; n < o; n++)
            b ^= info[n] & rm_basis[i][n];
        out[i] = (uint8_t)(b & 1);
    }
}

constexpr int
bitrev5(int x)
{
    return ((x & 1) << 4) | ((x & 2) << 2) | (x & 4) | ((x & 8) >> 2) | ((x & 16) >> 4);
}

inline int
abs16(int v)
{
    return v < 0 ? -v : v;
}

// The Walsh index of strictly largest magnitude among the first ng indices,
// taken in bit-reversed order.
int
best_walsh(const int16_t *v, int ng, int *g)
{
    int best = -1, bg = 0;
    for (int r = 0; r < 32; r++) {
        const int idx = bitrev5(r);
        if (idx >= ng)
            continue;
        if (abs16(v[idx]) > best) {
            best = abs16(v[idx]);
            bg = idx;
        }
    }
    *g = bg;
    return v[bg];
}

} // namespace

void
rm_32_encode(uint8_t *out, const uint8_t *info, int o)
{
    rm_encode_rows(out, 32, info, o);
}

void
rm_24_encode(uint8_t *out, const uint8_t *info, int o)
{
    rm_encode_rows(out, 24, info, o);
}

void
rm_20_encode(uint8_t *out, const uint8_t *info, int a)
{
    rm_encode_rows(out, 20, info, a);
}

void
rm_32_encode_rep(uint8_t *out, int e, const uint8_t *info, int o)
{
    if (e <= 0)
        return;
    uint8_t b[32];
    rm_32_encode(b, info, o);
    for (int k = 0; k < e; k += 32)
        memcpy(out + k, b, (size_t)(e - k < 32 ? e - k : 32));
}

RmDecodeTable *
rm_decode_init(void)
{
    RmDecodeTable *t = static_cast<RmDecodeTable *>(tvk_malloc(sizeof(RmDecodeTable)));
    if (!t)
        return nullptr;
    for (int m = 0; m < 128; m++) {
        for (int k = 0; k < 32; k++) {
            unsigned x = 0;
            for (int l = 0; l < 7; l++)
                x ^= ((m >> l) & 1) & rm_basis[rm_perm[k]][6 + l];
            t->mask[m][k] = (int16_t) - (int)x;
        }
        for (int l = 0; l < 8; l++)
            t->index[m][l] = (int16_t)m;
    }
    return t;
}

void
rm_decode_end(RmDecodeTable *t)
{
    tvk_free(t);
}

void
rm_fht32(int16_t *out, const int16_t *in)
{
    int16_t v[32];
    memcpy(v, in, sizeof(v));
    for (int h = 1; h < 32; h <<= 1)
        for (int i = 0; i < 32; i += 2 * h)
            for (int j = i; j < i + h; j++) {
                const int16_t a = v[j], b = v[j + h];
                v[j] = (int16_t)(a + b);
                v[j + h] = (int16_t)(a - b);
            }
    memcpy(out, v, sizeof(v));
}

int
rm_coset_search(const RmDecodeTable *t, const int16_t *y, int a, int *g, int *m)
{
    TVK_ASSERT(a >= 1 && a <= 7);
    int16_t best[32] = {}, bestm[32] = {};
    int bestabs[32];
    for (int i = 0; i < 32; i++)
        bestabs[i] = -1;
    for (int mm = 0; mm < (1 << a); mm++) {
        int16_t yp[32], w[32];
        // Word k of a mask is 0 or -1: (y XOR mask) - mask negates where -1.
        for (int k = 0; k < 32; k++)
            yp[k] = (int16_t)((y[k] ^ t->mask[mm][k]) - t->mask[mm][k]);
        rm_fht32(w, yp);
        for (int i = 0; i < 32; i++)
            if (abs16(w[i]) > bestabs[i]) {
                bestabs[i] = abs16(w[i]);
                best[i] = w[i];
                bestm[i] = t->index[mm][0];
            }
    }
    int bg;
    const int v = best_walsh(best, 32, &bg);
    *g = bg;
    *m = bestm[bg];
    return v;
}

void
rm_decode32(const RmDecodeTable *t, uint8_t *out, int o, const int8_t *soft, int n)
{
    TVK_ASSERT(o >= 1 && o <= 13);
    int16_t x[32] = {}, y[32];
    for (int k = 0; k < n && k < 32; k++)
        x[k] = soft[k];
    for (int k = 0; k < 32; k++)
        y[k] = x[rm_perm[k]];
    int v, g, m = 0;
    if (o > 6) {
        v = rm_coset_search(t, y, o - 6, &g, &m);
    } else {
        // Only the Walsh indices of the code's own columns 1..O-1 are code
        // words; searching the others would not be maximum likelihood.
        int16_t w[32];
        rm_fht32(w, y);
        v = best_walsh(w, 1 << (o - 1), &g);
        if (v == 0) {
            v = 1;
            g = 0;
        }
    }
    out[0] = v >= 0 ? 1 : 0;
    for (int i = 1; i < (o < 6 ? o : 6); i++)
        out[i] = (uint8_t)((g >> (i - 1)) & 1);
    for (int c = 0; c < o - 6; c++)
        out[6 + c] = (uint8_t)((m >> c) & 1);
}

void
rm_decode_rep(const RmDecodeTable *t, uint8_t *out, int o, const int8_t *soft, int n)
{
    if (n <= 32) {
        rm_decode32(t, out, o, soft, n);
        return;
    }
    int8_t acc[32];
    for (int k = 0; k < 32; k++)
        acc[k] = soft[k];
    for (int i = 32; i < n; i++) {
        const int s = acc[i & 31] + soft[i];
        acc[i & 31] = (int8_t)(s > 127 ? 127 : s < -128 ? -128 : s);
    }
    for (int8_t &a : acc)
        a = (int8_t)(a > 7 ? 7 : a < -7 ? -7 : a);
    rm_decode32(t, out, o, acc, 32);
}

int
rm_decode(const RmDecodeTable *t, uint8_t *out, int o, const int8_t *soft, int n, int metric)
{
    if (!metric) {
        rm_decode_rep(t, out, o, soft, n);
        return 0;
    }
    uint8_t c[32];
    int sum = 0;
    if (n > 32) {
        int32_t acc[32] = {};
        for (int i = 0; i < n; i++)
            acc[i & 31] += soft[i];
        int8_t cl[32];
        for (int k = 0; k < 32; k++)
            cl[k] = (int8_t)(acc[k] > 7 ? 7 : acc[k] < -7 ? -7 : acc[k]);
        rm_decode32(t, out, o, cl, 32);
        rm_32_encode(c, out, o);
        for (int k = 0; k < 32; k++)
            sum += c[k] ? acc[k] : -acc[k];
    } else {
        rm_decode32(t, out, o, soft, n);
        rm_32_encode(c, out, o);
        for (int k = 0; k < n; k++)
            sum += c[k] ? soft[k] : -soft[k];
    }
    return sum;
}
