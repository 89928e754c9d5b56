/// NR LDPC decoding (TS 38.212 5.3.2 codes): layered min-sum decoder on
/// signed 8-bit soft values with a CRC check after every iteration.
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
    LDPC_FILLER_LLR = 15, ///< value written at filler positions (known 0 bits)
};

/// How a code block is decoded: its code (base graph, lifting size) and the
/// decoder's settings.
typedef struct LdpcDecConfig {
    int bg;         ///< 0 = BG1, 1 = BG2
    int ils;        ///< lifting set 0..7
    int j;          ///< lifting exponent: Zc = a(ils) << j
    int check_kind; ///< LDPC_CHECK_*
    int max_its;    ///< iteration limit (at least one iteration runs)
    int n_fast_its; ///< leading iterations with plain min-sum
    int flags;      ///< LDPC_FAST_PATH, LDPC_FAST_INPLACE
} LdpcDecConfig;

/// Decodes one code block.
/// @param[out] out @p n_bytes bytes: hard decisions of positions
///             0 .. 8 n_bytes - 1, most significant bit first, after the last pass
/// @param[out] iters_out iterations of the full decode (1 for a fast-path success)
/// @param[in] n_bytes K' / 8, information bytes with the code block's CRC
/// @param[in,out] soft channel buffer, 16-byte aligned; only the in-place
///                pre-check writes into it (the first 2 Zc values, set back to 0)
/// @param[in] n_rows rows 0 .. n_rows - 1 are processed (4 .. rows of the graph)
/// @param[in] cfg the code and the decoder's settings
/// @return 0 when a check passed, -1 when the limit was reached first
int ldpc_decode(uint8_t *out, int *iters_out, int n_bytes, int8_t *soft, int n_rows,
                const LdpcDecConfig *cfg);

/// Decodes a code block from its circular soft buffer: writes the fillers
/// (+15 at positions 8 n_bytes .. K - 1 of @p soft, kept there), processes
/// the rows whose parity was received (at least 4) and counts the iterations
/// into @p stats.
/// @param[in] lo, hi lowest and one past the highest written buffer position
///            (buffer position p is channel position 2 Zc + p)
/// @return ldpc_decode()'s result, or -1 without touching out or stats when
///         nothing was written or everything written lies beyond the four
///         core parity columns
int ldpc_decode_cb(uint8_t *out, int n_bytes, int8_t *soft, int lo, int hi,
                   const LdpcDecConfig *cfg, LteHarqResult *stats);

#ifdef __cplusplus
}
#endif
