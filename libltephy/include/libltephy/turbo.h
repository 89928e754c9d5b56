/// LTE turbo code (TS 36.212 5.1.3.2): code-block sizes, QPP interleaver and
/// encoders.
///
/// Code-block sizes are exchanged as K_idx, the 0-based index into TS 36.212
/// Table 5.1.3-3 (0 = 40 bits, 187 = 6144 bits). The tables are built by
/// lte_turbo_init() (through phy_lib_init()) and read-only afterwards; the
/// encoders are reentrant and may run on any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LTE_TURBO_NB_SIZES = 188, ///< sizes in TS 36.212 Table 5.1.3-3
    LTE_TURBO_MAX_K = 6144,   ///< largest code block, bits
};

/// K, f1 and f2 of TS 36.212 Table 5.1.3-3, in table order.
extern const uint16_t lte_turbo_k[LTE_TURBO_NB_SIZES];
extern const uint16_t lte_turbo_f1[LTE_TURBO_NB_SIZES];
extern const uint16_t lte_turbo_f2[LTE_TURBO_NB_SIZES];
/// Inter-column permutation of the turbo sub-block interleaver, TS 36.212
/// Table 5.1.4-1: P[j] is the column read j-th.
extern const uint8_t lte_subblock_perm_turbo[32];

/// Builds the QPP permutations and the byte-step encoder table. Main thread,
/// from phy_lib_init(); a second call rebuilds them.
void lte_turbo_init(void);
/// Frees the tables of lte_turbo_init(). Main thread, from phy_lib_end().
void lte_turbo_end(void);

/// @return the K_idx of code-block size @p k, or -1 when k is not a size of
/// the table
int lte_turbo_get_k_idx(int k);

/// QPP interleaver of size K_idx: Pi(i) = (f1 i + f2 i^2) mod K for i < K.
/// @return K entries, or null before lte_turbo_init() or for a bad K_idx
const uint16_t *lte_turbo_get_perm(int k_idx);

/// Window tables of a size with K % 16 == 0, for 16 windows of L = K / 16
/// positions processed side by side: Pi(k + l L) = s[k] + L lane[16 k + l].
typedef struct LteTurboWindows {
    int32_t L;               ///< window length K / 16
    const uint16_t *s;       ///< L entries: Pi(k) mod L
    const uint16_t *s_inv;   ///< L entries: inverse of s
    const uint8_t *lane;     ///< L x 16: Pi(k + l L) div L
    const uint8_t *lane_inv; ///< L x 16: lane_inv[16 s[k] + lane[16 k + l]] = l
} LteTurboWindows;

/// @return the window tables of K_idx, or null when K % 16 != 0, for a bad
/// K_idx, or before lte_turbo_init()
const LteTurboWindows *lte_turbo_get_windows(int k_idx);

/// Encodes one code block.
/// @param[out] d0, d1, d2 K + 4 bytes each, 0 or 1: systematic bits, parity of
///             the first and of the second constituent encoder, then the tail
///             bits in the order of TS 36.212 5.1.3.2.2
/// @param[in] src the K bits, packed most significant bit first (K / 8 bytes)
/// @param[in] k_idx code-block size index (0..187; anything else aborts)
void lte_turbo_enc_par(uint8_t *d0, uint8_t *d1, uint8_t *d2, const uint8_t *src, int k_idx);

/// Encodes @p count code blocks of the same size at once.
/// @param[out] d0, d1, d2 K + 4 bytes each; with count 1 as lte_turbo_enc_par(),
///             with count 2..8 bit b of every byte belongs to block b
/// @param[in] src block b starts at src + b * stride, packed as for
///            lte_turbo_enc_par()
/// @param[in] count 1..8 (anything else aborts); 2..8 need K % 16 == 0
void lte_multi_turbo_enc(uint8_t *d0, uint8_t *d1, uint8_t *d2, const uint8_t *src, int stride,
                         int k_idx, int count);

#ifdef __cplusplus
}
#endif
