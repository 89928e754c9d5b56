/// Sequences shared by the LTE, NB-IoT and NR physical layers: Zadoff-Chu
/// sequences (TS 36.211 5.5.1.1, 5.7.2), DFT twiddle tables, the prime search
/// for sequence lengths, the quarter-turn rotation driven by pseudo-random bit
/// pairs, the wake-up-signal base sequence (TS 36.211 6.11B, 10.2.6B) and the
/// Gold-sequence byte cache keyed by c_init.
///
/// Everything is pure computation on caller-owned memory (the cache buffers
/// excepted, which the cache owns); any thread may call these.
#pragma once

#include "razovi/cfloat.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// x_u(m) = exp(-j pi u m (m + 1) / n) for m < n. The phase index is kept as
/// an exact integer modulo n, so long sequences keep full accuracy.
/// @param[out] out n samples
/// @param[in] n sequence length; must be odd (asserts "(n & 1) != 0")
/// @param[in] u root; any integer, reduced modulo n
void zadoff_chu_seq(CFloat *out, int n, int u);

/// out[m] = twiddle[(u m (m + 1) / 2) mod n] for m < n. With a table of
/// exp(-j 2 pi k / n) this equals zadoff_chu_seq().
/// @param[out] out n samples
/// @param[in] n sequence length (odd)
/// @param[in] u root, reduced modulo n
/// @param[in] twiddle n entries
void lte_zc_from_twiddle(CFloat *out, int n, int u, const CFloat *twiddle);

/// out[k] = (cos, sin)(2 pi k / n) for k < n.
void dft_twiddle_gen(CFloat *out, int n);

/// out[k] = (cos, +/-sin)(2 pi k / n) for k < count.
/// @param[in] negate non-zero: the sine is negated (exp(-j 2 pi k / n))
void lte_twiddle_gen(CFloat *out, int n, int count, int negate);

/// True when x is prime (trial division).
bool lte_is_prime(int x);

/// The largest prime below x, or 0 when there is none (x <= 2).
int lte_prev_prime(int x);

/// out[i] = in[i] x rotation(bits[2i], bits[2i + 1]) for i < count, with the
/// pair 00 -> +1, 01 -> -1, 10 -> +j, 11 -> -j.
/// @param[in] bits 2 count bytes, one bit (0 or 1) each
/// Input and output may be the same array.
void lte_phase_rotate(CFloat *out, int count, const CFloat *in, const uint8_t *bits);

/// Wake-up-signal base sequences of one cell.
typedef struct LteWusSeq {
    CFloat zc[132];  ///< Zadoff-Chu of length 131, root (N_ID mod 126) + 3, zc[131] = zc[0]
    CFloat ramp[66]; ///< exp(j 2 pi k / 66), k = 0..65
} LteWusSeq;

/// Fills @p s for the cell identity @p n_id_cell (0..503).
void lte_wus_seq_init(LteWusSeq *s, int n_id_cell);

/// Number of c_init values a Gold-byte cache covers: floor(N_ID / 30) 2^5 +
/// f_ss for N_ID up to 1023 (34 x 32 + 30).
#define UV_C_INIT_COUNT 1118

/// One slot of a Gold-byte cache.
typedef struct LtePnCacheSlot {
    int32_t once;   ///< 0 not built, 1 being built, 2 built (the cache's user runs this protocol)
    uint8_t *bytes; ///< pn_seq_len bytes, owned by the cache; NULL until filled
} LtePnCacheSlot;

/// Cache of Gold sequences packed eight bits per byte, byte k holding
/// c(8k + i) of TS 36.211 7.2 in bit i, indexed by c_init.
typedef struct LtePnCache {
    int32_t pn_seq_len;      ///< bytes kept per sequence (140 normal CP, 120 extended CP)
    LtePnCacheSlot *entries; ///< UV_C_INIT_COUNT slots (tvk_malloc), owned by the cache
} LtePnCache;

/// Generates the pn_seq_len bytes of the sequence of @p c_init into a new
/// buffer and stores it in slot c_init (a buffer already there is freed
/// first). The slot's once word is left to the caller.
/// @param[in] c_init 0 .. UV_C_INIT_COUNT - 1 (asserted)
/// @return 0, or -1 when memory is exhausted (the slot is left unchanged)
int lte_pn_cache_fill(LtePnCache *c, uint32_t c_init);

/// Frees the buffers of all UV_C_INIT_COUNT slots, then the slot table; the
/// cache's entries pointer is set to NULL. A cache without a table is left alone.
void lte_pn_cache_free(LtePnCache *c);

#ifdef __cplusplus
}
#endif
