// Batched SC decoding of PDCCH candidates: one candidate per byte lane of
// 16-byte vectors, 8-bit saturating arithmetic.
#include "kernels_ref.h"
#include "polar_internal.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/polar.h"

#include <string.h>

namespace
{

// Decodes up to 16 candidates together by giving each its own byte lane: the value of position i
// for candidate c sits at byte LANES * i + c, and loops step over positions, not candidates. Soft
// bits are transposed into this layout, undergo rate recovery and deinterleaving as whole vectors,
// pass through a recursive successive-cancellation tree, and are transposed back into packed
// bytes. Since a single selection table drives every lane, the candidates of one call must share
// K, E and the interleaving settings. A scalar version walks the same tree one lane at a time.
constexpr int LANES = POLAR_MULTI_LANES;

inline __m128i
ld(const int8_t *p)
{
    return _mm_loadu_si128((const __m128i *)p);
}

inline void
st(int8_t *p, __m128i v)
{
    _mm_storeu_si128((__m128i *)p, v);
}

// f(a, b) = sign(a) sign(b) min(|a|, |b|, 127), |-128| counting as 128.
inline __m128i
f8(__m128i a, __m128i b)
{
    // The absolute value of -128 stays 0x80, which the unsigned minimum reads as 128. The extra
    // minimum with 127 keeps the result negatable when both inputs are -128.
    const __m128i m =
            _mm_min_epu8(_mm_min_epu8(_mm_abs_epi8(a), _mm_abs_epi8(b)), _mm_set1_epi8(127));
    const __m128i s = _mm_cmpgt_epi8(_mm_setzero_si128(), _mm_xor_si128(a, b));
    return _mm_sub_epi8(_mm_xor_si128(m, s), s);
}

// g(a, b, s) = sat(b +/- max(a, -127)).
inline __m128i
g8(__m128i a, __m128i b, __m128i s)
{
    // Without this bound, negating -128 would wrap back to -128 and pull the sum the wrong way.
    // With a = -128, b = 10 and s = -1, x is -127, its negation 127, and the sum 137 saturates to
    // 127.
    const __m128i x = _mm_max_epi8(a, _mm_set1_epi8(-127));
    return _mm_adds_epi8(b, _mm_sub_epi8(_mm_xor_si128(x, s), s));
}

// Buffers shared by the whole recursion. ps holds a mask of 0 or -1 per position and lane, ready
// for use as the sign argument of g8(), while bits holds the same decisions as 0 or 1. sel has one
// entry per position, common to the lanes.
struct X16Ctx {
    int8_t *lvl; // node values, level i at (len - 2^(i+1)) vectors
    int8_t *ps;
    uint8_t *bits;
    const uint8_t *sel;
    int len;
};

// Level i takes 2^i vectors, so the levels lie back to back and fit in len vectors. For len = 32,
// level 4 fills vectors 0 to 15 and level 3 vectors 16 to 23.
inline int8_t *
lvl_at(const X16Ctx &c, int i)
{
    return c.lvl + LANES * (c.len - (2 << i));
}

// Decides one position in each lane: a negative value gives 1, zero or positive gives 0, and a
// position with sel 0 is forced to 0 whatever its value. Returns the 0 or -1 mask that the next
// g8() and the partial sums need.
inline __m128i
decide8(const X16Ctx &c, __m128i v, int pos)
{
    const __m128i m = c.sel[pos] ? _mm_cmpgt_epi8(_mm_setzero_si128(), v) : _mm_setzero_si128();
    _mm_storeu_si128((__m128i *)(c.bits + LANES * pos), _mm_and_si128(m, _mm_set1_epi8(1)));
    return m;
}

// Eight positions from their eight node vectors, unrolled.
void
x16_node8(const X16Ctx &c, const int8_t *vp, int e)
{
    __m128i v[8], l2[4], x[8];
    for (int k = 0; k < 8; k++)
        v[k] = ld(vp + LANES * k);
    // The first pass decides positions e to e + 3 from f8() values. The second needs their partial
    // sums in x[0..3] for g8(), and writes its own to x[4..7], so the first four survive for the
    // final combination.
    for (int h = 0; h < 2; h++) {
        const int b = e + 4 * h;
        for (int k = 0; k < 4; k++)
            l2[k] = h ? g8(v[k], v[k + 4], x[k]) : f8(v[k], v[k + 4]);
        __m128i l1a = f8(l2[0], l2[2]), l1b = f8(l2[1], l2[3]);
        const __m128i u0 = decide8(c, f8(l1a, l1b), b);
        const __m128i u1 = decide8(c, g8(l1a, l1b, u0), b + 1);
        // Partial sums of a pair are (u0 ^ u1, u1), the two-bit polar transform. The same step is
        // repeated for pairs and then for halves, so x ends as the re-encoded node.
        const __m128i x0 = _mm_xor_si128(u0, u1), x1 = u1;
        l1a = g8(l2[0], l2[2], x0);
        l1b = g8(l2[1], l2[3], x1);
        const __m128i u2 = decide8(c, f8(l1a, l1b), b + 2);
        const __m128i u3 = decide8(c, g8(l1a, l1b, u2), b + 3);
        const __m128i x2 = _mm_xor_si128(u2, u3), x3 = u3;
        x[4 * h] = _mm_xor_si128(x0, x2);
        x[4 * h + 1] = _mm_xor_si128(x1, x3);
        x[4 * h + 2] = x2;
        x[4 * h + 3] = x3;
    }
    for (int k = 0; k < 4; k++)
        x[k] = _mm_xor_si128(x[k], x[k + 4]);
    for (int k = 0; k < 8; k++)
        st(c.ps + LANES * (e + k), x[k]);
}

// Decodes the 2^a positions starting at e from their node values v. The recursion stops at a = 3,
// so it must be entered with a at least 3. On return the partial sums of the node are in ps from e
// onwards.
void
x16_node(const X16Ctx &c, const int8_t *v, int a, int e)
{
    if (a == 3) {
        x16_node8(c, v, e);
        return;
    }
    const int half = 1 << (a - 1);
    // One child buffer serves both halves in turn. The left subtree writes just to lower levels,
    // so v is still intact when the right child's values are computed from it.
    int8_t *child = lvl_at(c, a - 1);
    const int8_t *lo = v, *hi = v + LANES * half;
    for (int k = 0; k < half; k++)
        st(child + LANES * k, f8(ld(lo + LANES * k), ld(hi + LANES * k)));
    x16_node(c, child, a - 1, e);
    // The left call must have finished by now: g8() takes the signs of the right child's values
    // from the partial sums it left here.
    const int8_t *ps = c.ps + LANES * e;
    for (int k = 0; k < half; k++)
        st(child + LANES * k, g8(ld(lo + LANES * k), ld(hi + LANES * k), ld(ps + LANES * k)));
    x16_node(c, child, a - 1, e + half);
    int8_t *pl = c.ps + LANES * e;
    const int8_t *pr = pl + LANES * half;
    // Re-encodes this node for its parent: the left half becomes left ^ right, and the right half
    // stays as it is.
    for (int k = 0; k < half; k++)
        st(pl + LANES * k, _mm_xor_si128(ld(pl + LANES * k), ld(pr + LANES * k)));
}

// Scalar 8-bit arithmetic of one lane.
inline int8_t
f8_ref(int a, int b)
{
    // Magnitudes are taken in int, so |-128| is 128 here too, and the cap at 127 gives the vector
    // version's result.
    int m = a < 0 ? -a : a, mb = b < 0 ? -b : b;
    m = m < mb ? m : mb;
    m = m > 127 ? 127 : m;
    return (int8_t)(((a < 0) != (b < 0)) ? -m : m);
}

inline int8_t
g8_ref(int a, int b, int s)
{
    const int x = a < -127 ? -127 : a;
    const int r = s ? b - x : b + x;
    return (int8_t)(r > 127 ? 127 : r < -128 ? -128 : r);
}

// Same traversal as x16_node(), but carried down to single positions with plain bytes. Node values
// are contiguous for the one lane, while ps, bits and their indexing keep the interleaved layout,
// so a call touches just the bytes of its lane.
void
x16_node_ref(int8_t *lvl, int len, const int8_t *v, int a, int e, int8_t *ps, uint8_t *bits,
             const uint8_t *sel, int lane)
{
    if (a == 0) {
        const int b = v[0] < 0 && sel[e] != 0;
        bits[LANES * e + lane] = (uint8_t)b;
        // Stored as 0 or -1, the form the vector decoder leaves; XOR of such masks yields such
        // masks again.
        ps[LANES * e + lane] = (int8_t)-b;
        return;
    }
    const int half = 1 << (a - 1);
    int8_t *child = lvl + len - (2 << (a - 1));
    for (int k = 0; k < half; k++)
        child[k] = f8_ref(v[k], v[k + half]);
    x16_node_ref(lvl, len, child, a - 1, e, ps, bits, sel, lane);
    for (int k = 0; k < half; k++)
        child[k] = g8_ref(v[k], v[k + half], ps[LANES * (e + k) + lane]);
    x16_node_ref(lvl, len, child, a - 1, e + half, ps, bits, sel, lane);
    for (int k = 0; k < half; k++)
        ps[LANES * (e + k) + lane] ^= ps[LANES * (e + half + k) + lane];
}

// Transposes up to 16 rows of 8 bytes into 8 lane vectors.
inline void
transpose_rows_in(__m128i out[8], const __m128i r[16])
{
    // Interleaving bytes, then 16-bit and 32-bit units gathers 2, 4 and 8 rows per position. The
    // last 64-bit step joins lanes 0 to 7 with lanes 8 to 15.
    __m128i t[8], u[8], w[4];
    for (int j = 0; j < 8; j++)
        t[j] = _mm_unpacklo_epi8(r[2 * j], r[2 * j + 1]);
    for (int j = 0; j < 4; j++) {
        u[2 * j] = _mm_unpacklo_epi16(t[2 * j], t[2 * j + 1]);     // positions 0..3
        u[2 * j + 1] = _mm_unpackhi_epi16(t[2 * j], t[2 * j + 1]); // positions 4..7
    }
    for (int h = 0; h < 2; h++) {
        // lanes 0..7 and 8..15 of positions 4h..4h+3
        w[0] = _mm_unpacklo_epi32(u[h], u[2 + h]);
        w[1] = _mm_unpackhi_epi32(u[h], u[2 + h]);
        w[2] = _mm_unpacklo_epi32(u[4 + h], u[6 + h]);
        w[3] = _mm_unpackhi_epi32(u[4 + h], u[6 + h]);
        out[4 * h] = _mm_unpacklo_epi64(w[0], w[2]);
        out[4 * h + 1] = _mm_unpackhi_epi64(w[0], w[2]);
        out[4 * h + 2] = _mm_unpacklo_epi64(w[1], w[3]);
        out[4 * h + 3] = _mm_unpackhi_epi64(w[1], w[3]);
    }
}

// Transposes 8 lane vectors into 16 rows of 8 bytes (row c in the low half
// of rows[c]).
inline void
transpose_rows_out(__m128i rows[16], const __m128i p[8])
{
    __m128i a[8], b[8];
    for (int j = 0; j < 4; j++) {
        a[2 * j] = _mm_unpacklo_epi8(p[2 * j], p[2 * j + 1]);     // lanes 0..7
        a[2 * j + 1] = _mm_unpackhi_epi8(p[2 * j], p[2 * j + 1]); // lanes 8..15
    }
    for (int h = 0; h < 2; h++) {
        b[4 * h] = _mm_unpacklo_epi16(a[h], a[2 + h]);     // lanes 8h+0..3, positions 0..3
        b[4 * h + 1] = _mm_unpackhi_epi16(a[h], a[2 + h]); // lanes 8h+4..7
        b[4 * h + 2] = _mm_unpacklo_epi16(a[4 + h], a[6 + h]);
        b[4 * h + 3] = _mm_unpackhi_epi16(a[4 + h], a[6 + h]);
    }
    for (int h = 0; h < 2; h++)
        for (int q = 0; q < 2; q++) {
            // Each result holds two complete rows, lane c in its low half and lane c + 1 in its
            // high half. The high half is moved down for the odd rows, and the upper half of a row
            // carries no meaning for the caller.
            const __m128i lo = _mm_unpacklo_epi32(b[4 * h + q], b[4 * h + 2 + q]);
            const __m128i hi = _mm_unpackhi_epi32(b[4 * h + q], b[4 * h + 2 + q]);
            const int c = 8 * h + 4 * q;
            rows[c] = lo;
            rows[c + 1] = _mm_unpackhi_epi64(lo, lo);
            rows[c + 2] = hi;
            rows[c + 3] = _mm_unpackhi_epi64(hi, hi);
        }
}

// Loads e soft bits from each of L candidates, soft_stride bytes apart, and negates them with
// saturation, so -128 becomes 127. Rows from L to 15 stay zero, which gives the unused lanes
// neutral values. L is a template parameter so that the lane loops have a fixed count.
template <int L>
void
load_llr(int8_t *dst, const int8_t *soft, int soft_stride, int e)
{
    __m128i r[16], o[8];
    for (int c = L; c < 16; c++)
        r[c] = _mm_setzero_si128();
    int k = 0;
    for (; k + 8 <= e; k += 8) {
        for (int c = 0; c < L; c++)
            r[c] = _mm_loadl_epi64((const __m128i *)(soft + (size_t)c * soft_stride + k));
        transpose_rows_in(o, r);
        for (int j = 0; j < 8; j++)
            st(dst + LANES * (k + j), _mm_subs_epi8(_mm_setzero_si128(), o[j]));
    }
    if (k < e) {
        // The tail is copied by exact length so that nothing past a candidate's e soft bits is
        // read. For e = 108, thirteen full groups cover 104 and this handles the last 4.
        const int rem = e - k;
        for (int c = 0; c < L; c++) {
            uint64_t x = 0;
            memcpy(&x, soft + (size_t)c * soft_stride + k, (size_t)rem);
            r[c] = _mm_cvtsi64_si128((long long)x);
        }
        transpose_rows_in(o, r);
        for (int j = 0; j < rem; j++)
            st(dst + LANES * (k + j), _mm_subs_epi8(_mm_setzero_si128(), o[j]));
    }
}

// Packs 8 * nbytes bit vectors into nbytes bytes per lane, first bit in the top position. The
// input bytes must be 0 or 1, since they are merged by OR without masking.
template <int L>
void
pack_bits(uint8_t *out, int out_stride, const uint8_t *bits, int nbytes)
{
    __m128i p[8], rows[16];
    for (int j = 0; j < nbytes; j += 8) {
        const int nb = nbytes - j < 8 ? nbytes - j : 8;
        for (int q = 0; q < 8; q++) {
            __m128i acc = _mm_setzero_si128();
            if (q < nb)
                for (int b = 0; b < 8; b++) {
                    const __m128i x = ld((const int8_t *)bits + LANES * (8 * (j + q) + b));
                    // Adding acc to itself shifts each byte left by one, as SSE has no 8-bit
                    // shift. Bits 1, 0, 1, 0, 0, 0, 0, 0 end as 0xA0.
                    acc = _mm_or_si128(_mm_add_epi8(acc, acc), x);
                }
            p[q] = acc;
        }
        transpose_rows_out(rows, p);
        for (int c = 0; c < L; c++) {
            uint8_t *dst = out + (size_t)c * out_stride + j;
            if (nb == 8) {
                _mm_storel_epi64((__m128i *)dst, rows[c]);
            } else {
                // A short last group writes just nb bytes, leaving the output beyond nbytes
                // untouched.
                const uint64_t x = (uint64_t)_mm_cvtsi128_si64(rows[c]);
                memcpy(dst, &x, (size_t)nb);
            }
        }
    }
}

typedef void LoadFn(int8_t *, const int8_t *, int, int);
typedef void PackFn(uint8_t *, int, const uint8_t *, int);

// Function tables indexed by lane count: entry L is the version instantiated for L lanes, which
// turns the run-time count into a compile-time one.
template <int... I> struct Tables {
    static constexpr LoadFn *load[sizeof...(I)] = {&load_llr<I>...};
    static constexpr PackFn *pack[sizeof...(I)] = {&pack_bits<I>...};
};
using LaneTables = Tables<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16>;

} // namespace

void
polar_load_llr_x16(int8_t *dst, const int8_t *soft, int soft_stride, int e, int lanes)
{
    // The count indexes a table of 17 entries, so it must be in range. With 0 lanes dst is left
    // unwritten.
    TVK_ASSERT(lanes >= 0 && lanes <= LANES);
    if (lanes == 0)
        return;
    LaneTables::load[lanes](dst, soft, soft_stride, e);
}

void
polar_pack_bits_x16(uint8_t *out, int out_stride, const uint8_t *bits, int nbytes, int lanes)
{
    TVK_ASSERT(lanes >= 0 && lanes <= LANES);
    if (lanes == 0)
        return;
    LaneTables::pack[lanes](out, out_stride, bits, nbytes);
}

// Moves vector j to position Pi(j). dst and src must not overlap, because a write could destroy a
// vector still to be read.
void
polar_deinterleave_x16(int8_t *dst, const int8_t *src, int k)
{
    const uint8_t *pi = polar_il_positions_of(k);
    for (int j = 0; j < k; j++)
        st(dst + LANES * pi[j], ld(src + LANES * j));
}

void
polar_subblock_deinterleave_x16(int8_t *dst, const int8_t *src, int n)
{
    TVK_ASSERT(n >= POLAR_N_LOG_MIN && n <= POLAR_N_LOG_MAX);
    const uint8_t *p = polar_subblock_pattern();
    // The 2^n positions are split into 32 equal blocks that move whole. For n = 9 a block is 16
    // positions, or 256 bytes.
    const size_t blk = (size_t)LANES << (n - 5);
    for (int i = 0; i < 32; i++)
        memcpy(dst + p[i] * blk, src + i * blk, blk);
}

void
polar_tri_deinterleave_x16(int8_t *dst, const int8_t *src, int e)
{
    const int t = polar_tri_size(e);
    int o = 0;
    for (int j = 0; j < t; j++) {
        // The source runs down the columns of a triangle whose row i has t - i cells, and idx is
        // the matching row-by-row index. With t = 3 and e = 5, the columns visit 0, 3, then 1, 4,
        // then 2; index 5 is past e and ends the first column early.
        int idx = j;
        for (int i = 0; i < t - j && idx < e; i++) {
            st(dst + LANES * idx, ld(src + LANES * o++));
            idx += t - i;
        }
    }
}

// Decodes the lanes from 2^n value vectors, which are only read. scratch must provide 2^n vectors
// separate from values, and partial_sums ends up holding the re-encoded codeword as 0 or -1 masks.
void
polar_sc_decode_x16(int8_t *partial_sums, uint8_t *bits, const int8_t *values, int n,
                    const uint8_t *sel, int8_t *scratch)
{
    TVK_ASSERT(n >= POLAR_N_LOG_MIN && n <= POLAR_N_LOG_MAX);
    const X16Ctx c = {scratch, partial_sums, bits, sel, 1 << n};
    x16_node(c, values, n, 0);
}

void
polar_sc_decode_x16_ref(int8_t *partial_sums, uint8_t *bits, const int8_t *values, int n,
                        const uint8_t *sel, int8_t *scratch)
{
    TVK_ASSERT(n >= POLAR_N_LOG_MIN && n <= POLAR_N_LOG_MAX);
    const int len = 1 << n;
    // Per lane: the lane's values in scratch, its node values after them.
    for (int lane = 0; lane < LANES; lane++) {
        int8_t *v = scratch, *lvl = scratch + len;
        for (int i = 0; i < len; i++)
            v[i] = values[LANES * i + lane];
        x16_node_ref(lvl, len, v, n, 0, partial_sums, bits, sel, lane);
    }
}

void
polar_decode_multi(int32_t *results, uint8_t *out, int out_stride, int k, const int8_t *soft,
                   int soft_stride, int e, int n_max, int i_il, int n_pc, int n_pc_wm, int i_bil,
                   int crc_type, int mode, int count)
{
    if (count <= 0)
        return;
    // Fewer than three candidates, or a mode other than plain SC, go one by one through
    // polar_decode().
    if (count < 3 || mode != POLAR_DECODE_SC) {
        for (int i = 0; i < count; i++)
            results[i] =
                    polar_decode(out + (size_t)i * out_stride, k, soft + (size_t)i * soft_stride, e,
                                 n_max, i_il, n_pc, n_pc_wm, i_bil, crc_type, mode);
        return;
    }
    TVK_ASSERT(k >= 1 && e >= 1);
    if (i_il)
        TVK_ASSERT(k <= POLAR_K_IL_MAX);
    const int n = polar_get_n(k, e, n_max);
    TVK_ASSERT(n <= POLAR_N_LOG_MAX);
    const int len = 1 << n, e8 = (e + 7) & ~7;
    // b first receives e loaded vectors and later len deinterleaved ones, so the buffers are sized
    // for the larger of the two.
    const size_t nvec = (size_t)(len > e8 ? len : e8);
    const int nbytes = (k + 7) / 8;
    DsuStackGuard ga(LANES * nvec), gb(LANES * nvec), gs((size_t)len);
    int8_t *a = ga.as<int8_t>(), *b = gb.as<int8_t>();
    uint8_t *sel = gs.as<uint8_t>();
    const __m128i rm_hi = _mm_set1_epi8(POLAR_RM_CLAMP), rm_lo = _mm_set1_epi8(-POLAR_RM_CLAMP);

    for (int first = 0; first < count; first += LANES) {
        const int lanes = count - first < LANES ? count - first : LANES;
        const int8_t *grp_soft = soft + (size_t)first * soft_stride;
        if (i_bil) {
            polar_load_llr_x16(a, grp_soft, soft_stride, e, lanes);
            polar_tri_deinterleave_x16(b, a, e);
        } else {
            polar_load_llr_x16(b, grp_soft, soft_stride, e, lanes);
        }

        // Rate recovery, values negated (positive for 0).
        if (e < len && 16 * k > 7 * e) {
            // Shortening, chosen when K/E exceeds 7/16: the unsent tail is known to be 0, so it
            // gets the strongest positive value. With len = 128, e = 108 and k = 64, 1024 > 756
            // holds and positions 108 to 127 are filled.
            memcpy(a, b, LANES * (size_t)e);
            for (int i = e; i < len; i++)
                st(a + LANES * i, rm_hi);
        } else if (e < len) {
            // Puncturing: the unsent positions are at the front and nothing is known about them,
            // hence value 0. With len = 128, e = 108 and k = 40, 640 > 756 fails and the first 20
            // vectors are zero.
            memset(a, 0, LANES * (size_t)(len - e));
            memcpy(a + LANES * (len - e), b, LANES * (size_t)e);
        } else {
            memcpy(a, b, LANES * (size_t)len);
            if (e > len) {
                // Repetition: soft bits past len are added to the position they repeat. The clamp
                // comes after the whole sum, so it limits the combined value rather than each
                // contribution.
                for (int i = len; i < e; i++) {
                    int8_t *p = a + LANES * (i % len);
                    st(p, _mm_adds_epi8(ld(p), ld(b + LANES * i)));
                }
                for (int i = 0; i < len; i++) {
                    int8_t *p = a + LANES * i;
                    st(p, _mm_min_epi8(_mm_max_epi8(ld(p), rm_lo), rm_hi));
                }
            }
        }
        polar_subblock_deinterleave_x16(b, a, n);
        int32_t pc_pos[POLAR_N_PC_MAX];
        // Rebuilt for every group because the parity-check entries are cleared further down. The
        // buffer a can be handed over here, since its values have already moved to b.
        build_select_table(sel, pc_pos, (uint8_t *)a, n, k, n_pc, n_pc_wm, e);

        DsuStackGuard gl(LANES * (size_t)len), gp(LANES * (size_t)len), gd(LANES * (size_t)len),
                gc(LANES * (size_t)len);
        uint8_t *bits = gd.as<uint8_t>(), *col = gc.as<uint8_t>();
        polar_sc_decode_x16(gp.as<int8_t>(), bits, b, n, sel, gl.as<int8_t>());

        // Parity-check positions had to count as selected during decoding, but they are not
        // payload. Once they are cleared, exactly k entries must remain, which the assertion below
        // confirms.
        for (int i = 0; i < n_pc; i++)
            sel[pc_pos[i]] = 0;
        int j = 0;
        for (int i = 0; i < len; i++)
            if (sel[i])
                memcpy(col + LANES * j++, bits + LANES * i, LANES);
        TVK_ASSERT(j == k);
        uint8_t *packsrc = col;
        if (i_il) {
            // bits can be reused as the destination, as the selected rows were already copied to
            // col.
            polar_deinterleave_x16((int8_t *)bits, (const int8_t *)col, k);
            packsrc = bits;
        }
        // Bits after the K-th of the last byte are 0, as from polar_decode().
        memset(packsrc + LANES * k, 0, LANES * (size_t)(8 * nbytes - k));
        uint8_t *grp_out = out + (size_t)first * out_stride;
        polar_pack_bits_x16(grp_out, out_stride, packsrc, nbytes, lanes);
        // The check runs on each lane's packed bytes, so it has to follow the packing. Unused
        // lanes get neither output nor a result.
        for (int c = 0; c < lanes; c++)
            results[first + c] = polar_check_crc(grp_out + (size_t)c * out_stride, k, crc_type);
    }
}
