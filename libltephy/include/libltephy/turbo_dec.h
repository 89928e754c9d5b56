/// LTE turbo decoder (TS 36.212 5.1.3.2 code): iterative max-log-MAP on
/// signed 8-bit soft values with a CRC check after every half-iteration.
///
/// Blocks with K < 1024 are decoded whole; larger ones in 16 windows of
/// K / 16 positions side by side, the window boundaries trained over 100
/// trellis steps. All metrics are 8-bit with saturating arithmetic and are
/// normalised to state 0 at every step. Reentrant: runs on any thread that
/// has a stack allocator (dsu_stack_init()); needs phy_lib_init().
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// CRC checked on the decided bits of every half-iteration.
enum {
    LTE_TURBO_CRC24A = 0,   ///< lte_crc24a() over the K / 8 decided bytes
    LTE_TURBO_CRC24B = 1,   ///< lte_crc24b() over the K / 8 decided bytes
    LTE_TURBO_CRC_NONE = 2, ///< no check (any value other than 0 and 1)
};

enum {
    LTE_TURBO_DEC_LLR_MAX = 28, ///< internal soft-value limit; inputs are clamped to it by callers
    LTE_TURBO_DEC_WINDOW_MIN_K = 1024, ///< smallest K decoded in windows
    LTE_TURBO_DEC_WINDOWS = 16,        ///< windows of the windowed decoder
    LTE_TURBO_DEC_TRAIN_STEPS = 100,   ///< trellis steps of window-boundary training
    LTE_TURBO_DEC_ARENA = 116736,      ///< scratch bytes taken from the stack allocator per call
};

/// Decodes one code block.
/// @param[out] dst K / 8 bytes: the hard decision of the last half-iteration,
///             packed most significant bit first (1 where the a-posteriori
///             value is >= 0); must not overlap the inputs
/// @param[out] nb_half_its half-iterations run, 1 or more
/// @param[in] sys, par1, par2 K + 4 soft values each (positive means 1), laid
///            out as the encoder outputs d(0), d(1), d(2) of
///            lte_turbo_enc_par(), tails included; not modified
/// @param[in] k_idx code-block size index 0..187 (anything else aborts)
/// @param[in] crc_sel LTE_TURBO_CRC24A, LTE_TURBO_CRC24B, or anything else
///            for no check
/// @param[in] max_half_its half-iterations allowed; 1 or less runs one
/// @return 0 when the CRC matched (a block with CRC remainder 0), -1 otherwise
int lte_turbo_dec_par(uint8_t *dst, int *nb_half_its, const int8_t *sys, const int8_t *par1,
                      const int8_t *par2, int k_idx, int crc_sel, int max_half_its);

/// One constituent max-log-MAP pass on its own, for tests: the K
/// a-posteriori values from the systematic-plus-a-priori input @p la, the
/// parity @p lp (K values each, natural order) and the 8 backward metrics
/// @p beta_end at position K (state 0 first), with the schedule that
/// lte_turbo_dec_par() uses for K_idx (whole block, or 16 trained windows).
void lte_turbo_constituent(int8_t *app, const int8_t *la, const int8_t *lp, const int8_t *beta_end,
                           int k_idx);

#ifdef __cplusplus
}
#endif
