/// ZUC stream cipher (TS 35.222) and the algorithms built on it, 128-EEA3 and
/// 128-EIA3 (TS 35.221), also used as 128-NEA3 and 128-NIA3.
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
typedef struct ZucState {
    /// LFSR cells (31 bits each), every cell stored twice: cell i of the
    /// current window is lfsr[head + i] and the same value is at the position
    /// 16 apart, so that the 16 cells are always contiguous.
    uint32_t lfsr[32];
    uint32_t head; ///< 0..15
    uint32_t r1;   ///< F register R1
    uint32_t r2;   ///< F register R2
} ZucState;

/// Loads key and IV and runs the initialisation of the ZUC specification 3.6.1.
/// The LFSR step of the first working round is made by the first
/// zuc_gen_word(), which gives the same keystream.
/// @param[in]  key 16 bytes k0..k15
/// @param[in]  iv  16 bytes iv0..iv15
/// @param[out] st  state, ready for zuc_gen_word()
void zuc_init(const uint8_t key[16], const uint8_t iv[16], ZucState *st);

/// Produces the next 32-bit keystream word.
uint32_t zuc_gen_word(ZucState *st);

/// LFSR cell @p i (0..15) of the current window.
static inline uint32_t
zuc_lfsr_cell(const ZucState *st, unsigned i)
{
    return st->lfsr[st->head + (i & 15)];
}

/// 128-EEA3: dst = src XOR keystream over ceil(length / 8) bytes; the bits of
/// the last byte beyond @p length are cleared.
/// @param[in]  key       16-byte confidentiality key
/// @param[in]  count     COUNT
/// @param[in]  bearer    BEARER, 5 bits
/// @param[in]  direction DIRECTION, 0 or 1
/// @param[in]  src       input
/// @param[in]  length    LENGTH in bits; 0 writes nothing
/// @param[out] dst       output, may be @p src itself (not a partial overlap)
void zuc_eea3(const uint8_t key[16], uint32_t count, uint32_t bearer, uint32_t direction,
              const uint8_t *src, uint32_t length, uint8_t *dst);

/// 128-EIA3: the 32-bit MAC of @p length message bits as a number (MAC bit 0
/// is the most significant bit). The bits of the last byte beyond @p length
/// are ignored.
/// @param[in] key       16-byte integrity key
/// @param[in] count     COUNT
/// @param[in] bearer    BEARER, 5 bits
/// @param[in] direction DIRECTION, 0 or 1
/// @param[in] msg       message, ceil(length / 8) bytes
/// @param[in] length    LENGTH in bits; 0 gives the MAC of the empty message
uint32_t zuc_eia3(const uint8_t key[16], uint32_t count, uint32_t bearer, uint32_t direction,
                  const uint8_t *msg, uint32_t length);

#ifdef __cplusplus
}
#endif
