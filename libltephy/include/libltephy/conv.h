/// Rate-1/3 tail-biting convolutional code of TS 36.212 5.1.3.1 with its
/// rate matching (5.1.4.2), and the 64-state Viterbi decoder.
///
/// Payloads are packed most significant bit first; coded bits are one per
/// byte (0 or 1); soft bits are signed 8-bit, positive for bit 1, and the
/// decoder works on -7..7. Reentrant: any thread, after phy_lib_init().
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Encodes K >= 6 payload bits (anything less aborts) into the three coded
/// streams d(0), d(1), d(2), K bytes each.
void lte_conv_enc(uint8_t *d0, uint8_t *d1, uint8_t *d2, const uint8_t *payload, int k);

/// Sub-block interleaving for convolutional codes (TS 36.212 5.1.4.2.1): dst
/// receives the K bits of @p stream in interleaved order, dummies left out.
void lte_subblock_interleave_conv(uint8_t *dst, const uint8_t *stream, int k);

/// Encodes K payload bits and rate-matches them to E bits: dst[t] =
/// w[t mod 3K], w the three interleaved streams in a row (repetition for
/// E > 3K, puncturing of the end for E < 3K).
void lte_conv_encode_rm(uint8_t *dst, int e, const uint8_t *payload, int k);

/// De-rate-matches E soft bits and Viterbi-decodes K >= 6 payload bits.
/// Repetitions (E > 3K) are summed with saturation; soft bits not received
/// (E < 3K) count as 0; the buffer is then clamped to -7..7.
/// @param[out] out (K + 7) / 8 bytes, packed; bits beyond K in the last byte are 0
void lte_conv_decode_rm(uint8_t *out, int k, const int8_t *soft, int e);

/// Builds the branch-metric table. Main thread, from phy_lib_init().
void lte_viterbi_init(void);

/// Decodes K tail-biting payload bits from K groups of four soft values
/// (y0, y1, y2 and an unused fourth byte), each within -7..7.
/// @param[out] out (K + 7) / 8 bytes, packed
void lte_viterbi_decode(uint8_t *out, const int8_t *groups, int k);

/// Runs @p nsteps trellis steps: add-compare-select with 8-bit saturating
/// metrics and normalisation by the metric of state 0.
/// @param[in,out] metrics 64 path metrics (state s = last six inputs, bit 0
///                the most recent), lower is better
/// @param[out] decisions nsteps rows of 64 bytes: 0xFF when the new state's
///             path comes from the predecessor with bit 5 set; the byte of
///             state s is at (s >> 1) + 32 (s & 1)
/// @param[in] groups nsteps groups of four soft values
void lte_viterbi_acs(int8_t *metrics, uint8_t *decisions, const int8_t *groups, int nsteps);

/// Traces back from the last of @p n decision rows (earliest first) starting
/// in @p state: the decision of a row is the input bit six steps earlier.
/// @param[out] out the n decided bits packed most significant bit first, the
///             earliest first; bits beyond n in the last byte are 0. Null
///             discards them.
/// @return the state before the first row
int lte_viterbi_traceback(uint8_t *out, const uint8_t *decisions, int n, int state);

#ifdef __cplusplus
}
#endif
