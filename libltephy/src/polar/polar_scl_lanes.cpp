// CRC-aided SC list decoder with the eight paths side by side: every node
// value and partial sum is a vector of eight 16-bit lanes, lane p belonging to
// path p, so one vector operation serves the whole list.
//
// A split reorders the paths (new path p continues old path src[p]). Nothing
// is copied for it: each stored level of values, and each stored left-child
// region of partial sums, keeps a lane map (a byte-shuffle control) that
// gives, for every current path, the lane it sits in; a split composes the
// maps, and the next read applies them. Decided bits are not stored per path
// either: each split records its position, sources and bits, and the bits of
// a final path are traced back through the records. The parity-check bits
// read five running parities per path (positions by residue mod 5).
//
// Node classification, metrics, list order and the final choice are those
// of polar_scl_decode_ref(), whose results this decoder reproduces exactly.
#include "polar_internal.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/bits.h"
#include "libltephy/polar.h"

#include <bit>
#include <string.h>

using namespace polar_detail;

namespace
{

constexpr int L = POLAR_L_MAX;
static_assert(L == 8, "one path per 16-bit lane of a 128-bit vector");

typedef __m128i Lv;

enum NodeType {
    NODE_FROZEN,
    NODE_INFO,
    NODE_PC,
    NODE_REP,
};

struct Split {
    int32_t pos;    // position of the decided bit
    uint8_t src[L]; // new path p continues old path src[p]
    uint8_t bit[L]; // its decided bit
};

struct Dec {
    int n, len;
    const uint8_t *sel;
    const uint64_t *fm; // free (non-frozen) positions, one bit each
    Lv *val;            // level i (2^i vectors) at val + len - 2^(i+1)
    // Levels whose values are alike in every lane (the channel, and the
    // levels above the first split), stored once: level i at dval + len -
    // 2^(i+1), the channel apart. A lane level is read from here while its
    // flag is set.
    const int16_t *chan;
    int16_t *dval;
    bool dense[POLAR_N_LOG_MAX + 1];
    Lv *x;                             // partial sums by position, lanes 0 or -1
    __m128i lmap[POLAR_N_LOG_MAX + 1]; // lane map of each stored level of values
    __m128i pmap[POLAR_N_LOG_MAX + 1]; // lane map of the pending left region of a level
    alignas(32) uint32_t metric[L];
    uint8_t par[5][L]; // parity of each path's decided bits at positions = r mod 5
    int n_paths;
    Split *splits;
    int n_splits;
};

inline __m128i
ident_map()
{
    return _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Shuffle control under which 16-bit lane p takes lane src[p] (src: byte p
// of the low 8 bytes).
inline __m128i
lane_map(__m128i src8)
{
    const __m128i w = _mm_unpacklo_epi8(src8, src8);
    return _mm_add_epi16(_mm_add_epi16(w, w), _mm_set1_epi16(0x0100));
}

inline Lv *
level(const Dec &d, int i)
{
    return d.val + d.len - (2 << i);
}

inline int16_t *
dense_level(const Dec &d, int i)
{
    return i == d.n ? const_cast<int16_t *>(d.chan) : d.dval + d.len - (2 << i);
}

// min(|a|, |b|) with the signs of a and b applied (a zero in either makes
// the minimum 0, so the sign of 0 never matters).
inline Lv
vf(Lv a, Lv b)
{
    const Lv m = _mm_min_epi16(_mm_abs_epi16(a), _mm_abs_epi16(b));
    return _mm_sign_epi16(_mm_sign_epi16(m, a), b);
}

inline Lv
vg(Lv a, Lv b, Lv s)
{
    return _mm_add_epi16(b, _mm_sub_epi16(_mm_xor_si128(a, s), s));
}

// Length of the frozen run from e, at most f (the aligned subtree's size).
inline int
frozen_run(const uint64_t *fm, int e, int f)
{
    int w = e >> 6;
    uint64_t x = fm[w] >> (e & 63);
    int j = 0;
    if (!x) {
        j = 64 - (e & 63);
        while (j < f && !(x = fm[++w]))
            j += 64;
        if (j >= f)
            return f;
    }
    j += std::countr_zero(x);
    return j < f ? j : f;
}

// Same classification as the per-path decoder.
int
classify(const Dec &d, int e, NodeType *type)
{
    const uint8_t s = d.sel[e];
    if (s == 0xff) {
        *type = NODE_INFO;
        return 0;
    }
    if (s == 1) {
        *type = NODE_PC;
        return 0;
    }
    *type = NODE_FROZEN;
    const int f = e ? (1 << std::countr_zero((unsigned)e)) : d.len;
    if (f == 1)
        return 0;
    const int j = frozen_run(d.fm, e, f);
    if (j == f)
        return std::countr_zero((unsigned)f);
    if (std::has_single_bit((unsigned)(j + 1)) && d.sel[e + j] == 0xff) {
        *type = NODE_REP;
        return std::countr_zero((unsigned)(j + 1));
    }
    return std::bit_width((unsigned)j) - 1;
}

// Values of all paths down to the node of level m at position e > 0.
void
descend(Dec &d, int e, int m)
{
    const int i = std::countr_zero((unsigned)e);
    const int w = 1 << i;
    Lv *dst = level(d, i);
    const Lv *ps = d.x + e - w;
    const __m128i pc = d.pmap[i];
    if (d.dense[i + 1]) {
        const int16_t *src = dense_level(d, i + 1);
        for (int k = 0; k < w; k++)
            dst[k] = vg(_mm_set1_epi16(src[k]), _mm_set1_epi16(src[k + w]),
                        _mm_shuffle_epi8(ps[k], pc));
    } else {
        const Lv *src = level(d, i + 1);
        const __m128i lc = d.lmap[i + 1];
        for (int k = 0; k < w; k++)
            dst[k] = vg(_mm_shuffle_epi8(src[k], lc), _mm_shuffle_epi8(src[k + w], lc),
                        _mm_shuffle_epi8(ps[k], pc));
    }
    d.lmap[i] = ident_map();
    d.dense[i] = false;
    for (int lv = i - 1; lv >= m; lv--) {
        const int hw = 1 << lv;
        Lv *fd = level(d, lv);
        const Lv *fs = level(d, lv + 1);
        for (int k = 0; k < hw; k++)
            fd[k] = vf(fs[k], fs[k + hw]);
        d.lmap[lv] = ident_map();
        d.dense[lv] = false;
    }
}

// Per lane: the sum of -v over negative v and of v over positive v.
void
lane_penalties(const Lv *v, int s, __m128i *neg_lo, __m128i *neg_hi, __m128i *pos_lo,
               __m128i *pos_hi)
{
    __m128i nl = _mm_setzero_si128(), nh = nl, pl = nl, ph = nl;
    const __m128i z = _mm_setzero_si128();
    for (int k = 0; k < s; k++) {
        const __m128i a = _mm_min_epi16(v[k], z), b = _mm_max_epi16(v[k], z);
        nl = _mm_sub_epi32(nl, _mm_cvtepi16_epi32(a));
        nh = _mm_sub_epi32(nh, _mm_cvtepi16_epi32(_mm_srli_si128(a, 8)));
        if (pos_lo) {
            pl = _mm_add_epi32(pl, _mm_cvtepi16_epi32(b));
            ph = _mm_add_epi32(ph, _mm_cvtepi16_epi32(_mm_srli_si128(b, 8)));
        }
    }
    *neg_lo = nl;
    *neg_hi = nh;
    if (pos_lo) {
        *pos_lo = pl;
        *pos_hi = ph;
    }
}

// The list after a split keeps the first min(8, 2P) candidates ordered by
// metric, then by generation (path p yields the candidates 2p and 2p + 1, in
// this order), as the per-path decoder's stable insertion does. Every
// candidate's rank is counted at once: key = metric * 16 + generation is
// unique and orders as (metric, generation); a metric stays below 2^25
// (each node adds at most 2^n * chan_limit(n) <= 32767, at most N nodes), so
// keys fit in signed 32 bits. m0/m1: metrics of the first and second
// candidates by path (lanes from np on are absent). Gives, by new path (byte
// p), its source path and whether it is the second candidate (0 from the
// count on), and writes the new metrics (lanes from the count on undefined).
int
select_candidates(__m128i m0lo, __m128i m0hi, __m128i m1lo, __m128i m1hi, int np, uint64_t *src,
                  uint64_t *second, uint32_t *metric)
{
    alignas(32) int32_t key[2 * L];
    const __m128i gl = _mm_setr_epi32(0, 2, 4, 6), gh = _mm_setr_epi32(8, 10, 12, 14);
    const __m128i one = _mm_set1_epi32(1), absent = _mm_set1_epi32(0x7fffffff);
    const __m128i pl = _mm_setr_epi32(0, 1, 2, 3), ph = _mm_setr_epi32(4, 5, 6, 7);
    const __m128i npv = _mm_set1_epi32(np);
    const __m128i ml = _mm_cmpgt_epi32(npv, pl), mh = _mm_cmpgt_epi32(npv, ph);
    const __m128i k0l = _mm_blendv_epi8(absent, _mm_or_si128(_mm_slli_epi32(m0lo, 4), gl), ml);
    const __m128i k0h = _mm_blendv_epi8(absent, _mm_or_si128(_mm_slli_epi32(m0hi, 4), gh), mh);
    const __m128i k1l = _mm_blendv_epi8(
            absent, _mm_or_si128(_mm_slli_epi32(m1lo, 4), _mm_add_epi32(gl, one)), ml);
    const __m128i k1h = _mm_blendv_epi8(
            absent, _mm_or_si128(_mm_slli_epi32(m1hi, 4), _mm_add_epi32(gh, one)), mh);
    const int count = 2 * np < L ? 2 * np : L;
#if defined(__AVX2__)
    const __m256i k0 = _mm256_set_m128i(k0h, k0l), k1 = _mm256_set_m128i(k1h, k1l);
    _mm256_store_si256((__m256i *)key, k0);
    _mm256_store_si256((__m256i *)(key + L), k1);
    // Absent keys are above every present one: they change no present rank.
    __m256i r0 = _mm256_setzero_si256(), r1 = r0, r2 = r0, r3 = r0;
    for (int j = 0; j < L; j++) {
        const __m256i a = _mm256_set1_epi32(key[j]), b = _mm256_set1_epi32(key[L + j]);
        r0 = _mm256_sub_epi32(r0, _mm256_cmpgt_epi32(k0, a));
        r1 = _mm256_sub_epi32(r1, _mm256_cmpgt_epi32(k1, a));
        r2 = _mm256_sub_epi32(r2, _mm256_cmpgt_epi32(k0, b));
        r3 = _mm256_sub_epi32(r3, _mm256_cmpgt_epi32(k1, b));
    }
    r0 = _mm256_add_epi32(r0, r2);
    r1 = _mm256_add_epi32(r1, r3);
    // Candidate c (p, or 8 + p for a second) goes to byte rank(c) of one
    // 64-bit word; absent candidates and ranks from 8 on shift out.
    const __m256i present = _mm256_set_m128i(mh, ml), out = _mm256_set1_epi32(64);
    r0 = _mm256_slli_epi32(_mm256_blendv_epi8(out, r0, present), 3);
    r1 = _mm256_slli_epi32(_mm256_blendv_epi8(out, r1, present), 3);
    const __m256i c0 = _mm256_setr_epi64x(0, 1, 2, 3), c1 = _mm256_setr_epi64x(4, 5, 6, 7);
    const __m256i c8 = _mm256_set1_epi64x(8);
    __m256i w = _mm256_sllv_epi64(c0, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(r0)));
    w = _mm256_or_si256(
            w, _mm256_sllv_epi64(c1, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(r0, 1))));
    w = _mm256_or_si256(w, _mm256_sllv_epi64(_mm256_or_si256(c0, c8),
                                             _mm256_cvtepu32_epi64(_mm256_castsi256_si128(r1))));
    w = _mm256_or_si256(w,
                        _mm256_sllv_epi64(_mm256_or_si256(c1, c8),
                                          _mm256_cvtepu32_epi64(_mm256_extracti128_si256(r1, 1))));
    __m128i x = _mm_or_si128(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    x = _mm_or_si128(x, _mm_unpackhi_epi64(x, x));
    const __m128i s8 = _mm_and_si128(x, _mm_set1_epi8(7));
    const __m128i c8b = _mm_and_si128(_mm_srli_epi64(x, 3), _mm_set1_epi8(1));
    *src = (uint64_t)_mm_cvtsi128_si64(s8);
    *second = (uint64_t)_mm_cvtsi128_si64(c8b);
    // New metrics: the source path's key of the chosen kind.
    const __m256i idx = _mm256_cvtepu8_epi32(s8);
    const __m256i sec = _mm256_cmpgt_epi32(_mm256_cvtepu8_epi32(c8b), _mm256_setzero_si256());
    const __m256i km = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(k0, idx),
                                          _mm256_permutevar8x32_epi32(k1, idx), sec);
    _mm256_storeu_si256((__m256i *)metric, _mm256_srli_epi32(km, 4));
#else
    alignas(16) int32_t rank[2 * L];
    _mm_store_si128((__m128i *)key, k0l);
    _mm_store_si128((__m128i *)(key + 4), k0h);
    _mm_store_si128((__m128i *)(key + 8), k1l);
    _mm_store_si128((__m128i *)(key + 12), k1h);
    __m128i r0 = _mm_setzero_si128(), r1 = r0, r2 = r0, r3 = r0;
    for (int j = 0; j < np; j++) {
        for (int c = 0; c < 2; c++) {
            const __m128i a = _mm_set1_epi32(key[c * L + j]);
            r0 = _mm_sub_epi32(r0, _mm_cmpgt_epi32(k0l, a));
            r1 = _mm_sub_epi32(r1, _mm_cmpgt_epi32(k0h, a));
            r2 = _mm_sub_epi32(r2, _mm_cmpgt_epi32(k1l, a));
            r3 = _mm_sub_epi32(r3, _mm_cmpgt_epi32(k1h, a));
        }
    }
    _mm_store_si128((__m128i *)rank, r0);
    _mm_store_si128((__m128i *)(rank + 4), r1);
    _mm_store_si128((__m128i *)(rank + 8), r2);
    _mm_store_si128((__m128i *)(rank + 12), r3);
    // Ranks of the present candidates are 0 .. 2np - 1, each once.
    uint8_t ord[2 * L];
    for (int p = 0; p < np; p++) {
        ord[rank[p]] = (uint8_t)p;
        ord[rank[L + p]] = (uint8_t)(L + p);
    }
    uint64_t sv = 0, cv = 0;
    for (int r = 0; r < count; r++) {
        const int c = ord[r];
        sv |= (uint64_t)(c & (L - 1)) << (8 * r);
        cv |= (uint64_t)(c >> 3) << (8 * r);
        metric[r] = (uint32_t)key[c] >> 4;
    }
    *src = sv;
    *second = cv;
#endif
    return count;
}

// The list after the candidates of a split (new metrics already in place):
// paths reordered, maps composed, parities carried, the split recorded.
// src8/bit8: source path and decided bit by new path (low 8 bytes).
void
apply_split(Dec &d, __m128i src8, __m128i bit8, int count, int last)
{
    Split &sp = d.splits[d.n_splits++];
    sp.pos = last;
    _mm_storel_epi64((__m128i *)sp.src, src8);
    _mm_storel_epi64((__m128i *)sp.bit, bit8);
    const __m128i sm = lane_map(src8);
    for (int i = 0; i < d.n; i++) {
        d.lmap[i] = _mm_shuffle_epi8(d.lmap[i], sm);
        d.pmap[i] = _mm_shuffle_epi8(d.pmap[i], sm);
    }
    for (int r = 0; r < 5; r++)
        _mm_storel_epi64((__m128i *)d.par[r],
                         _mm_shuffle_epi8(_mm_loadl_epi64((const __m128i *)d.par[r]), src8));
    const int r = last % 5;
    _mm_storel_epi64((__m128i *)d.par[r],
                     _mm_xor_si128(_mm_loadl_epi64((const __m128i *)d.par[r]), bit8));
    d.n_paths = count;
}

// Bits of all final paths at once, traced back through the splits. Every
// kept position (information bit, or the last bit of a repetition node) is
// decided by exactly one split, in ascending order: row j (8 bytes, byte p
// for path p) receives the j-th kept bit of every final path.
void
trace_bits(const Dec &d, uint8_t *rows)
{
    __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0);
    for (int k = d.n_splits - 1; k >= 0; k--) {
        const Split &sp = d.splits[k];
        const __m128i b = _mm_shuffle_epi8(_mm_loadl_epi64((const __m128i *)sp.bit), lane);
        _mm_storel_epi64((__m128i *)(rows + 8 * k), b);
        lane = _mm_shuffle_epi8(_mm_loadl_epi64((const __m128i *)sp.src), lane);
    }
}

} // namespace

int32_t
polar_scl_decode(uint8_t *out, int k, const int8_t *values, int n, uint8_t *sel,
                 const int32_t *pc_pos, int n_pc, int i_il, int crc_type)
{
    TVK_ASSERT(n >= POLAR_N_LOG_MIN && n <= POLAR_N_LOG_MAX);
    const int len = 1 << n;
    const size_t lenz = (size_t)len;
    DsuStackGuard gc(sizeof(int16_t) * lenz), gd(sizeof(int16_t) * lenz),
            gv(sizeof(Lv) * lenz + 16), gx(sizeof(Lv) * lenz + 16), gs(sizeof(Split) * lenz),
            gb(16 * lenz), gt(lenz + 8), gp((size_t)L * 128),
            gf(sizeof(uint64_t) * (lenz / 64 + 1));
    Dec d;
    d.n = n;
    d.len = len;
    d.sel = sel;
    // 16-byte alignment for the vectors.
    d.val = reinterpret_cast<Lv *>(((uintptr_t)gv.p + 15) & ~(uintptr_t)15);
    d.x = reinterpret_cast<Lv *>(((uintptr_t)gx.p + 15) & ~(uintptr_t)15);
    d.splits = gs.as<Split>();
    d.n_splits = 0;
    d.n_paths = 1;
    memset(d.metric, 0, sizeof(d.metric));
    memset(d.par, 0, sizeof(d.par));
    for (int i = 0; i <= POLAR_N_LOG_MAX; i++) {
        d.lmap[i] = d.pmap[i] = ident_map();
        d.dense[i] = false;
    }

    int16_t *chan = gc.as<int16_t>();
    chan_load(chan, values, len, n);
    d.chan = chan;
    d.dval = gd.as<int16_t>();
    d.dense[n] = true;
    for (int i = 0; i < n_pc; i++)
        sel[pc_pos[i]] = 1;
    // Free positions (information and parity-check bits), one bit each.
    uint64_t *fm = gf.as<uint64_t>();
    for (int i = 0; i < len; i += 16) {
        const __m128i z =
                _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(sel + i)), _mm_setzero_si128());
        const uint64_t m = (uint64_t)(~(unsigned)_mm_movemask_epi8(z) & 0xFFFF);
        if ((i & 63) == 0)
            fm[i >> 6] = m;
        else
            fm[i >> 6] |= m << (i & 63);
    }
    d.fm = fm;

    // Up to the first split there is one path, and every node before it
    // (frozen, or a parity check, whose forced value is 0 while no bit was
    // decided) has partial sums 0 and a penalty that every later path would
    // share, which changes no comparison. Only the values of the first
    // splitting node are needed: one node per level on the way down from the
    // root, each an f or (partial sums 0) a plain sum, alike in every lane.
    int e = 0, m1 = 0;
    NodeType type1 = NODE_FROZEN;
    while (e < len) {
        m1 = classify(d, e, &type1);
        if (type1 == NODE_INFO || type1 == NODE_REP)
            break;
        e += 1 << m1;
    }
    if (e < len) {
        for (int lv = n - 1; lv >= m1; lv--) {
            if ((e >> lv) & 1)
                add_level(dense_level(d, lv), dense_level(d, lv + 1), 1 << lv);
            else
                f_level(dense_level(d, lv), dense_level(d, lv + 1), 1 << lv);
            d.dense[lv] = true;
        }
        const int16_t *dv = dense_level(d, m1);
        Lv *v = level(d, m1);
        for (int q = 0; q < (1 << m1); q++)
            v[q] = _mm_set1_epi16(dv[q]);
        d.dense[m1] = false;
        memset(d.x, 0, sizeof(Lv) * (size_t)e);
    }

    for (bool first = true; e < len; first = false) {
        NodeType type = type1;
        const int m = first ? m1 : classify(d, e, &type);
        const int s = 1 << m;
        Lv *x = d.x + e;
        {
            if (!first)
                descend(d, e, m);
            const Lv *v = level(d, m);
            switch (type) {
            case NODE_FROZEN: {
                __m128i nl, nh;
                lane_penalties(v, s, &nl, &nh, nullptr, nullptr);
                _mm_storeu_si128((__m128i *)d.metric,
                                 _mm_add_epi32(_mm_loadu_si128((const __m128i *)d.metric), nl));
                _mm_storeu_si128(
                        (__m128i *)(d.metric + 4),
                        _mm_add_epi32(_mm_loadu_si128((const __m128i *)(d.metric + 4)), nh));
                memset(x, 0, sizeof(Lv) * (size_t)s);
                break;
            }
            case NODE_PC: {
                alignas(16) int16_t vv[L], xs[L] = {};
                _mm_store_si128((__m128i *)vv, v[0]);
                const uint8_t *pr = d.par[e % 5];
                for (int p = 0; p < d.n_paths; p++) {
                    if (pr[p] != (vv[p] < 0))
                        d.metric[p] += (uint32_t)(vv[p] < 0 ? -vv[p] : vv[p]);
                    xs[p] = (int16_t)-pr[p];
                }
                x[0] = _mm_load_si128((const __m128i *)xs);
                break;
            }
            case NODE_INFO:
            case NODE_REP: {
                uint64_t src, second;
                const __m128i ml = _mm_loadu_si128((const __m128i *)d.metric);
                const __m128i mh = _mm_loadu_si128((const __m128i *)(d.metric + 4));
                int count;
                __m128i bit8;
                if (type == NODE_INFO) {
                    // First candidate: the hard decision at no cost; second:
                    // the other bit at the cost |v|.
                    const __m128i a = _mm_abs_epi16(v[0]);
                    const __m128i al = _mm_add_epi32(ml, _mm_cvtepi16_epi32(a));
                    const __m128i ah = _mm_add_epi32(mh, _mm_cvtepi16_epi32(_mm_srli_si128(a, 8)));
                    count = select_candidates(ml, mh, al, ah, d.n_paths, &src, &second, d.metric);
                    // Hard decisions by lane (1 for a negative value), taken
                    // by source path.
                    const __m128i h =
                            _mm_packs_epi16(_mm_srli_epi16(v[0], 15), _mm_setzero_si128());
                    bit8 = _mm_xor_si128(_mm_shuffle_epi8(h, _mm_cvtsi64_si128((int64_t)src)),
                                         _mm_cvtsi64_si128((int64_t)second));
                    // Paths from the count on are absent: bit 0.
                    if (count < L)
                        bit8 = _mm_and_si128(
                                bit8, _mm_cvtsi64_si128((int64_t)(~0ull >> (64 - 8 * count))));
                } else {
                    __m128i nl, nh, pl, ph;
                    lane_penalties(v, s, &nl, &nh, &pl, &ph);
                    nl = _mm_add_epi32(ml, nl);
                    nh = _mm_add_epi32(mh, nh);
                    pl = _mm_add_epi32(ml, pl);
                    ph = _mm_add_epi32(mh, ph);
                    count = select_candidates(nl, nh, pl, ph, d.n_paths, &src, &second, d.metric);
                    bit8 = _mm_cvtsi64_si128((int64_t)second);
                }
                apply_split(d, _mm_cvtsi64_si128((int64_t)src), bit8, count, e + s - 1);
                const Lv xv = _mm_sub_epi16(_mm_setzero_si128(), _mm_cvtepu8_epi16(bit8));
                for (int q = 0; q < s; q++)
                    x[q] = xv;
                break;
            }
            }
        }

        // The node's encoded bits complete every right child that ends with it
        // (nothing reads them after the last node).
        const int last = e + s - 1;
        if (last == len - 1)
            break;
        int start = e, w = s, lv = m;
        for (; lv < n && ((last >> lv) & 1); lv++, start -= w, w *= 2) {
            Lv *l = d.x + start - w;
            const Lv *r = d.x + start;
            const __m128i pc = d.pmap[lv];
            for (int q = 0; q < w; q++)
                l[q] = _mm_xor_si128(_mm_shuffle_epi8(l[q], pc), r[q]);
        }
        if (lv < n)
            d.pmap[lv] = ident_map();
        e += s;
    }

    clear_pc(sel, pc_pos, n_pc);
    TVK_ASSERT(d.n_splits == k);
    uint8_t *rows = gb.as<uint8_t>(), *packed = gp.as<uint8_t>();
    const int nbytes = (k + 7) / 8;
    trace_bits(d, rows);
    // Rows in payload order (the input interleaver undone for all paths at
    // once), then packed for all paths at once: each byte of a row is 0 or
    // 1, so shifting a whole row moves every path's bit to its place in the
    // path's byte. grp[g] holds byte g of every path.
    const uint8_t *pay = rows;
    if (i_il) {
        uint8_t *dst = rows + 8 * lenz;
        const uint8_t *il_pos = polar_il_positions_of(k);
        for (int j = 0; j < k; j++)
            memcpy(dst + 8 * il_pos[j], rows + 8 * j, 8);
        pay = dst;
    }
    uint64_t *grp = reinterpret_cast<uint64_t *>(gt.p);
    for (int g = 0; g < nbytes; g++) {
        uint64_t acc = 0;
        const int t_end = k - 8 * g < 8 ? k - 8 * g : 8;
        for (int t = 0; t < t_end; t++) {
            uint64_t r;
            memcpy(&r, pay + 8 * (8 * g + t), 8);
            acc |= r << (7 - t);
        }
        grp[g] = acc;
    }
    // Paths in the order (metric, place in the list): the first that passes
    // its check is the one of least metric among those that pass, the
    // earliest on equal metrics; when none passes, the first is taken.
    int order[L] = {};
    const int np = d.n_paths;
    for (int p = 0; p < np; p++) {
        int i = p;
        while (i > 0 && d.metric[order[i - 1]] > d.metric[p]) {
            order[i] = order[i - 1];
            i--;
        }
        order[i] = p;
    }
    int chosen = order[0];
    int32_t res = -1;
    for (int q = 0; q < np; q++) {
        const int p = order[q];
        uint8_t *b = packed + 128 * p;
        for (int g = 0; g < nbytes; g++)
            b[g] = (uint8_t)(grp[g] >> (8 * p));
        const int32_t r = polar_check_crc(b, k, crc_type);
        if (r >= 0) {
            chosen = p;
            res = r;
            break;
        }
    }
    memcpy(out, packed + 128 * chosen, (size_t)nbytes);
    return res;
}
