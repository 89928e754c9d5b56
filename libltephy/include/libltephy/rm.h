/// Reed-Muller block codes of uplink control information: the (32, O) code
/// (TS 36.212 5.2.2.6.4, TS 38.212 5.3.3.3), its 24-row form (TS 36.212
/// 5.2.3.1), the (20, A) code (TS 36.212 5.2.3.3), circular repetition, and a
/// maximum-likelihood soft decoder over the cosets of RM(1, 5).
///
/// Bits are one per byte (0 or 1); soft values are signed 8-bit, positive for
/// bit 1. Reentrant; a decoder table is read-only once built.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Basis sequences M(i, n): columns 0..10 of the 32 rows are the (32, O) code,
/// rows 0..19 with all 13 columns the (20, A) code.
extern const uint8_t rm_basis[32][13];
/// Row order in which columns 1..5 of the basis count 0..31 (column n holds
/// bit n - 1 of the index).
extern const uint8_t rm_perm[32];

/// Decoder table: coset masks of columns 6..12 and lane index vectors.
typedef struct RmDecodeTable {
    int16_t mask[128][32]; ///< word k of mask m: 0 or -1, in rm_perm order
    int16_t index[128][8]; ///< m in every lane
} RmDecodeTable;

/// b_i = XOR over n < O of (o_n AND M(i, n)) for i < 32; O <= 13.
void rm_32_encode(uint8_t *out, const uint8_t *info, int o);
/// The same for rows 0..23.
void rm_24_encode(uint8_t *out, const uint8_t *info, int o);
/// The (20, A) code: rows 0..19; A <= 13.
void rm_20_encode(uint8_t *out, const uint8_t *info, int a);
/// The 32-bit code word repeated circularly to E bits (truncated when E < 32).
void rm_32_encode_rep(uint8_t *out, int e, const uint8_t *info, int o);

/// @return a new decoder table, or null when memory is exhausted
RmDecodeTable *rm_decode_init(void);
/// Frees a table of rm_decode_init(); null is accepted.
void rm_decode_end(RmDecodeTable *t);

/// 32-point Walsh-Hadamard transform: out[g] = sum over k of in[k] (-1)^popcount(k & g).
void rm_fht32(int16_t *out, const int16_t *in);

/// Best correlation over the 2^a cosets (a = O - 6, 1..7) of the soft values
/// @p y (rm_perm order): the largest |value| per Walsh index over the masks
/// (lowest mask wins a tie), then over the Walsh indices in bit-reversed order.
/// @param[out] g Walsh index, @param[out] m mask number
/// @return the signed correlation value (0, with g = m = 0, when all are 0)
int rm_coset_search(const RmDecodeTable *t, const int16_t *y, int a, int *g, int *m);

/// Maximum-likelihood decoding of O information bits (1..13; anything else
/// aborts) from n <= 32 soft values; positions n..31 are erasures.
void rm_decode32(const RmDecodeTable *t, uint8_t *out, int o, const int8_t *soft, int n);
/// As rm_decode32(); n > 32 values are first folded onto 32 positions with
/// saturation and clamped to -7..7.
void rm_decode_rep(const RmDecodeTable *t, uint8_t *out, int o, const int8_t *soft, int n);
/// With @p metric 0: rm_decode_rep(), result 0. Otherwise decodes and returns
/// the correlation of the received values with the decoded code word.
int rm_decode(const RmDecodeTable *t, uint8_t *out, int o, const int8_t *soft, int n, int metric);

#ifdef __cplusplus
}
#endif
