/// Constellation tables and modulation mappers of TS 36.211 7.1 (BPSK to
/// 1024QAM; 1024QAM as TS 38.211 5.1.7). The mappers do no allocation and
/// read precomputed tables; any thread may call them on a filled table set.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Modulation codes; bits per symbol 1, 2, 4, 6, 8, 10.
enum {
    LTE_MOD_BPSK = 0,
    LTE_MOD_QPSK = 1,
    LTE_MOD_16QAM = 2,
    LTE_MOD_64QAM = 3,
    LTE_MOD_256QAM = 4,
    LTE_MOD_1024QAM = 5,
};

/// Bits per symbol of modulation code @p mod (0..5).
static inline int
lte_mod_bits(int mod)
{
    return mod == 0 ? 1 : 2 * mod;
}

/// Amplitude table offsets (LteModTables::amp) of each order.
enum {
    LTE_MOD_AMP_QPSK = 0,     ///< 2 entries, index = bit
    LTE_MOD_AMP_16QAM = 2,    ///< 4 entries, index 2 b_i + b_(i+2)
    LTE_MOD_AMP_64QAM = 6,    ///< 8 entries, index 4 b_i + 2 b_(i+2) + b_(i+4)
    LTE_MOD_AMP_256QAM = 14,  ///< 16 entries, the axis's 4 bits, first most significant
    LTE_MOD_AMP_1024QAM = 30, ///< 32 entries, the axis's 5 bits, first most significant
    LTE_MOD_AMP_COUNT = 62,
};

/// The constellation tables of one physical-layer object (about 11 KiB).
typedef struct LteModTables {
    float amp[LTE_MOD_AMP_COUNT]; ///< per-axis amplitudes by bit index (see the offsets)
    CFloat qpsk[4];               ///< QPSK point by the 2-bit value b_0 b_1
    CFloat qam16[16];             ///< 16QAM point by symbol index (first bit most significant)
    CFloat qam64[64];             ///< 64QAM point by symbol index
    CFloat qam256[256];           ///< 256QAM point by symbol index
    CFloat qam1024[1024];         ///< 1024QAM point by symbol index
} LteModTables;

/// Fills every table of @p t.
void lte_mod_tables_init(LteModTables *t);

/// Maps n_sym symbols from one bit per byte (0 or 1), bit b_0 first.
/// @param[out] out n_sym complex symbols
/// @param[in] bits n_sym x lte_mod_bits(mod) bytes
/// @param[in] mod modulation code 0..5; any other code aborts the process
void lte_mod_map(const LteModTables *t, CFloat *out, const uint8_t *bits, int n_sym, int mod);
/// lte_mod_map() with LTE_MOD_QPSK.
void lte_mod_map_qpsk(const LteModTables *t, CFloat *out, const uint8_t *bits, int n_sym);
/// lte_mod_map() with LTE_MOD_16QAM.
void lte_mod_map_16qam(const LteModTables *t, CFloat *out, const uint8_t *bits, int n_sym);
/// lte_mod_map() with LTE_MOD_64QAM.
void lte_mod_map_64qam(const LteModTables *t, CFloat *out, const uint8_t *bits, int n_sym);

/// Maps n_sym symbols from packed bits (most significant bit first), starting
/// with symbol @p first_sym of the bit string (its bits start at bit
/// first_sym x lte_mod_bits(mod)).
/// @param[in] mod 1..5 (no BPSK); any other code aborts the process
void lte_mod_map_packed(const LteModTables *t, CFloat *out, const uint8_t *packed, int first_sym,
                        int n_sym, int mod);

/// Maps symbol indexes (first bit most significant) to points.
/// @param[in] idx one byte per symbol for QPSK to 256QAM, one uint16_t per
///            symbol for 1024QAM
/// @param[in] mod 1..5; any other code aborts the process
void lte_mod_map_index(const LteModTables *t, CFloat *out, const void *idx, int count, int mod);

#ifdef __cplusplus
}
#endif
