// Layered LDPC decoder: row after row through the kernel tables, a hard
// decision and a check after every iteration, and an optional one-pass fast
// path before the full decode.
#include "libltephy/ldpc_dec.h"

#include "coding/ldpc_kernels.h"
#include "simd/i8.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/crc.h"
#include "libltephy/ldpc.h"

#include <string.h>

namespace
{

using namespace simd::i8;

// Both limits are those of the larger base graph, with 46 rows and 316 entries; the smaller one
// has 42 and 197 and fits inside them.
constexpr int MAX_ROWS = 46;
constexpr int MAX_ENTRIES = 316;

// Column and shift lists of the processed rows, entries in row order.
struct RowLists {
    uint8_t cols[MAX_ENTRIES];
    uint16_t shifts[MAX_ENTRIES];
    // Row r owns the entries from start[r] up to but not including start[r + 1]. The extra element
    // closes the last row, so a degree is a plain difference.
    int start[MAX_ROWS + 1];
};

// Flattens the first n_rows rows and reduces the stored shifts to the lifting size a << j. A code
// holds v % a in its low four bits and v / a above them, so masking the quotient gives v mod (a <<
// j) without a division. For a = 3, j = 2 and v = 100 the code holds 1 and 33, and 1 + 3 * (33 &
// 3) = 4 = 100 mod 12.
void
build_rows(RowLists *rl, const LdpcBaseGraph *g, int ils, int j, int n_rows)
{
    const int a = ldpc_lifting_base(ils), smask = (1 << j) - 1;
    int e = 0;
    for (int r = 0; r < n_rows; r++) {
        rl->start[r] = e;
        for (int q = 0; q < g->row_degree[r]; q++, e++) {
            const uint16_t code = g->entries[e][1 + ils];
            rl->cols[e] = (uint8_t)g->entries[e][0];
            rl->shifts[e] = (uint16_t)((code & 15) + a * ((code >> 4) & smask));
        }
    }
    rl->start[n_rows] = e;
}

// out bit 7 - k of byte b = (val[8 b + k] < 0). The eight values of each
// output byte are reversed in place, so that the sign mask lands in output
// order: 32 values (four bytes) per step in the AVX2 build, 16 in SSE4.1.
void
hard_decide(uint8_t *out, const int8_t *val, int n_bytes)
{
    int b = 0;
#if defined(__AVX2__)
    const __m256i rev = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                                         5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    for (; b + 8 <= n_bytes; b += 8) {
        const uint32_t m0 = (uint32_t)_mm256_movemask_epi8(
                _mm256_shuffle_epi8(_mm256_loadu_si256((const __m256i *)(val + 8 * b)), rev));
        const uint32_t m1 = (uint32_t)_mm256_movemask_epi8(
                _mm256_shuffle_epi8(_mm256_loadu_si256((const __m256i *)(val + 8 * b + 32)), rev));
        // The lowest mask byte belongs to the first output byte and x86 stores it first, so the
        // copy below keeps the byte order.
        const uint64_t m = (uint64_t)m1 << 32 | m0;
        memcpy(out + b, &m, 8);
    }
#endif
    // After the AVX2 loop at most seven bytes are left: this loop takes them in pairs and the
    // scalar loop takes a last odd one.
    const __m128i rev16 = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    for (; b + 2 <= n_bytes; b += 2) {
        const uint16_t m = (uint16_t)_mm_movemask_epi8(
                _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(val + 8 * b)), rev16));
        memcpy(out + b, &m, 2);
    }
    for (; b < n_bytes; b++) {
        // A value of zero decides for bit 0: -3, 5, 0, -1 followed by four positive values give
        // 0x90.
        unsigned x = 0;
        for (int k = 0; k < 8; k++)
            x |= (unsigned)(val[8 * b + k] < 0) << (7 - k);
        out[b] = (uint8_t)x;
    }
}

// A CRC taken over data with its checksum attached leaves zero, so zero means pass. The CRC24
// calls take the length as n_bytes, the CRC16 calls as 8 * n_bytes. The arguments after kind
// matter to the core check alone.
bool
check(const uint8_t *out, int n_bytes, int kind, const LdpcBaseGraph *g, int ils, int j, int z,
      const int8_t *val)
{
    switch (kind) {
    case LDPC_CHECK_CRC24A:
        return lte_crc24a(out, n_bytes) == 0;
    case LDPC_CHECK_CRC24B:
        return lte_crc24b(out, n_bytes) == 0;
    // A 16-bit CRC lets more wrong words through than a 24-bit one, so this kind also wants the
    // four core parity rows to hold. They are tested only once the CRC has passed.
    case LDPC_CHECK_CRC16_CORE:
        return lte_crc16(out, 8 * n_bytes) == 0 &&
               ldpc_syndrome_check(g->entries, g->row_degree, ils, ldpc_lifting_base(ils),
                                   (1 << j) - 1, z, val) == 0;
    default:
        return lte_crc16(out, 8 * n_bytes) == 0;
    }
}

} // namespace

// Whole soft bytes are XORed, but just the top bit of the sum counts: it is set when an odd number
// of the values meeting in that lifted check are negative. The values must cover the columns used
// by rows 0..3, the punctured ones included.
int
ldpc_syndrome_check(const uint16_t (*entries)[9], const uint8_t *row_degrees, int ils, int a,
                    int shift_mask, int z, const int8_t *values)
{
    uint8_t acc[LDPC_MAX_ZC];
    const uint8_t *u = reinterpret_cast<const uint8_t *>(values);
    int e = 0;
    for (int r = 0; r < 4; r++) {
        memset(acc, 0, (size_t)z);
        for (int q = 0; q < row_degrees[r]; q++, e++) {
            const uint16_t code = entries[e][1 + ils];
            const int s = (code & 15) + a * ((code >> 4) & shift_mask);
            ldpc_xor_rotated(acc, u + entries[e][0] * z, z, s);
        }
        for (int k = 0; k < z; k++)
            if (acc[k] & 0x80)
                return -1;
    }
    return 0;
}

// Returns 0 once the check passes and -1 when the iterations run out, with the last hard decision
// left in out. The soft buffer is written only when LDPC_FAST_PATH and LDPC_FAST_INPLACE are both
// set; its first 2 z values are then zero on return, whatever they held before.
int
ldpc_decode(uint8_t *out, int *iters_out, int n_bytes, int8_t *soft, int n_rows,
            const LdpcDecConfig *cfg)
{
    const int bg = cfg->bg, ils = cfg->ils, j = cfg->j, check_kind = cfg->check_kind;
    const int max_its = cfg->max_its, flags = cfg->flags, n_fast_its = cfg->n_fast_its;
    *iters_out = 0;
    const LdpcBaseGraph *g = ldpc_get_base_graph(bg);
    TVK_ASSERT(ils >= 0 && ils < 8 && j >= 0 && j <= ldpc_lifting_sets[ils][1]);
    TVK_ASSERT(n_rows >= 4 && n_rows <= g->n_rows);
    const int z = ldpc_lifting_base(ils) << j;
    const int kb = g->n_cols - g->n_rows;
    TVK_ASSERT(n_bytes > 0 && 8 * n_bytes <= kb * z);
    RowLists rl;
    build_rows(&rl, g, ils, j, n_rows < 4 ? 4 : n_rows);
    const size_t post_size = (size_t)(z * g->n_cols + 15);

    if (flags & LDPC_FAST_PATH) {
        if (flags & LDPC_FAST_INPLACE) {
            RowLists core;
            build_rows(&core, g, ils, j, 4);
            // The rows share one buffer, so a later row builds on the punctured values an earlier
            // one has filled in; their order matters.
            for (int r = 1; r <= 3; r++) {
                const int d = core.start[r + 1] - core.start[r];
                ldpc_row_fill_punctured[d - 2](soft, core.cols + core.start[r],
                                               core.shifts + core.start[r], z);
            }
            hard_decide(out, soft, n_bytes);
            if (check(out, n_bytes, check_kind, g, ils, j, z, soft)) {
                memset(soft, 0, (size_t)(2 * z));
                *iters_out = 1;
                return 0;
            }
        }
        int8_t *post = static_cast<int8_t *>(dsu_stack_malloc(post_size));
        // post starts uninitialised. A clear mask makes the first use of a column read soft, and
        // the bit is set when the row that will write the column to post loads it.
        uint64_t mask[2] = {0, 0};
        for (int r = 0; r < n_rows; r++) {
            const int d = rl.start[r + 1] - rl.start[r];
            ldpc_row_fast_pass[d - 2](post, soft, rl.cols + rl.start[r], rl.shifts + rl.start[r], z,
                                      mask);
        }
        hard_decide(out, post, n_bytes);
        const bool ok = check(out, n_bytes, check_kind, g, ils, j, z, post);
        dsu_stack_free(post);
        // The full decode below starts again from soft, so the estimates in columns 0 and 1 have
        // to go first, or they would count as channel values.
        if (flags & LDPC_FAST_INPLACE)
            memset(soft, 0, (size_t)(2 * z));
        *iters_out = 1;
        if (ok)
            return 0;
    }

    int8_t *post = static_cast<int8_t *>(dsu_stack_malloc(post_size));
    // Message blocks lie LDPC_MAX_ZC bytes apart whatever z is, which is the stride the row
    // kernels use.
    int8_t *msg = static_cast<int8_t *>(dsu_stack_malloc((size_t)g->n_entries * LDPC_MAX_ZC));
    uint64_t mask[2] = {0, 0};
    int i = 0, result = -1;
    for (;;) {
        for (int r = 0; r < n_rows; r++) {
            const int d = rl.start[r + 1] - rl.start[r];
            int8_t *m = msg + (size_t)rl.start[r] * LDPC_MAX_ZC;
            const uint8_t *cols = rl.cols + rl.start[r];
            const uint16_t *sh = rl.shifts + rl.start[r];
            // Iteration 0 finds no valid messages in msg, so its kernels store without
            // subtracting. Iterations below n_fast_its use plain min-sum and later ones the
            // corrected form: with n_fast_its = 2, i = 0 and 1 are plain. A corrected row of
            // degree 5 is found at index 18 + 5 - 2 = 21.
            if (i == 0) {
                const int var = n_fast_its <= 0 ? 1 : 0;
                ldpc_row_update_first[var * LDPC_ROW_DEGREES + d - 2](post, soft, m, cols, sh, z,
                                                                      mask);
            } else {
                const int var = n_fast_its <= i ? 1 : 0;
                ldpc_row_update[var * LDPC_ROW_DEGREES + d - 2](post, m, cols, sh, z);
            }
        }
        i++;
        hard_decide(out, post, n_bytes);
        if (check(out, n_bytes, check_kind, g, ils, j, z, post)) {
            result = 0;
            break;
        }
        // The limit is tested after the pass, so one iteration runs even when max_its is 0.
        if (i >= max_its)
            break;
    }
    dsu_stack_free(msg);
    dsu_stack_free(post);
    *iters_out = i;
    return result;
}

// lo and hi are positions counted after the 2 z punctured values, as ldpc_rate_dematch reports
// them. The early returns leave out, soft and stats untouched.
int
ldpc_decode_cb(uint8_t *out, int n_bytes, int8_t *soft, int lo, int hi, const LdpcDecConfig *cfg,
               LteHarqResult *stats)
{
    if (lo >= hi)
        return -1;
    const LdpcBaseGraph *g = ldpc_get_base_graph(cfg->bg);
    const int z = ldpc_lifting_base(cfg->ils) << cfg->j;
    const int kb = g->n_cols - g->n_rows;
    // Nothing was received in the first kb + 4 columns, which hold the information and core parity
    // bits, so decoding is not tried.
    if (lo + 2 * z >= (kb + 4) * z)
        return -1;
    // Rows whose own parity column lies beyond the last received position are left out. With kb =
    // 22, z = 384 and hi = 12000, reach is 12000 + 768 - 8448 = 4320, which needs 12 rows.
    const int reach = hi + 2 * z - kb * z;
    int n_rows = reach > 0 ? (reach + z - 1) / z : 0;
    if (n_rows < 4)
        n_rows = 4;
    if (n_rows > g->n_rows)
        n_rows = g->n_rows;
    // Filler bits are encoded as zeros and skipped by rate matching, so no received value lands
    // here and the known value is written before decoding.
    if (kb * z > 8 * n_bytes)
        memset(soft + 8 * n_bytes, LDPC_FILLER_LLR, (size_t)(kb * z - 8 * n_bytes));
    int its = 0;
    const int ret = ldpc_decode(out, &its, n_bytes, soft, n_rows, cfg);
    // Iterations of a failed decode are counted as well.
    lte_harq_result_add(stats, its);
    return ret;
}
