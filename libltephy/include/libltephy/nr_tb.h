/// NR transport-block encoding (TS 38.212 7.2 for the DL-SCH, 6.2 for the
/// UL-SCH): transport-block CRC, segmentation, code-block-group selection,
/// LDPC encoding, rate matching and bit interleaving of one codeword.
#pragma once

#include "libltephy/ldpc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Worker pool of the runtime library.
typedef struct DsuThreadPool DsuThreadPool;

/// Parameters of one codeword.
typedef struct NrTbEncParams {
    uint8_t bg;             ///< base graph index, 0 = BG1, 1 = BG2
    uint8_t n_layers;       ///< transmission layers of the codeword
    uint8_t qm;             ///< modulation order: 1, 2, 4, 6, 8 or 10
    uint8_t rv;             ///< redundancy version 0..3
    uint32_t tbs_lbrm;      ///< TBS_LBRM, bits, for limited-buffer rate matching; 0 = no limit
    uint8_t max_cbg;        ///< code-block groups per transport block; 0 = not used
    uint8_t cbg_bitmap;     ///< groups sent: group g is bit max_cbg - 1 - g
    uint8_t packed_symbols; ///< nonzero: one symbol index per unit; 0: one bit per byte
    DsuThreadPool *pool;    ///< pool for the code-block jobs (8 blocks each); null = calling thread
    int32_t *worker_jobs;   ///< when not null: receives how many jobs ran on pool threads
} NrTbEncParams;

/// What the code-block jobs of one nr_tb_enc() call share (read-only).
typedef struct NrTbEncCtx {
    int32_t C1;             ///< code blocks transmitted
    int32_t e_base;         ///< floor(G' / C1), G' = floor(G / (n_layers Qm))
    int32_t e_max;          ///< largest E of a transmitted block, bits
    int32_t first_long;     ///< C1 - (G' mod C1): blocks from here carry one symbol per layer more
    int32_t e_unit;         ///< n_layers Qm
    int32_t cb_stride;      ///< cb_bytes rounded up to 32, bytes
    int32_t payload;        ///< transport-block bytes per code block (cb_bytes - 3)
    const NrTbEncParams *p; ///< parameters
    const uint8_t *tb;      ///< transport block with its CRC
    void *out;              ///< output
    const NrTbBlockInfo *info; ///< segmentation
    const int32_t *map;        ///< indices of the transmitted code blocks, or null for all
    uint32_t n_ref;            ///< N_ref of limited-buffer rate matching
} NrTbEncCtx;

/// Encodes one transport block into the G coded bits of a codeword.
/// @param[out] out G bytes (one coded bit each) or G / Qm units (one symbol
///             index each, first bit most significant: a byte for Qm <= 8, a
///             16-bit word above); code blocks back to back
/// @param[in] g coded bits of the codeword, a multiple of n_layers Qm
/// @param[in,out] tb the A bytes of the transport block followed by 3
///                writable bytes that receive its CRC
/// @param[in] a transport-block size, bytes
/// Aborts when code-block groups are used and the bitmap selects none.
void nr_tb_enc(void *out, int g, uint8_t *tb, int a, const NrTbEncParams *p);

/// Encodes the transmitted code blocks 8 t .. 8 t + 7 of @p ctx.
void nr_tb_enc_job(int t, const NrTbEncCtx *ctx);

#ifdef __cplusplus
}
#endif
