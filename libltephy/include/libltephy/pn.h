/// The length-31 Gold sequence c(n) of TS 36.211 7.2 (the same as TS 38.211
/// 5.2.1, Nc = 1600) and the scramblers built on it.
///
/// Sequences start at any position n without stepping the shift registers
/// through the n + 1600 preceding outputs. The tables are built once by
/// lte_pn_init_tables() (through phy_lib_init()); afterwards every routine may
/// be called from any thread. Positions are sequence indices n of c(n); counts
/// of 0 or less write nothing. Destination and source may be the same array.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// States of the two shift registers at one sequence position, each a
/// residue of x^m modulo the register's polynomial, held shifted left by one
/// and byte-reversed: bit 7 of the lowest byte is the register's next output,
/// bit 6 the one after, and so on through the second byte.
typedef struct LtePnState {
    uint32_t x1; ///< register x1 (x^31 + x^3 + 1)
    uint32_t x2; ///< register x2 (x^31 + x^3 + x^2 + x + 1), seeded by c_init
} LtePnState;

/// Builds the eight-step and jump-ahead tables of both registers. Called by
/// phy_lib_init() on the main thread; calling it again rebuilds them.
void lte_pn_init_tables(void);

/// Register states whose next output is c(@p pos) for @p c_init.
/// @param[out] st the two states
/// @param[in] c_init 31-bit initial value of x2 (higher bits are ignored)
/// @param[in] pos sequence index n
void lte_pn_state_at(LtePnState *st, uint32_t c_init, uint32_t pos);

/// dst[i] = c(pos + i) for i < count, one bit (0 or 1) per byte.
void lte_gen_pn_bits_at(uint8_t *dst, int count, uint32_t c_init, uint32_t pos);
/// lte_gen_pn_bits_at() from position 0.
void lte_gen_pn_bits(uint8_t *dst, int count, uint32_t c_init);
/// dst[k] = sum over i < 8 of c(8k + i) * 2^i for k < count: eight bits per
/// byte, the first in the least significant position (hopping patterns).
void lte_gen_pn_bytes(uint8_t *dst, int count, uint32_t c_init);

/// dst[i] = src[i] XOR c(pos + i), one bit per byte.
void lte_scramble_bits_at(uint8_t *dst, const uint8_t *src, int count, uint32_t c_init,
                          uint32_t pos);
/// lte_scramble_bits_at() from position 0.
void lte_scramble_bits(uint8_t *dst, const uint8_t *src, int count, uint32_t c_init);
/// Packed data: dst[k] = src[k] XOR sum over j < 8 of c(pos + 8k + j) * 2^(7-j)
/// for k < count (first bit in the most significant position).
void lte_scramble_bytes_at(uint8_t *dst, const uint8_t *src, int count, uint32_t c_init,
                           uint32_t pos);

/// Scrambles modulation symbol indices: symbol k is XORed with the Qm bits
/// c(pos + Qm*k) .. c(pos + Qm*k + Qm - 1), the first in the most significant
/// of its Qm bits.
/// @param[in,out] dst, src one byte per symbol for Qm <= 8, one little-endian
///                16-bit word per symbol for Qm = 10 (only its low 10 bits change)
/// @param[in] count number of symbols
/// @param[in] qm 1, 2, 4, 6, 8 or 10; anything else is a programming error and
///            aborts the process
void lte_scramble_symbols_at(void *dst, const void *src, int count, uint32_t c_init, uint32_t pos,
                             int qm);

/// Soft bits: dst[i] = -src[i] where c(pos + i) is 1, else src[i]
/// (wrapping negation: -128 stays -128).
void lte_descramble_llr_at(int8_t *dst, const int8_t *src, int count, uint32_t c_init,
                           uint32_t pos);
/// lte_descramble_llr_at() from position 0.
void lte_descramble_llr(int8_t *dst, const int8_t *src, int count, uint32_t c_init);

#ifdef __cplusplus
}
#endif
