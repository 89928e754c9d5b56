// LTE turbo decoder: iterative max-log-MAP on 8-bit saturated soft values.
//
// Both schedules run the forward and the backward recursion at once, each
// in one half of a vector pair. The windowed one meets in the middle: the
// first half of the steps stores the metrics, the second half emits the
// a-posteriori values of both sides. The whole-block one (exact, no
// training) runs both recursions over the whole block, storing every step's
// metrics, and then makes the a-posteriori values. The backward metrics are kept in
// bit-reversed state order, which makes the backward trellis the same data
// flow as the forward one (state x reads its successors x >> 1 and
// (x >> 1) + 4, the mirror of the forward predecessors); its branch labels
// then come out with the systematic and parity roles exchanged, so the
// backward half is fed (parity, systematic) where the forward half gets
// (systematic, parity).
//
// K >= 1024: 16 windows of L = K / 16 positions in the 16 byte lanes of a
// vector, one vector per state; forward and backward are the two halves of
// a V2 pair. 256 <= K < 1024: the whole block in the same lane layout, each
// lane started from a guess that is checked and, where wrong, run again
// until exact (block_lanes_decode). K < 256: the whole block as one chain,
// 8 states in 8 bytes, forward in the low half of a 16-byte vector and
// backward in the high half, the a-posteriori values 16 positions at a time
// from the metrics transposed to one vector per state.
#include "libltephy/turbo_dec.h"

#include "simd/i8.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/crc.h"
#include "libltephy/turbo.h"
#include "razovi/dec_filter.h"

#include <string.h>

using namespace simd::i8;

namespace
{

constexpr int VEC_LEN = LTE_TURBO_DEC_WINDOWS; // byte lanes of the windowed decoder
constexpr int NS = 8;                          // trellis states
constexpr int LLR_MAX = LTE_TURBO_DEC_LLR_MAX;
constexpr int TRAIN = LTE_TURBO_DEC_TRAIN_STEPS;
constexpr int WIN_STORE = 7 * 32; // stored bytes per window step: states 1..7, both halves

// Bit reversal of a 3-bit state.
constexpr int8_t REV[NS] = {0, 4, 2, 6, 1, 5, 3, 7};

inline int8_t
sat8(int x)
{
    return (int8_t)(x > 127 ? 127 : x < -128 ? -128 : x);
}

// ---- Scratch arena ----

struct FastAlloc {
    uint8_t *p;
    uint8_t *buf_end;
};

template <typename T>
T *
fast_malloc(FastAlloc *s, size_t size)
{
    uint8_t *p = s->p;
    s->p += (size + 31) & ~(size_t)31;
    TVK_ASSERT((uint8_t *)p <= s->buf_end);
    TVK_ASSERT(s->p <= s->buf_end);
    return reinterpret_cast<T *>(p);
}

struct ArenaGuard {
    void *mem;
    FastAlloc fa;
    ArenaGuard()
    {
        mem = dsu_stack_malloc(LTE_TURBO_DEC_ARENA);
        uintptr_t a = ((uintptr_t)mem + 31) & ~(uintptr_t)31;
        fa.p = reinterpret_cast<uint8_t *>(a);
        fa.buf_end = static_cast<uint8_t *>(mem) + LTE_TURBO_DEC_ARENA;
    }
    ~ArenaGuard()
    {
        dsu_stack_free(mem);
    }
    ArenaGuard(const ArenaGuard &) = delete;
    ArenaGuard &operator=(const ArenaGuard &) = delete;
};

// ---- Element-wise helpers ----

inline V16
clamp16(V16 v)
{
    return v16_min(v16_max(v, v16_set1(-LLR_MAX)), v16_set1(LLR_MAX));
}

inline int8_t
clamp1(int8_t v)
{
    return v > LLR_MAX ? (int8_t)LLR_MAX : v < -LLR_MAX ? (int8_t)-LLR_MAX : v;
}

// dst = saturate(clamp(a) - b), the clamp to the decoder's soft-value limit.
void
clamp_subs(int8_t *dst, const int8_t *a, const int8_t *b, int n)
{
    int i = 0;
    for (; i + 16 <= n; i += 16)
        v16_storeu(dst + i, v16_subs(clamp16(v16_loadu(a + i)), v16_loadu(b + i)));
    for (; i < n; i++)
        dst[i] = sat8(clamp1(a[i]) - b[i]);
}

// The next first-decoder input from the second decoder's a-posteriori
// values: E2 = saturate(clamp(APP2) - In2), In = saturate(sys + E2).
void
next_input(int8_t *e2, int8_t *in, const int8_t *app2, const int8_t *in2, const int8_t *sys, int n)
{
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const V16 e = v16_subs(clamp16(v16_loadu(app2 + i)), v16_loadu(in2 + i));
        v16_storeu(e2 + i, e);
        v16_storeu(in + i, v16_adds(v16_loadu(sys + i), e));
    }
    for (; i < n; i++) {
        e2[i] = sat8(clamp1(app2[i]) - in2[i]);
        in[i] = sat8(sys[i] + e2[i]);
    }
}

const int8_t REV_BYTES[16] = {7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8};

// The hard decisions (1 for a value >= 0) of 16 values, most significant bit
// first: byte 0 of the result, then byte 1.
inline uint32_t
decide16(V16 v)
{
    return v16_movemask(v16_cmpgt(v16_shuffle(v, v16_const(REV_BYTES)), v16_set1(-1)));
}

bool
crc_check(const uint8_t *dst, int k, int crc_sel)
{
    if (crc_sel == LTE_TURBO_CRC24A)
        return lte_crc24a(dst, k / 8) == 0;
    if (crc_sel == LTE_TURBO_CRC24B)
        return lte_crc24b(dst, k / 8) == 0;
    return false;
}

// Packs the hard decisions most significant bit first and checks the CRC.
bool
decide_check(uint8_t *dst, const int8_t *app, int k, int crc_sel)
{
    int i = 0;
    for (; i + 16 <= k; i += 16) {
        const uint32_t m = decide16(v16_loadu(app + i));
        dst[i / 8] = (uint8_t)m;
        dst[i / 8 + 1] = (uint8_t)(m >> 8);
    }
    for (; i < k; i += 8) {
        uint8_t b = 0;
        for (int j = 0; j < 8; j++)
            b = (uint8_t)(b << 1 | (app[i + j] >= 0));
        dst[i / 8] = b;
    }
    return crc_check(dst, k, crc_sel);
}

// As decide_check() on values in lanes (window w at lane w) when the window
// length L is a multiple of 16: 16 steps at a time are transposed to 16
// positions of each window, whose decisions fill two bytes at window w's
// byte L w / 8.
bool
decide_check_lanes(uint8_t *dst, const int8_t *app, int l, int crc_sel)
{
    for (int k0 = 0; k0 < l; k0 += 16) {
        V16 v[16];
        for (int q = 0; q < 16; q++)
            v[q] = v16_loadu(app + 16 * (k0 + q));
        v16_transpose16(v);
        for (int w = 0; w < 16; w++) {
            const uint32_t m = decide16(v[w]);
            uint8_t *d = dst + (w * l + k0) / 8;
            d[0] = (uint8_t)m;
            d[1] = (uint8_t)(m >> 8);
        }
    }
    return crc_check(dst, 16 * l, crc_sel);
}

// As decide_check_lanes() for any L >= 16, through natural order in nat
// (K bytes): 16 steps at a time are transposed to 16 positions of each
// window; the last 16 steps are taken from L - 16, so some positions are
// written twice (the same values).
bool
decide_check_lanes_any(uint8_t *dst, int8_t *nat, const int8_t *app, int l, int crc_sel)
{
    for (int k0 = 0;; k0 += 16) {
        if (k0 > l - 16)
            k0 = l - 16;
        V16 v[16];
        for (int q = 0; q < 16; q++)
            v[q] = v16_loadu(app + 16 * (k0 + q));
        v16_transpose16(v);
        for (int w = 0; w < 16; w++)
            v16_storeu(nat + w * l + k0, v[w]);
        if (k0 == l - 16)
            break;
    }
    return decide_check(dst, nat, 16 * l, crc_sel);
}

// ---- Termination ----

// Backward metrics at position K from the three tail steps (input equal to
// the feedback, so state s moves to s >> 1), normalised like every step.
void
term_metrics(int8_t b[NS], int8_t x0, int8_t x1, int8_t x2, int8_t z0, int8_t z1, int8_t z2)
{
    const int8_t x[3] = {x0, x1, x2}, z[3] = {z0, z1, z2};
    b[0] = 0;
    for (int s = 1; s < NS; s++)
        b[s] = -128;
    for (int j = 2; j >= 0; j--) {
        int8_t n[NS];
        for (int s = 0; s < NS; s++) {
            const int r1 = (s >> 2) & 1, r2 = (s >> 1) & 1, r3 = s & 1;
            const int u = r2 ^ r3, p = r1 ^ r3;
            const int8_t g = u && p ? sat8(x[j] + z[j]) : u ? x[j] : p ? z[j] : 0;
            n[s] = sat8(b[s >> 1] + g);
        }
        for (int s = 0; s < NS; s++)
            b[s] = sat8(n[s] - n[0]);
    }
}

// ---- Whole-block decoder, one chain (small K) ----
//
// The recursion vector holds alpha(0..7) in bytes 0..7 and beta(REV[r]) in
// bytes 8 + r. Byte r of both halves reads sources 2 (r & 3) and
// 2 (r & 3) + 1. The branch values of a step come from its 8-byte table
// {0, A, P, A + P} of each half (forward: systematic, parity; backward:
// parity, systematic), picked by the edge labels of each byte.

const int8_t BLK_IDX0[16] = {0, 2, 4, 6, 0, 2, 4, 6, 8, 10, 12, 14, 8, 10, 12, 14};
const int8_t BLK_IDX1[16] = {1, 3, 5, 7, 1, 3, 5, 7, 9, 11, 13, 15, 9, 11, 13, 15};
const int8_t BLK_NORM[16] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8};
// Table entry of the source-0 edge of each byte (u + 2 z, plus 4 in the
// backward half); the source-1 edge has the complementary labels.
const int8_t BLK_LAB0[16] = {0, 1, 2, 3, 3, 2, 1, 0, 4, 5, 6, 7, 7, 6, 5, 4};
const int8_t BLK_LAB1[16] = {3, 2, 1, 0, 0, 1, 2, 3, 7, 6, 5, 4, 4, 5, 6, 7};
// Row i, 16 bytes: alpha(0..7) at position i, then beta at position i + 1
// in the bit-reversed order, so beta(t) is byte 8 + REV[t].
constexpr int ROW = 16;

// Branch tables of every step j: {0, La, Lp, La + Lp} at position j, then
// {0, Lp, La, Lp + La} at the mirror position K - 1 - j (8 bytes per step).
void
block_tables(int8_t *bt, const int8_t *la, const int8_t *lp, int k)
{
    static const int8_t rev16[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    const V16 rv = v16_const(rev16), z = v16_zero();
    int j0 = 0;
    for (; j0 + 16 <= k; j0 += 16) {
        const V16 af = v16_loadu(la + j0), pf = v16_loadu(lp + j0);
        const V16 ab = v16_shuffle(v16_loadu(lp + k - 16 - j0), rv);
        const V16 pb = v16_shuffle(v16_loadu(la + k - 16 - j0), rv);
        const V16 sf = v16_adds(af, pf), sb = v16_adds(ab, pb);
        const V16 f0 = v16_unpacklo16(v16_unpacklo8(z, af), v16_unpacklo8(pf, sf));
        const V16 f1 = v16_unpackhi16(v16_unpacklo8(z, af), v16_unpacklo8(pf, sf));
        const V16 f2 = v16_unpacklo16(v16_unpackhi8(z, af), v16_unpackhi8(pf, sf));
        const V16 f3 = v16_unpackhi16(v16_unpackhi8(z, af), v16_unpackhi8(pf, sf));
        const V16 b0 = v16_unpacklo16(v16_unpacklo8(z, ab), v16_unpacklo8(pb, sb));
        const V16 b1 = v16_unpackhi16(v16_unpacklo8(z, ab), v16_unpacklo8(pb, sb));
        const V16 b2 = v16_unpacklo16(v16_unpackhi8(z, ab), v16_unpackhi8(pb, sb));
        const V16 b3 = v16_unpackhi16(v16_unpackhi8(z, ab), v16_unpackhi8(pb, sb));
        int8_t *d = bt + 8 * j0;
        v16_storeu(d, v16_unpacklo32(f0, b0));
        v16_storeu(d + 16, v16_unpackhi32(f0, b0));
        v16_storeu(d + 32, v16_unpacklo32(f1, b1));
        v16_storeu(d + 48, v16_unpackhi32(f1, b1));
        v16_storeu(d + 64, v16_unpacklo32(f2, b2));
        v16_storeu(d + 80, v16_unpackhi32(f2, b2));
        v16_storeu(d + 96, v16_unpacklo32(f3, b3));
        v16_storeu(d + 112, v16_unpackhi32(f3, b3));
    }
    for (int j = j0; j < k; j++) {
        int8_t *d = bt + 8 * j;
        const int m = k - 1 - j;
        d[0] = 0;
        d[1] = la[j];
        d[2] = lp[j];
        d[3] = sat8(la[j] + lp[j]);
        d[4] = 0;
        d[5] = lp[m];
        d[6] = la[m];
        d[7] = sat8(lp[m] + la[m]);
    }
}

inline V16
load64(const int8_t *p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}
inline void
store_lo64(int8_t *p, V16 a)
{
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), a);
}
inline void
store_hi64(int8_t *p, V16 a)
{
    _mm_storeh_pd(reinterpret_cast<double *>(p), _mm_castsi128_pd(a));
}

// A-posteriori values of 16 positions from their 16 rows, the metrics
// transposed to one vector per state. The sixteen edges are grouped by
// branch value (none, A, P, A + P): the largest metric sum of each group,
// then its branch value added once (saturating addition keeps the order,
// so this is the largest of the edge sums). State 0's metrics are 0.
inline V16
block_app16(const int8_t *rows, V16 la, V16 lp)
{
    V16 m[16];
    for (int q = 0; q < 16; q++)
        m[q] = v16_loadu(rows + ROW * q);
    v16_transpose16(m);
    const V16 a1 = m[1], a2 = m[2], a3 = m[3], a4 = m[4], a5 = m[5], a6 = m[6], a7 = m[7];
    const V16 z1 = m[8 + REV[1]], z2 = m[8 + REV[2]], z3 = m[8 + REV[3]], z4 = m[8 + REV[4]];
    const V16 z5 = m[8 + REV[5]], z6 = m[8 + REV[6]], z7 = m[8 + REV[7]];
    const V16 g0 = v16_max(v16_max(v16_zero(), v16_adds(a7, z3)),
                           v16_max(v16_adds(a1, z4), v16_adds(a6, z7)));
    const V16 gs = v16_max(v16_max(a1, v16_adds(a6, z3)), v16_max(z4, v16_adds(a7, z7)));
    const V16 ga = v16_max(v16_max(v16_adds(a2, z1), v16_adds(a5, z2)),
                           v16_max(v16_adds(a3, z5), v16_adds(a4, z6)));
    const V16 gp = v16_max(v16_max(v16_adds(a3, z1), v16_adds(a4, z2)),
                           v16_max(v16_adds(a2, z5), v16_adds(a5, z6)));
    const V16 u1 = v16_max(v16_adds(gs, v16_adds(la, lp)), v16_adds(ga, la));
    const V16 u0 = v16_max(g0, v16_adds(gp, lp));
    return v16_subs(u1, u0);
}

// Both recursions over the whole block. Step j stores alpha at position j
// and beta at position K - j. The metrics carried from one step to the next
// are the maxima before the subtraction of state 0's metric, which is taken
// after the source shuffles (a shuffle moves bytes, so it commutes with the
// byte-wise subtraction) and so runs beside the shuffle of state 0's metric
// instead of after it.
void
block_recursions(int8_t *rows, const int8_t *bt, const int8_t *beta_end, int k)
{
    const V16 idx0 = v16_const(BLK_IDX0), idx1 = v16_const(BLK_IDX1);
    const V16 nidx = v16_const(BLK_NORM);
    const V16 lab0 = v16_const(BLK_LAB0), lab1 = v16_const(BLK_LAB1);
    int8_t r0[16];
    r0[0] = 0;
    for (int s = 1; s < NS; s++)
        r0[s] = -128;
    for (int s = 0; s < NS; s++)
        r0[8 + s] = beta_end[REV[s]];
    // Step 0 from the given metrics as they are.
    const V16 r = v16_const(r0);
    store_lo64(rows, r);
    store_hi64(rows + ROW * (k - 1) + 8, r);
    V16 t = load64(bt);
    V16 n = v16_max(v16_adds(v16_shuffle(r, idx0), v16_shuffle(t, lab0)),
                    v16_adds(v16_shuffle(r, idx1), v16_shuffle(t, lab1)));
    for (int j = 1; j < k; j++) {
        const V16 z = v16_shuffle(n, nidx);
        const V16 s0 = v16_subs(v16_shuffle(n, idx0), z);
        const V16 s1 = v16_subs(v16_shuffle(n, idx1), z);
        const V16 rj = v16_subs(n, z);
        store_lo64(rows + ROW * j, rj);
        store_hi64(rows + ROW * (k - 1 - j) + 8, rj);
        t = load64(bt + 8 * j);
        n = v16_max(v16_adds(s0, v16_shuffle(t, lab0)), v16_adds(s1, v16_shuffle(t, lab1)));
    }
}

// @param bt 8 K bytes of scratch; @param rows ROW K bytes of scratch
void
chain_decode(int8_t *app, const int8_t *la, const int8_t *lp, const int8_t *beta_end, int k,
             int8_t *bt, int8_t *rows)
{
    block_tables(bt, la, lp, k);
    block_recursions(rows, bt, beta_end, k);
    // The rows' positions 16 at a time; the last 16 positions again when K
    // is not a multiple of 16 (K >= 40).
    int i = 0;
    for (; i + 16 <= k; i += 16)
        v16_storeu(app + i, block_app16(rows + ROW * i, v16_loadu(la + i), v16_loadu(lp + i)));
    if (i < k)
        v16_storeu(app + k - 16, block_app16(rows + ROW * (k - 16), v16_loadu(la + k - 16),
                                             v16_loadu(lp + k - 16)));
}

// ---- Windowed decoder (K >= 1024) ----
//
// Lane l of every vector is window l; step k of a lane array holds in-window
// position k of all 16 windows (16 bytes). m[r] (r = 1..7) is the pair
// {alpha(r) of every window | beta(REV[r]) of every window}; state 0 is 0.

struct WinState {
    V2 m1, m2, m3, m4, m5, m6, m7;
};

inline void
win_step(WinState &w, V2 a, V2 p)
{
    const V2 s = v2_adds(a, p);
    const V2 n0 = v2_max(v2_zero(), v2_adds(w.m1, s));
    const V2 n1 = v2_max(v2_adds(w.m2, a), v2_adds(w.m3, p));
    const V2 n2 = v2_max(v2_adds(w.m4, p), v2_adds(w.m5, a));
    const V2 n3 = v2_max(v2_adds(w.m6, s), w.m7);
    const V2 n4 = v2_max(s, w.m1);
    const V2 n5 = v2_max(v2_adds(w.m2, p), v2_adds(w.m3, a));
    const V2 n6 = v2_max(v2_adds(w.m4, a), v2_adds(w.m5, p));
    const V2 n7 = v2_max(w.m6, v2_adds(w.m7, s));
    w.m1 = v2_subs(n1, n0);
    w.m2 = v2_subs(n2, n0);
    w.m3 = v2_subs(n3, n0);
    w.m4 = v2_subs(n4, n0);
    w.m5 = v2_subs(n5, n0);
    w.m6 = v2_subs(n6, n0);
    w.m7 = v2_subs(n7, n0);
}

// Forward lanes move up by one and lane 0 takes the exact start; backward
// lanes move down by one and lane 15 takes the termination metrics.
const int8_t WIN_SHIFT[32] = {-128, 0, 1, 2, 3, 4, 5, 6, 7, 8,  9,  10, 11, 12, 13, 14,
                              1,    2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -128};

inline V2
win_fill(int8_t beta)
{
    int8_t f[32] = {};
    f[0] = -128;
    f[31] = beta;
    return v2_loadu(f);
}

inline void
win_shift(WinState &w, const int8_t *beta_end)
{
    const V2 sh = v2_loadu(WIN_SHIFT);
    w.m1 = v2_or(v2_shuffle(w.m1, sh), win_fill(beta_end[REV[1]]));
    w.m2 = v2_or(v2_shuffle(w.m2, sh), win_fill(beta_end[REV[2]]));
    w.m3 = v2_or(v2_shuffle(w.m3, sh), win_fill(beta_end[REV[3]]));
    w.m4 = v2_or(v2_shuffle(w.m4, sh), win_fill(beta_end[REV[4]]));
    w.m5 = v2_or(v2_shuffle(w.m5, sh), win_fill(beta_end[REV[5]]));
    w.m6 = v2_or(v2_shuffle(w.m6, sh), win_fill(beta_end[REV[6]]));
    w.m7 = v2_or(v2_shuffle(w.m7, sh), win_fill(beta_end[REV[7]]));
}

// Forward at in-window step kf, backward at kb.
inline void
win_branch(V2 *a, V2 *p, const int8_t *la, const int8_t *lp, int kf, int kb)
{
    *a = v2_load2(la + 16 * kf, lp + 16 * kb);
    *p = v2_load2(lp + 16 * kf, la + 16 * kb);
}

inline void
win_store(int8_t *s, const WinState &w)
{
    v2_storeu(s, w.m1);
    v2_storeu(s + 32, w.m2);
    v2_storeu(s + 64, w.m3);
    v2_storeu(s + 96, w.m4);
    v2_storeu(s + 128, w.m5);
    v2_storeu(s + 160, w.m6);
    v2_storeu(s + 192, w.m7);
}

inline WinState
win_load(const int8_t *s)
{
    return WinState{v2_loadu(s),       v2_loadu(s + 32),  v2_loadu(s + 64), v2_loadu(s + 96),
                    v2_loadu(s + 128), v2_loadu(s + 160), v2_loadu(s + 192)};
}

// The stored metrics of state r with the halves exchanged, partner of state
// REV[r]'s.
inline V2
win_load_swapped(const int8_t *s, int r)
{
    return v2_load2(s + 32 * (r - 1) + 16, s + 32 * (r - 1));
}

// The partners of every state from win_store()'s record.
inline WinState
win_load_partners(const int8_t *s)
{
    return WinState{win_load_swapped(s, REV[1]), win_load_swapped(s, REV[2]),
                    win_load_swapped(s, REV[3]), win_load_swapped(s, REV[4]),
                    win_load_swapped(s, REV[5]), win_load_swapped(s, REV[6]),
                    win_load_swapped(s, REV[7])};
}

// The a-posteriori values of a step pair from the metrics w (forward half:
// alpha at the step, backward half: beta after its step) and their partners
// z (state r: the other direction's metric of state r at the same
// position). The sixteen edges grouped by branch value (none, A, P, A + P):
// the largest metric sum of each group, then the group's branch value added
// once (saturating addition keeps the order, so this is the largest of the
// edge sums). State 0's metrics are 0 in both halves.
inline V2
win_app(const WinState &w, const WinState &z, V2 a, V2 p)
{
    const V2 g0 = v2_max(v2_max(v2_zero(), v2_adds(w.m7, z.m3)),
                         v2_max(v2_adds(w.m1, z.m4), v2_adds(w.m6, z.m7)));
    const V2 gs = v2_max(v2_max(w.m1, v2_adds(w.m6, z.m3)), v2_max(z.m4, v2_adds(w.m7, z.m7)));
    const V2 ga = v2_max(v2_max(v2_adds(w.m2, z.m1), v2_adds(w.m5, z.m2)),
                         v2_max(v2_adds(w.m3, z.m5), v2_adds(w.m4, z.m6)));
    const V2 gp = v2_max(v2_max(v2_adds(w.m3, z.m1), v2_adds(w.m4, z.m2)),
                         v2_max(v2_adds(w.m2, z.m5), v2_adds(w.m5, z.m6)));
    const V2 es = v2_adds(gs, v2_adds(a, p)), ea = v2_adds(ga, a), ep = v2_adds(gp, p);
    // u = 1: the A-labelled edges in the forward half, the P-labelled ones
    // in the backward half (labels exchanged there).
    const V2 u1 = v2_max(es, v2_blend_hi(ea, ep));
    const V2 u0 = v2_max(g0, v2_blend_hi(ep, ea));
    return v2_subs(u1, u0);
}

// @param app, la, lp lane arrays of L steps; @param st L / 2 * WIN_STORE bytes
void
window_decode(int8_t *app, const int8_t *la, const int8_t *lp, const int8_t *beta_end, int n,
              int8_t *st)
{
    TVK_ASSERT((n % VEC_LEN) == 0);
    const int l = n / VEC_LEN;
    WinState w;
    w.m1 = w.m2 = w.m3 = w.m4 = w.m5 = w.m6 = w.m7 = v2_zero();
    V2 a, p;
    // Boundary training: 100 steps from all-zero metrics, over the last
    // (forward) or first (backward) steps of each window, then whole windows
    // with a lane shift after every pass.
    const int part = l >= TRAIN ? TRAIN : TRAIN % l;
    const int whole = l >= TRAIN ? 0 : TRAIN / l;
    if (part > 0) {
        for (int t = 0; t < part; t++) {
            win_branch(&a, &p, la, lp, l - part + t, part - 1 - t);
            win_step(w, a, p);
        }
        win_shift(w, beta_end);
    }
    for (int pass = 0; pass < whole; pass++) {
        for (int t = 0; t < l; t++) {
            win_branch(&a, &p, la, lp, t, l - 1 - t);
            win_step(w, a, p);
        }
        win_shift(w, beta_end);
    }
    // Meet in the middle.
    const int half = l / 2;
    for (int j = 0; j < half; j++) {
        win_store(st + WIN_STORE * j, w);
        win_branch(&a, &p, la, lp, j, l - 1 - j);
        win_step(w, a, p);
    }
    for (int j = 0; j < half; j++) {
        const int kf = half + j, kb = half - 1 - j;
        const int8_t *s = st + WIN_STORE * kb;
        // Partner metrics of state r: the stored pair of state REV[r], halves
        // exchanged.
        const WinState z = win_load_partners(s);
        win_branch(&a, &p, la, lp, kf, kb);
        v2_store2(app + 16 * kf, app + 16 * kb, win_app(w, z, a, p));
        win_step(w, a, p);
    }
}

// ---- Lane transposes ----

// dst[16 k + l] = src[l L + k]: natural order into lanes.
void
nat_to_lanes(int8_t *dst, const int8_t *src, int l)
{
    copy_interleave(reinterpret_cast<uint8_t *>(dst), 16, reinterpret_cast<const uint8_t *>(src), l,
                    16, l);
}

// dst[l L + k] = src[16 k + l]: lanes back into natural order.
void
lanes_to_nat(int8_t *dst, const int8_t *src, int l)
{
    copy_interleave(reinterpret_cast<uint8_t *>(dst), l, reinterpret_cast<const uint8_t *>(src), 16,
                    l, 16);
}

// In2 = saturate(clamp(APP1) - E2) in lanes, and X at step k: In2 at step
// s(k), lanes permuted by lane(k, .).
void
lanes_in2_interleave(int8_t *x, int8_t *in2, const int8_t *app, const int8_t *e2,
                     const LteTurboWindows *tw)
{
    // The tables' fields read once: the byte stores could alias them.
    const int l = tw->L;
    const uint16_t *s = tw->s;
    const uint8_t *lane = tw->lane;
    for (int k = 0; k < l; k++) {
        const int m = 16 * s[k];
        const V16 v = v16_subs(clamp16(v16_loadu(app + m)), v16_loadu(e2 + m));
        v16_storeu(in2 + m, v);
        v16_storeu(x + 16 * k, v16_shuffle(v, v16_loadu(lane + 16 * k)));
    }
}

// APP2 at step m: Y at step s^-1(m), lanes permuted by lane^-1(m, .).
void
lanes_deinterleave(int8_t *dst, const int8_t *src, const LteTurboWindows *tw)
{
    const int l = tw->L;
    const uint16_t *s_inv = tw->s_inv;
    const uint8_t *lane_inv = tw->lane_inv;
    for (int m = 0; m < l; m++)
        v16_storeu(dst + 16 * m,
                   v16_shuffle(v16_loadu(src + 16 * s_inv[m]), v16_loadu(lane_inv + 16 * m)));
}

// ---- Whole-block decoder (K < 1024) ----
//
// The exact max-log-MAP of the whole block, computed in the 16 lanes of the
// windowed layout: lane w holds positions w L - pad .. w L - pad + L - 1
// with L = ceil(K / 16) and pad = 16 L - K leading positions before the
// block (their values are never used). Every lane starts from a guess (a
// short training run over the previous window), runs its L steps and stores
// all metrics. A lane is exact once its start equals the exact end of the
// lane before it: the recursion is a fixed function of the start, so two
// runs that agree at one step agree at every later step. Mismatched lanes
// are run again from the true start of the pass, each stopping at the
// first step where all lanes meet their stored metrics again; every pass
// makes at least one more lane exact, so there are at most 16 of them.
// The forward metrics at position 0 are set to the exact start in the lane
// and step that hold position 0; the backward metrics at position K are
// the shifted-in termination metrics of lane 15, as in the windowed layout.

constexpr int BLK_TRAIN = 32; // steps of the lane starts' guess
// Smaller blocks run as one chain: their lanes are too short for the
// guesses to hold, and reruns would cost more than the chain.
constexpr int BLK_LANES_MIN_K = 256;

// The lanes whose starts need no check: the forward lanes before position 0
// and the one that holds it (set there), the backward lanes before it.
inline uint32_t
blk_free_lanes(int w0)
{
    return ((2u << w0) - 1) | (((1u << w0) - 1) << 16);
}

// Bit i (forward lane i) and bit 16 + i (backward lane i) set where all
// seven state metrics of a and b are equal.
inline uint32_t
win_equal(const WinState &a, const WinState &b)
{
    V2 e = v2_cmpeq(a.m1, b.m1);
    e = v2_and(e, v2_cmpeq(a.m2, b.m2));
    e = v2_and(e, v2_cmpeq(a.m3, b.m3));
    e = v2_and(e, v2_cmpeq(a.m4, b.m4));
    e = v2_and(e, v2_cmpeq(a.m5, b.m5));
    e = v2_and(e, v2_cmpeq(a.m6, b.m6));
    e = v2_and(e, v2_cmpeq(a.m7, b.m7));
    return v2_movemask(e);
}

struct BlockRun {
    const int8_t *la, *lp; // lane arrays
    int8_t *st;            // WIN_STORE bytes per step: the metrics before it
    int l;                 // steps per lane
    int j0;                // step of the lane w0 that holds position 0
    V2 start0;             // forward lane w0 set to the exact start: min with this
    uint32_t free;         // lanes whose metrics are never compared
};

// Runs the lanes from w, storing the metrics before every step. With
// check, stops at the first step whose metrics equal the stored ones in
// every compared lane. @return true when it ran to the end (w is then the
// metrics after the last step)
bool
block_run(const BlockRun &b, WinState &w, bool check)
{
    V2 a, p;
    for (int j = 0; j < b.l; j++) {
        int8_t *s = b.st + WIN_STORE * j;
        if (j == b.j0) {
            w.m1 = v2_min(w.m1, b.start0);
            w.m2 = v2_min(w.m2, b.start0);
            w.m3 = v2_min(w.m3, b.start0);
            w.m4 = v2_min(w.m4, b.start0);
            w.m5 = v2_min(w.m5, b.start0);
            w.m6 = v2_min(w.m6, b.start0);
            w.m7 = v2_min(w.m7, b.start0);
        }
        if (check && (win_equal(w, win_load(s)) | b.free) == 0xFFFFFFFFu)
            return false;
        win_store(s, w);
        win_branch(&a, &p, b.la, b.lp, j, b.l - 1 - j);
        win_step(w, a, p);
    }
    return true;
}

// Exact a-posteriori values of the whole block in lanes.
// @param app, la, lp lane arrays of L steps; @param st L * WIN_STORE bytes
void
block_lanes_decode(int8_t *app, const int8_t *la, const int8_t *lp, const int8_t *beta_end, int k,
                   int8_t *st)
{
    const int l = (k + VEC_LEN - 1) / VEC_LEN, pad = VEC_LEN * l - k;
    const int w0 = pad / l;
    int8_t s0[32];
    memset(s0, 127, sizeof s0);
    s0[w0] = -128;
    BlockRun b{la, lp, st, l, pad % l, v2_loadu(s0), blk_free_lanes(w0)};
    // The guess: a short run from all-zero metrics over the last (forward)
    // or first (backward) steps of every lane, shifted by one lane.
    WinState w;
    w.m1 = w.m2 = w.m3 = w.m4 = w.m5 = w.m6 = w.m7 = v2_zero();
    V2 a, p;
    const int t0 = l < BLK_TRAIN ? l : BLK_TRAIN;
    for (int t = 0; t < t0; t++) {
        win_branch(&a, &p, la, lp, l - t0 + t, t0 - 1 - t);
        win_step(w, a, p);
    }
    win_shift(w, beta_end);
    WinState start = w;
    block_run(b, w, false);
    for (int pass = 0;; pass++) {
        TVK_ASSERT(pass <= VEC_LEN);
        WinState next = w;
        win_shift(next, beta_end);
        if ((win_equal(next, start) | b.free) == 0xFFFFFFFFu)
            break;
        start = next;
        WinState r = next;
        if (block_run(b, r, true))
            w = r;
    }
    // Outputs two steps at a time, kf from the front and kb from the back.
    for (int kf = 0; kf < (l + 1) / 2; kf++) {
        const int kb = l - 1 - kf;
        const WinState m = win_load(st + WIN_STORE * kf);
        const int8_t *s = st + WIN_STORE * kb;
        const WinState z = win_load_partners(s);
        win_branch(&a, &p, la, lp, kf, kb);
        v2_store2(app + 16 * kf, app + 16 * kb, win_app(m, z, a, p));
    }
}

// Whether the whole-block decoder of K runs in lanes.
constexpr bool
block_in_lanes(int k)
{
    return k >= BLK_LANES_MIN_K;
}

// Bytes of block_decode()'s scratch for K.
constexpr size_t
block_scratch(int k)
{
    return !block_in_lanes(k)
                   ? (size_t)(8 + ROW) * (size_t)k
                   : (size_t)(3 * VEC_LEN + WIN_STORE) * (size_t)((k + VEC_LEN - 1) / VEC_LEN);
}

// Natural order in and out. @param buf block_scratch(K) bytes, 32-aligned
void
block_decode(int8_t *app, const int8_t *la, const int8_t *lp, const int8_t *beta_end, int k,
             int8_t *buf)
{
    if (!block_in_lanes(k)) {
        chain_decode(app, la, lp, beta_end, k, buf, buf + 8 * k);
        return;
    }
    const int l = (k + VEC_LEN - 1) / VEC_LEN, pad = VEC_LEN * l - k;
    int8_t *la_l = buf, *lp_l = buf + VEC_LEN * l, *out = buf + 2 * VEC_LEN * l;
    int8_t *st = buf + 3 * VEC_LEN * l;
    memset(out, 0, (size_t)pad);
    memcpy(out + pad, la, (size_t)k);
    nat_to_lanes(la_l, out, l);
    memcpy(out + pad, lp, (size_t)k);
    nat_to_lanes(lp_l, out, l);
    block_lanes_decode(out, la_l, lp_l, beta_end, k, st);
    lanes_to_nat(la_l, out, l);
    memcpy(app, la_l + pad, (size_t)k);
}

} // namespace

void
lte_turbo_constituent(int8_t *app, const int8_t *la, const int8_t *lp, const int8_t *beta_end,
                      int k_idx)
{
    TVK_ASSERT(k_idx >= 0 && k_idx < LTE_TURBO_NB_SIZES);
    const int K = lte_turbo_k[k_idx];
    ArenaGuard ar;
    if (K < LTE_TURBO_DEC_WINDOW_MIN_K) {
        block_decode(app, la, lp, beta_end, K, fast_malloc<int8_t>(&ar.fa, block_scratch(K)));
        return;
    }
    TVK_ASSERT((K % VEC_LEN) == 0);
    const int l = K / VEC_LEN;
    int8_t *la_l = fast_malloc<int8_t>(&ar.fa, K);
    int8_t *lp_l = fast_malloc<int8_t>(&ar.fa, K);
    int8_t *out = fast_malloc<int8_t>(&ar.fa, K);
    int8_t *st = fast_malloc<int8_t>(&ar.fa, (size_t)WIN_STORE * (l / 2));
    nat_to_lanes(la_l, la, l);
    nat_to_lanes(lp_l, lp, l);
    window_decode(out, la_l, lp_l, beta_end, K, st);
    lanes_to_nat(app, out, l);
}

int
lte_turbo_dec_par(uint8_t *dst, int *nb_half_its, const int8_t *sys, const int8_t *par1,
                  const int8_t *par2, int k_idx, int crc_sel, int max_half_its)
{
    TVK_ASSERT(k_idx >= 0 && k_idx < LTE_TURBO_NB_SIZES);
    const int K = lte_turbo_k[k_idx];
    const bool windowed = K >= LTE_TURBO_DEC_WINDOW_MIN_K;
    // The whole-block decoder of a block of 16 lanes runs in lanes too.
    const bool lanes = windowed || (K % VEC_LEN == 0 && block_in_lanes(K));
    ArenaGuard ar;
    FastAlloc *fa = &ar.fa;

    // Termination metrics of the two encoders (tails of TS 36.212 5.1.3.2.2).
    int8_t bt1[NS], bt2[NS];
    term_metrics(bt1, sys[K], par2[K], par1[K + 1], par1[K], sys[K + 1], par2[K + 1]);
    term_metrics(bt2, sys[K + 2], par2[K + 2], par1[K + 3], par1[K + 2], sys[K + 3], par2[K + 3]);

    const int8_t *s0, *p1, *p2;
    int8_t *nat = nullptr, *st;
    const LteTurboWindows *tw = nullptr;
    const uint16_t *pi = nullptr;
    int l = 0;
    if (lanes) {
        TVK_ASSERT((K % VEC_LEN) == 0);
        tw = lte_turbo_get_windows(k_idx);
        TVK_ASSERT(tw != nullptr);
        l = K / VEC_LEN;
        int8_t *sl = fast_malloc<int8_t>(fa, K);
        int8_t *pl1 = fast_malloc<int8_t>(fa, K);
        int8_t *pl2 = fast_malloc<int8_t>(fa, K);
        nat_to_lanes(sl, sys, l);
        nat_to_lanes(pl1, par1, l);
        nat_to_lanes(pl2, par2, l);
        s0 = sl;
        p1 = pl1;
        p2 = pl2;
        if (l % 16 != 0)
            nat = fast_malloc<int8_t>(fa, K);
        st = fast_malloc<int8_t>(fa, (size_t)WIN_STORE * (windowed ? l / 2 : l));
    } else {
        pi = lte_turbo_get_perm(k_idx);
        TVK_ASSERT(pi != nullptr);
        s0 = sys;
        p1 = par1;
        p2 = par2;
        st = fast_malloc<int8_t>(fa, block_scratch(K));
    }
    int8_t *e2 = fast_malloc<int8_t>(fa, K), *in = fast_malloc<int8_t>(fa, K);
    int8_t *in2 = fast_malloc<int8_t>(fa, K), *app = fast_malloc<int8_t>(fa, K);
    int8_t *x = fast_malloc<int8_t>(fa, K);
    memset(e2, 0, (size_t)K);

    // One constituent pass and the CRC check of its decision.
    auto run = [&](int8_t *out, const int8_t *la, const int8_t *lp, const int8_t *bt) {
        if (windowed)
            window_decode(out, la, lp, bt, K, st);
        else if (lanes)
            block_lanes_decode(out, la, lp, bt, K, st);
        else
            block_decode(out, la, lp, bt, K, st);
    };
    auto check = [&](const int8_t *a) {
        if (lanes && l % 16 == 0)
            return decide_check_lanes(dst, a, l, crc_sel);
        if (lanes)
            return decide_check_lanes_any(dst, nat, a, l, crc_sel);
        return decide_check(dst, a, K, crc_sel);
    };

    const int8_t *la1 = s0; // In = saturate(sys + E2), E2 = 0 at first
    int h = 0, ret = -1;
    for (;;) {
        run(app, la1, p1, bt1); // APP1
        *nb_half_its = h + 1;
        if (check(app)) {
            ret = 0;
            break;
        }
        if (h + 1 >= max_half_its)
            break;
        // In2 = clamp(APP1) - E2, the systematic input plus the new
        // extrinsic, and X, its interleaved order.
        if (lanes) {
            lanes_in2_interleave(x, in2, app, e2, tw);
        } else {
            clamp_subs(in2, app, e2, K);
            for (int i = 0; i < K; i++)
                x[i] = in2[pi[i]];
        }
        run(app, x, p2, bt2); // Y, interleaved order
        if (lanes)
            lanes_deinterleave(x, app, tw); // APP2
        else
            for (int i = 0; i < K; i++)
                x[pi[i]] = app[i];
        *nb_half_its = h + 2;
        if (check(x)) {
            ret = 0;
            break;
        }
        if (h + 2 >= max_half_its)
            break;
        next_input(e2, in, x, in2, s0, K);
        la1 = in;
        h += 2;
    }
    return ret;
}
