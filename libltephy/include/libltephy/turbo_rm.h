/// Sub-block interleaving, bit collection and bit selection of turbo-coded
/// transport channels (TS 36.212 5.1.4.1), and the inverse soft combining.
///
/// One code block of size K gives D = K + 4 encoder outputs per stream,
/// R = ceil(D / 32) rows, K_Pi = 32 R and N_D = K_Pi - D dummy positions. The
/// circular buffer w holds 3 K_Pi elements: the interleaved systematic stream,
/// then the two parity streams interlaced. Elements are opaque bytes (bits of
/// up to eight code blocks, or signed soft values). Pure functions over
/// caller-owned buffers, callable from any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// dst[j R + r] = src[32 r + P[j]] for j < 32, r < R (P: TS 36.212 Table 5.1.4-1).
/// @param[out] dst 32 R bytes
/// @param[in] src R x 32 matrix written row by row
void lte_subblock_interleave(uint8_t *dst, const uint8_t *src, int r);
/// dst[2 (j R + r)] = a[32 r + P[j]], dst[2 (j R + r) + 1] = b[32 r + P[j]].
/// @param[out] dst 64 R bytes
void lte_subblock_interleave_pair(uint8_t *dst, const uint8_t *a, const uint8_t *b, int r);
/// Inverse of lte_subblock_interleave().
void lte_subblock_deinterleave(uint8_t *dst, const uint8_t *src, int r);
/// Inverse of lte_subblock_interleave_pair().
void lte_subblock_deinterleave_pair(uint8_t *a, uint8_t *b, const uint8_t *src, int r);

/// Bit selection: writes the E elements e_0..e_(E-1) of TS 36.212 5.1.4.1.2,
/// reading w from position k0, wrapping at ncb and skipping NULL positions;
/// the buffer is read again from position 0 as often as E requires.
/// @param[out] dst E bytes
/// @param[in] w circular buffer of 96 R bytes
/// @param[in] r rows R; @param[in] k0 start position, 0 <= k0 < ncb
/// @param[in] nd dummy count N_D (0..31)
/// @param[in] ncb circular buffer length used, 1..96 R, holding at least one
///            non-NULL position (else the process aborts)
void lte_turbo_rm_select(uint8_t *dst, int e, const uint8_t *w, int r, int k0, int nd, int ncb);
/// Soft combining: adds soft[t], with saturation at -128..127, into the
/// position of w that lte_turbo_rm_select() reads as its t-th element. NULL
/// positions and positions at or above ncb are never changed.
void lte_turbo_rm_combine(int8_t *w, const int8_t *soft, int e, int r, int k0, int nd, int ncb);

/// Geometry helpers for a code block of K bits: rows R and dummies N_D.
static inline int
lte_turbo_rm_rows(int k)
{
    return (k + 4 + 31) >> 5;
}

static inline int
lte_turbo_rm_dummies(int k)
{
    return 32 * lte_turbo_rm_rows(k) - (k + 4);
}

/// Start position k0 = R (2 ceil(ncb / (8 R)) rv + 2) mod ncb.
static inline int
lte_turbo_rm_k0(int r, int ncb, int rv)
{
    return (r * (2 * ((ncb + 8 * r - 1) / (8 * r)) * rv + 2)) % ncb;
}

#ifdef __cplusplus
}
#endif
