/// LTE transport-block coding (TS 36.212 5.1.1 to 5.1.4): transport-block CRC,
/// code-block segmentation with code-block CRCs, turbo encoding and rate
/// matching, and the size arithmetic of the segmentation.
///
/// Reentrant; runs on the calling thread. Requires phy_lib_init().
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Parameters of one transport-block encoding, filled by the caller.
typedef struct LteTbEncodeParams {
    int32_t src_bits; ///< transport block size A, bits (a multiple of 8)
    int32_t dst_bits; ///< G, coded bits to produce
    int32_t nl_qm;    ///< bits per resource element over all layers, N_L Q_m
    int32_t rv_idx;   ///< redundancy version, 0..3
    int32_t n_ir;     ///< soft-buffer size N_IR, bits; 0 = unlimited
} LteTbEncodeParams;

/// Running state of the rate matching of one transport block.
typedef struct LteRmState {
    uint8_t *dst;       ///< output, one coded bit (0 or 1) per byte
    int32_t dst_index;  ///< output bits written so far
    int32_t rv_idx;     ///< redundancy version
    int32_t n_ir;       ///< soft-buffer size, bits; 0 = unlimited
    int32_t nl_qm;      ///< N_L Q_m
    int32_t g_prime;    ///< G' = G / (N_L Q_m)
    int32_t last_short; ///< index of the last code block with the short E: C - gamma - 1
    int32_t e_short;    ///< short E = N_L Q_m floor(G' / C), bits
    int32_t c;          ///< number of code blocks C
} LteRmState;

/// Code-block segmentation of TS 36.212 5.1.2 for a turbo-coded block.
typedef struct LteBlockSeg {
    int32_t b;       ///< B = A + 24, bits
    int32_t c;       ///< number of code blocks C
    int32_t b_prime; ///< B' = B + 24 C when C > 1, else B
    int32_t k_plus;  ///< K+, bits
    int32_t k_minus; ///< K-, bits (0 when C = 1)
    int32_t c_minus; ///< C-, blocks of size K-
    int32_t f;       ///< filler bits F
    int32_t k_idx;   ///< K_idx of K+
} LteBlockSeg;

/// Segments a transport block of @p a bits (0 or more, CRC not included).
/// One code block when B <= 6144, else C = ceil(B / 6120) blocks.
void lte_block_segment(LteBlockSeg *seg, int a);

/// @return the total size of all code blocks of a transport block of @p a
/// bits, filler bits included: C- K- + (C - C-) K+
int lte_get_block_data_bits(int a);

/// Encodes one transport block into G coded bits.
/// @param[out] dst p->dst_bits bytes, one coded bit (0 or 1) each, in
///             code-block order
/// @param[in,out] src the A bits packed most significant bit first, followed
///                by three spare bytes into which the transport-block CRC is
///                written
/// @param[in] p parameters. Aborts the process unless A is a multiple of 8,
///            the segmentation has a single block size without filler bits,
///            and G is a multiple of N_L Q_m.
void lte_transport_block_encode(uint8_t *dst, uint8_t *src, const LteTbEncodeParams *p);

/// Encodes and rate-matches @p count code blocks of size K_idx, appending the
/// E bits of each at s->dst_index.
/// @param[in] src block b starts at src + b * stride (packed, K / 8 bytes)
/// @param[in] r index of the first block in the transport block
/// @param[in] count 1..8
void lte_turbo_encode_rm(LteRmState *s, const uint8_t *src, int stride, int k_idx, int r,
                         int count);

#ifdef __cplusplus
}
#endif
