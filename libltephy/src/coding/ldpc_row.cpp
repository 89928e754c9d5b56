// LDPC check-node row kernels: min-sum and corrected min-sum over all Zc
// lifted copies of a base-graph row, W byte lanes per step.
#include "coding/ldpc_kernels.h"
#include "simd/i8.h"

#include "libltephy/bits.h"
#include "libltephy/ldpc_dec.h"

#include <string.h>

// Sixteen entries let one table lookup per vector serve all lanes. Magnitudes 10 and 8 differ by
// 2, so the correction is 1 and the result 7.
const uint8_t ldpc_minsum_corr[16] = {2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

namespace
{

using namespace simd::i8;

constexpr int ZMAX = LDPC_MAX_ZC;
static_assert(ZMAX % W == 0, "lanes of a column must fill whole vectors");

enum {
    KIND_UPDATE,
    KIND_FIRST,
    KIND_FAST
};

// local[i] = col[(i + s) mod z]
inline void
gather(int8_t *local, const int8_t *col, int z, int s)
{
    // For z = 4 and s = 1 a column 0, 1, 2, 3 becomes 1, 2, 3, 0. Shifts must stay below z; with s
    // = 0 the second copy is empty.
    memcpy(local, col + s, (size_t)(z - s));
    memcpy(local + z - s, col, (size_t)s);
}

// The inverse of gather: col[(i + s) mod z] = local[i].
inline void
scatter(int8_t *col, const int8_t *local, int z, int s)
{
    memcpy(col + s, local, (size_t)(z - s));
    memcpy(col, local + z - s, (size_t)s);
}

// Loads column c for a first pass: from the channel the first time (marking
// it), else from the posterior. @return 1 when it came from the channel.
inline int
load_first(int8_t *local, const int8_t *post, const int8_t *chan, int c, int z, int s,
           uint64_t *mask)
{
    // Column numbers go past 63, hence the two mask words.
    const uint64_t bit = 1ull << (c & 63);
    if (mask[c >> 6] & bit) {
        gather(local, post + c * z, z, s);
        return 0;
    }
    // From now on the column is read from post, so later rows in the same pass build on what this
    // row writes there.
    mask[c >> 6] |= bit;
    gather(local, chan + c * z, z, s);
    return 1;
}

// Combines two magnitudes into that of their check-node message: the smaller one, less a
// correction for VAR = 1 that is largest when the two are close.
template <int VAR>
inline V
boxplus(V a, V b, V corr)
{
    const V m = v_minu(a, b);
    if constexpr (VAR == 0) {
        (void)corr;
        return m;
    } else {
        // One of the two saturating differences is zero, so their OR is |a - b|.
        const V d = v_minu(v_or(v_subsu(a, b), v_subsu(b, a)), v_set1(15));
        // The subtraction stops at zero: 1 and 1 give 1 - 2, stored as 0 instead of wrapping
        // round.
        return v_subsu(m, v_lookup16(corr, d));
    }
}

// Rotates the D columns into line, so that lane i of the blocks belongs to the same lifted check,
// updates them a vector at a time and rotates them back. D is at least 2. The pointers a KIND does
// not use may be null.
template <int D, int VAR, int KIND>
inline void
row_kernel(int8_t *post, const int8_t *chan, int8_t *msg, const uint8_t *cols,
           const uint16_t *shifts, int z, uint64_t *mask)
{
    alignas(32) int8_t loc[D][ZMAX];
    for (int k = 0; k < D; k++) {
        const int c = cols[k], s = shifts[k];
        if constexpr (KIND == KIND_UPDATE) {
            gather(loc[k], post + c * z, z, s);
        } else {
            // The load runs for both first-pass kinds; the clamp touches fresh channel values of
            // KIND_FIRST and leaves posteriors alone.
            if (load_first(loc[k], post, chan, c, z, s, mask) && KIND == KIND_FIRST)
                llr_clamp(loc[k], loc[k], z, -LDPC_CHAN_CLIP, LDPC_CHAN_CLIP);
        }
    }
    const V corr = v_table16(ldpc_minsum_corr);
    const V clip = v_set1(LDPC_MAG_CLIP);
    // The last step may run past z. ZMAX being a multiple of W keeps it inside the blocks, and
    // scatter drops the surplus lanes.
    for (int off = 0; off < z; off += W) {
        V t[D], a[D], n[D], f[D];
        V sgn = v_zero();
        for (int k = 0; k < D; k++) {
            t[k] = v_loadu(loc[k] + off);
            // Taking out the row's previous message keeps its own earlier opinion from being fed
            // back to it.
            if constexpr (KIND == KIND_UPDATE)
                t[k] = v_subs(t[k], v_loadu(msg + k * ZMAX + off));
            // Whole bytes are XORed, but only the sign bit has a meaning here.
            sgn = v_xor(sgn, t[k]);
            a[k] = v_abs(t[k]);
        }
        // f[k] combines magnitudes 0..k and b those after k, so n[k] leaves out its own column
        // without any division. For plain magnitudes 5, 9, 7: f is 5, 5, and n comes out as 7, 5,
        // 5. Clipping both ends of the chain bounds the messages by LDPC_MAG_CLIP.
        f[0] = v_minu(a[0], clip);
        for (int k = 1; k <= D - 2; k++)
            f[k] = boxplus<VAR>(f[k - 1], a[k], corr);
        V b = v_minu(a[D - 1], clip);
        n[D - 1] = f[D - 2];
        for (int k = D - 2; k >= 1; k--) {
            n[k] = boxplus<VAR>(f[k - 1], b, corr);
            b = boxplus<VAR>(a[k], b, corr);
        }
        n[0] = b;
        for (int k = 0; k < D; k++) {
            // XORing t[k] back out of sgn leaves the sign product of the other columns, which
            // decides whether the message is negated.
            const V m = v_blendv(n[k], v_sub(v_zero(), n[k]), v_xor(sgn, t[k]));
            if constexpr (KIND != KIND_FAST)
                v_storeu(msg + k * ZMAX + off, m);
            v_storeu(loc[k] + off, v_adds(t[k], m));
        }
    }
    // Columns are written back once the whole row is done, because their rotated copies do not
    // line up with post.
    for (int k = 0; k < D; k++)
        scatter(post + cols[k] * z, loc[k], z, shifts[k]);
}

template <int D, int VAR>
void
row_update(int8_t *post, int8_t *msg, const uint8_t *cols, const uint16_t *shifts, int z)
{
    row_kernel<D, VAR, KIND_UPDATE>(post, nullptr, msg, cols, shifts, z, nullptr);
}

template <int D, int VAR>
void
row_update_first(int8_t *post, const int8_t *chan, int8_t *msg, const uint8_t *cols,
                 const uint16_t *shifts, int z, uint64_t *mask)
{
    row_kernel<D, VAR, KIND_FIRST>(post, chan, msg, cols, shifts, z, mask);
}

template <int D>
void
row_fast_pass(int8_t *post, const int8_t *chan, const uint8_t *cols, const uint16_t *shifts, int z,
              uint64_t *mask)
{
    row_kernel<D, 0, KIND_FAST>(post, chan, nullptr, cols, shifts, z, mask);
}

// Punctured columns 0 and 1 get the plain min-sum message of the rest of the
// row; both messages are formed from the values gathered before either
// changes.
template <int D>
void
row_fill_punctured(int8_t *chan, const uint8_t *cols, const uint16_t *shifts, int z)
{
    alignas(32) int8_t loc[19][ZMAX];
    // Column numbers ascend, so punctured columns, if present, come first.
    const int np = (cols[0] <= 1) + (D > 1 && cols[1] <= 1 ? 1 : 0);
    for (int k = 0; k < D; k++)
        gather(loc[k], chan + cols[k] * z, z, shifts[k]);
    const V clip = v_set1(LDPC_MAG_CLIP);
    for (int off = 0; off < z; off += W) {
        V t[D];
        for (int k = 0; k < D; k++)
            t[k] = v_loadu(loc[k] + off);
        // Each punctured column gets the smallest magnitude among the other one and the rest of
        // the row. While both are zero both messages are zero, so such a row adds nothing until
        // another row has filled one of them.
        if (np == 2) {
            V r = clip, sg = v_zero();
            for (int k = 2; k < D; k++) {
                r = v_minu(r, v_abs(t[k]));
                sg = v_xor(sg, t[k]);
            }
            const V m0 = v_minu(v_abs(t[1]), r), m1 = v_minu(v_abs(t[0]), r);
            const V s0 = v_xor(sg, t[1]), s1 = v_xor(sg, t[0]);
            v_storeu(loc[0] + off, v_adds(t[0], v_blendv(m0, v_sub(v_zero(), m0), s0)));
            v_storeu(loc[1] + off, v_adds(t[1], v_blendv(m1, v_sub(v_zero(), m1), s1)));
        } else {
            V r = clip, sg = v_zero();
            for (int k = 1; k < D; k++) {
                r = v_minu(r, v_abs(t[k]));
                sg = v_xor(sg, t[k]);
            }
            v_storeu(loc[0] + off, v_adds(t[0], v_blendv(r, v_sub(v_zero(), r), sg)));
        }
    }
    // Just the punctured columns go back; the received values in chan stay as they were.
    for (int k = 0; k < np; k++)
        scatter(chan + cols[k] * z, loc[k], z, shifts[k]);
}

} // namespace

// Expands F for degrees 2..19 in order, which is what makes degree - 2 the table index. The list
// has to stay in step with LDPC_ROW_DEGREES.
#define LDPC_DEG_LIST(F, ...)                                                                      \
    F(2, __VA_ARGS__), F(3, __VA_ARGS__), F(4, __VA_ARGS__), F(5, __VA_ARGS__), F(6, __VA_ARGS__), \
            F(7, __VA_ARGS__), F(8, __VA_ARGS__), F(9, __VA_ARGS__), F(10, __VA_ARGS__),           \
            F(11, __VA_ARGS__), F(12, __VA_ARGS__), F(13, __VA_ARGS__), F(14, __VA_ARGS__),        \
            F(15, __VA_ARGS__), F(16, __VA_ARGS__), F(17, __VA_ARGS__), F(18, __VA_ARGS__),        \
            F(19, __VA_ARGS__)
#define LDPC_UPD(d, v)   &row_update<d, v>
#define LDPC_FIRST(d, v) &row_update_first<d, v>
// The fast and fill kernels have no variants; v is accepted so that the same list macro fits them.
#define LDPC_FAST(d, v)  &row_fast_pass<d>
#define LDPC_FILL(d, v)  &row_fill_punctured<d>

LdpcRowUpdateFn *const ldpc_row_update[2 * LDPC_ROW_DEGREES] = {LDPC_DEG_LIST(LDPC_UPD, 0),
                                                                LDPC_DEG_LIST(LDPC_UPD, 1)};
LdpcRowUpdateFirstFn *const ldpc_row_update_first[2 * LDPC_ROW_DEGREES] = {
        LDPC_DEG_LIST(LDPC_FIRST, 0), LDPC_DEG_LIST(LDPC_FIRST, 1)};
LdpcRowFastPassFn *const ldpc_row_fast_pass[LDPC_ROW_DEGREES] = {LDPC_DEG_LIST(LDPC_FAST, 0)};
LdpcRowFillPuncturedFn *const ldpc_row_fill_punctured[LDPC_ROW_DEGREES] = {
        LDPC_DEG_LIST(LDPC_FILL, 0)};
