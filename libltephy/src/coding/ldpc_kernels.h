/// The LDPC decoder's per-row kernels and their tables (private to the
/// library, its tests and benchmarks): see libltephy/ldpc_dec.h for the
/// decoder and the soft-value conventions.
#pragma once

#include "libltephy/ldpc_dec.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LDPC_MAG_CLIP = 31,   ///< largest message magnitude
    LDPC_CHAN_CLIP = 15,  ///< channel values enter the decoder clamped to +-15
    LDPC_ROW_DEGREES = 18 ///< kernels per kind and variant: degrees 2..19
};

/// Correction of the corrected min-sum, indexed by min(|a - b|, 15).
extern const uint8_t ldpc_minsum_corr[16];

/// Check-node update of one base-graph row for all Zc lifted copies, from the
/// posterior array: subtracts the row's old messages, stores the new ones in
/// @p msg (d blocks of LDPC_MAX_ZC bytes) and writes the columns back.
/// @param[in] cols the row's d column numbers, ascending
/// @param[in] shifts the row's d cyclic shifts, each below @p z
typedef void LdpcRowUpdateFn(int8_t *post, int8_t *msg, const uint8_t *cols, const uint16_t *shifts,
                             int z);
/// First-iteration update: a column whose bit in @p mask (128 bits) is clear
/// is taken from @p chan clamped to +-15 and its bit set; otherwise from
/// @p post. No old message is subtracted; the new messages are stored.
typedef void LdpcRowUpdateFirstFn(int8_t *post, const int8_t *chan, int8_t *msg,
                                  const uint8_t *cols, const uint16_t *shifts, int z,
                                  uint64_t *mask);
/// Fast-path pass: as the first-iteration update with plain min-sum, the
/// channel values unclamped, no message stored.
typedef void LdpcRowFastPassFn(int8_t *post, const int8_t *chan, const uint8_t *cols,
                               const uint16_t *shifts, int z, uint64_t *mask);
/// Fills the punctured columns 0 and 1 of a row that starts with them, in
/// the channel buffer itself; the other columns are not written.
typedef void LdpcRowFillPuncturedFn(int8_t *chan, const uint8_t *cols, const uint16_t *shifts,
                                    int z);

/// Kernel tables indexed by degree - 2; the update kinds hold plain min-sum
/// at 0..17 and corrected min-sum at 18..35.
extern LdpcRowUpdateFn *const ldpc_row_update[2 * LDPC_ROW_DEGREES];
extern LdpcRowUpdateFirstFn *const ldpc_row_update_first[2 * LDPC_ROW_DEGREES];
extern LdpcRowFastPassFn *const ldpc_row_fast_pass[LDPC_ROW_DEGREES];
extern LdpcRowFillPuncturedFn *const ldpc_row_fill_punctured[LDPC_ROW_DEGREES];

/// Kinds of ldpc_row_ref().
enum {
    LDPC_ROW_UPDATE = 0,
    LDPC_ROW_UPDATE_FIRST = 1,
    LDPC_ROW_FAST_PASS = 2,
    LDPC_ROW_FILL_PUNCTURED = 3,
};

/// @return 0 when rows 0..3 of the base graph hold for the signs of @p values
///         (negative = 1), -1 otherwise
/// @param[in] entries, row_degrees the base graph's entry list and row degrees
/// @param[in] a lifting base of set @p ils; @p shift_mask 2^j - 1
int ldpc_syndrome_check(const uint16_t (*entries)[9], const uint8_t *row_degrees, int ils, int a,
                        int shift_mask, int z, const int8_t *values);

#ifdef __cplusplus
}
#endif
