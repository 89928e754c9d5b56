/// SNOW 3G stream cipher and its confidentiality and integrity functions f8
/// (UEA2, used as 128-EEA1 / 128-NEA1) and f9 (UIA2, used as 128-EIA1 /
/// 128-NIA1), TS 35.215 and TS 35.216.
///
/// Bits are numbered as in the standards: message bit 0 is the most
/// significant bit of its first byte, and a message of LENGTH bits occupies
/// ceil(LENGTH / 8) bytes. All functions are reentrant: the working state
/// lives on the caller's stack and the tables are constant.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Working state of the keystream generator.
typedef struct Snow3gState {
    uint32_t s[16]; ///< LFSR cells, a circular buffer: cell i is s[(head + i) & 15]
    uint32_t head;  ///< index of cell s0 in s[]
    uint32_t r1;    ///< FSM register R1
    uint32_t r2;    ///< FSM register R2
    uint32_t r3;    ///< FSM register R3
} Snow3gState;

/// Loads the key and IV, runs the 32 initialisation clocks and the one
/// keystream clock whose output is discarded (SNOW 3G specification 4.1).
/// @param[out] st  state, ready for snow3g_gen_word()
/// @param[in]  k   key words k0..k3 (k3 is the most significant word of a 16-byte key)
/// @param[in]  iv  IV words IV0..IV3
void snow3g_init(Snow3gState *st, const uint32_t k[4], const uint32_t iv[4]);

/// Produces the next keystream word z_t and clocks the generator.
uint32_t snow3g_gen_word(Snow3gState *st);

/// f8: dst = src XOR keystream over ceil(length / 8) bytes; the bits of the
/// last byte beyond @p length are cleared.
/// @param[in]  key       16-byte confidentiality key CK
/// @param[in]  count     COUNT-C
/// @param[in]  bearer    BEARER, 5 bits
/// @param[in]  direction DIRECTION, 0 or 1
/// @param[out] dst       output, may be @p src itself (not a partial overlap)
/// @param[in]  src       input
/// @param[in]  length    LENGTH in bits; 0 writes nothing
void snow3g_f8(const uint8_t key[16], uint32_t count, uint32_t bearer, uint32_t direction,
               uint8_t *dst, const uint8_t *src, uint32_t length);

/// f9: the 32-bit MAC of @p length message bits, written big-endian (MAC bit 0
/// is the most significant bit of mac[0]). The bits of the last byte beyond
/// @p length are ignored.
/// @param[out] mac       4 bytes
/// @param[in]  key       16-byte integrity key IK
/// @param[in]  count     COUNT-I
/// @param[in]  fresh     FRESH (128-EIA1 passes BEARER << 27)
/// @param[in]  direction DIRECTION, 0 or 1
/// @param[in]  msg       message, ceil(length / 8) bytes
/// @param[in]  length    LENGTH in bits; 0 gives the MAC of the empty message
void snow3g_f9(uint8_t mac[4], const uint8_t key[16], uint32_t count, uint32_t fresh,
               uint32_t direction, const uint8_t *msg, uint32_t length);

#ifdef __cplusplus
}
#endif
