/// NR LDPC decoding (TS 38.212 5.3.2 codes): layered min-sum decoder on
/// signed 8-bit soft values with a CRC check after every iteration, and the
/// per-row kernels it runs.
///
/// Soft values here are negated with respect to the demappers: positive means
/// bit 0, negative bit 1, 0 no information. All arithmetic saturates to the
/// 8-bit range. A channel buffer holds one value per position of the lifted
/// codeword (n_cols Zc values, column c at c Zc), padded to a multiple of 16.
/// Everything is reentrant; decoding needs phy_lib_init() and a thread with a
/// stack allocator (working memory comes from dsu_stack_malloc()).
#pragma once

#include "libltephy/harq_result.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LDPC_FAST_PATH = 1,    ///< try one cheap pass before the full decode
    LDPC_FAST_INPLACE = 2, ///< with LDPC_FAST_PATH: pre-check on the channel buffer first
};

/// Codeword checks after every iteration.
enum {
    LDPC_CHECK_CRC24A = 0,     ///< CRC-24A over the decided bytes
    LDPC_CHECK_CRC24B = 1,     ///< CRC-24B over the decided bytes
    LDPC_CHECK_CRC16_CORE = 2, ///< CRC-16, then the parity of base-graph rows 0..3
    LDPC_CHECK_CRC16 = 3,      ///< CRC-16 alone (any other value too)
};

enum {
    LDPC_MAX_ZC = 384,    ///< largest lifting size; bytes per edge of message memory
    LDPC_MAG_CLIP = 31,   ///< largest message magnitude
    LDPC_CHAN_CLIP = 15,  ///< channel values enter the decoder clamped to +-15
    LDPC_FILLER_LLR = 15, ///< value written at filler positions (known 0 bits)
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

/// Scalar reference of every kernel, one lane at a time (tests). Arguments
/// that a kind does not use may be null.
void ldpc_row_ref(int kind, int variant, int d, int8_t *post, const int8_t *chan, int8_t *msg,
                  const uint8_t *cols, const uint16_t *shifts, int z, uint64_t *mask);

/// Decodes one code block.
/// @param[out] out @p n_bytes bytes: hard decisions of positions
///             0 .. 8 n_bytes - 1, most significant bit first, after the last pass
/// @param[out] iters_out iterations of the full decode (1 for a fast-path success)
/// @param[in] n_bytes K' / 8, information bytes with the code block's CRC
/// @param[in,out] soft channel buffer, 16-byte aligned; only the in-place
///                pre-check writes into it (the first 2 Zc values, set back to 0)
/// @param[in] bg 0 = BG1, 1 = BG2; @p ils lifting set 0..7; @p j exponent
/// @param[in] n_rows rows 0 .. n_rows - 1 are processed (4 .. rows of the graph)
/// @param[in] check_kind LDPC_CHECK_*
/// @param[in] max_its iteration limit (at least one iteration runs)
/// @param[in] flags LDPC_FAST_PATH, LDPC_FAST_INPLACE
/// @param[in] n_fast_its leading iterations with plain min-sum
/// @return 0 when a check passed, -1 when the limit was reached first
int ldpc_decode(uint8_t *out, int *iters_out, int n_bytes, int8_t *soft, int bg, int ils, int j,
                int n_rows, int check_kind, int max_its, int flags, int n_fast_its);

/// Decodes a code block from its circular soft buffer: writes the fillers
/// (+15 at positions 8 n_bytes .. K - 1 of @p soft, kept there), processes
/// the rows whose parity was received (at least 4) and counts the iterations
/// into @p stats.
/// @param[in] lo, hi lowest and one past the highest written buffer position
///            (buffer position p is channel position 2 Zc + p)
/// @return ldpc_decode()'s result, or -1 without touching out or stats when
///         nothing was written or everything written lies beyond the four
///         core parity columns
int ldpc_decode_cb(uint8_t *out, int n_bytes, int8_t *soft, int lo, int hi, int bg, int ils, int j,
                   int max_its, int n_fast_its, int check_kind, LteHarqResult *stats, int flags);

/// @return 0 when rows 0..3 of the base graph hold for the signs of @p values
///         (negative = 1), -1 otherwise
/// @param[in] entries, row_degrees the base graph's entry list and row degrees
/// @param[in] a lifting base of set @p ils; @p shift_mask 2^j - 1
int ldpc_syndrome_check(const uint16_t (*entries)[9], const uint8_t *row_degrees, int ils, int a,
                        int shift_mask, int z, const int8_t *values);

#ifdef __cplusplus
}
#endif
