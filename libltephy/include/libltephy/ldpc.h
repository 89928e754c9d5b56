/// NR LDPC coding (TS 38.212 5.2.2, 5.3.2): transport-block segmentation,
/// the two base graphs, lifting sizes and the encoder.
///
/// Sizes are in bytes where the standard's quantities are multiples of 8.
/// Base graph index 0 is BG1, 1 is BG2. Shift values are stored encoded: a
/// value V of lifting set ils (base a) is the word (V mod a) | (V / a) << 4,
/// and its cyclic shift for Zc = a 2^j is ldpc_shift(h, ils, j) = V mod Zc.
/// Applying a circulant of shift P to a block x of Zc values gives
/// y[i] = x[(i + P) mod Zc]. Everything is constant or built once by
/// ldpc_lifting_table_init() (through phy_lib_init()); any thread afterwards.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Segmentation of one transport block.
typedef struct NrTbBlockInfo {
    int32_t tb_crc16; ///< 1: 16-bit transport-block CRC, 0: CRC-24A
    int32_t B;        ///< transport block plus its CRC, bytes
    int32_t C;        ///< number of code blocks
    int32_t cb_bytes; ///< bytes per code block K' / 8, its CRC-24B included when C > 1
    int32_t ils;      ///< lifting-set index 0..7
    int32_t j;        ///< lifting exponent: Zc = a(ils) << j
    int32_t K;        ///< code-block length with filler bits: 22 Zc (BG1) or 10 Zc (BG2), bits
} NrTbBlockInfo;

/// One base graph.
typedef struct LdpcBaseGraph {
    int32_t n_rows;               ///< 46 (BG1) or 42 (BG2)
    int32_t n_cols;               ///< 68 or 52; information columns 0 .. n_cols - n_rows - 1
    const uint16_t (*entries)[9]; ///< column, then the encoded shift of sets 0..7
    int32_t n_entries;            ///< 316 or 197
    const uint8_t *row_degree;    ///< entries per row
    const uint8_t *info_degree;   ///< entries per row in information columns
    const int16_t *core_inv;      ///< [ils][k][m][2] encoded shifts, -1 absent
} LdpcBaseGraph;

/// Lifting sets of TS 38.212 Table 5.3.2-1: {a, j_max} by set index.
extern const uint8_t ldpc_lifting_sets[8][2];
/// Entry n (1..384): the smallest Zc >= n as (j << 3) | ils.
extern const uint8_t ldpc_lifting_table[385];
/// k0 numerators of TS 38.212 Table 5.4.2.1-2 by base graph and rv.
extern const uint8_t ldpc_k0_num[2][4];

/// Builds the core-inverse tables (ldpc_lifting_table is constant). Main thread, from
/// phy_lib_init().
void ldpc_lifting_table_init(void);

/// @return the descriptor of base graph @p bg (0 or 1; anything else aborts)
const LdpcBaseGraph *ldpc_get_base_graph(int bg);

/// @return a(ils), the base of lifting set @p ils
static inline int
ldpc_lifting_base(int ils)
{
    return ldpc_lifting_sets[ils][0];
}

/// @return the cyclic shift of encoded word @p h for Zc = a(ils) << j
static inline int
ldpc_shift(uint16_t h, int ils, int j)
{
    return (h & 15) + ldpc_lifting_sets[ils][0] * ((h >> 4) & ((1 << j) - 1));
}

/// Segments a transport block of @p a bytes (without CRC) for base graph
/// @p bg. Aborts when a code block would not hold whole bytes (no size of
/// TS 38.214 5.1.3.2 does that).
void nr_tb_get_block_info(NrTbBlockInfo *info, int a, int bg);

/// acc[i] ^= src[(i + p) mod zc] for i < zc; 0 <= p < zc.
void ldpc_xor_rotated(uint8_t *acc, const uint8_t *src, int zc, int p);

/// Row sums lambda_r (r < n_par) of the information columns of the codeword.
/// @param[out] lambda n_par zc bytes
void ldpc_enc_row_sums(const LdpcBaseGraph *g, uint8_t *lambda, const uint8_t *cw, int ils, int j,
                       int n_par);
/// Parity blocks 0..n_par-1 from the row sums.
/// @param[out] par the codeword from byte K on
void ldpc_enc_parity(const LdpcBaseGraph *g, uint8_t *par, const uint8_t *lambda, int ils, int j,
                     int n_par);

/// Systematic encoding of up to eight bit-sliced code blocks (code block k in
/// bit k of every byte).
/// @param[in,out] cw n_cols Zc bytes: bytes 0..K-1 the information and filler
///                (0) bits; parity block r is written at K + r Zc for r < n_par
/// @param[in] n_par parity blocks to compute, 4..n_rows (else the process aborts)
void ldpc_encode(uint8_t *cw, int bg, int ils, int j, int n_par);

/// Soft values of a transport block arrive as segments read in order.
typedef struct LlrSegment {
    const int8_t *data; ///< soft values, positive for bit 1
    int32_t length;     ///< number of values
} LlrSegment;

/// Buffer positions of a code block that hold soft values: [lo, hi).
typedef struct LdpcRange {
    int32_t lo; ///< lowest position; 2^31 - 1 when empty
    int32_t hi; ///< highest position + 1; 0 when empty
} LdpcRange;

/// No limit on the circular buffer (N_ref when TBS_LBRM is 0).
#define LDPC_NREF_UNLIMITED 0x7FFFFFFFu

/// Circular-buffer geometry of TS 38.212 5.4.2.1 for one code block.
typedef struct LdpcRmGeom {
    int32_t zc;  ///< lifting size
    int32_t n;   ///< N = (n_cols - 2) Zc
    int32_t ncb; ///< min(N, N_ref)
    int32_t k0;  ///< start position of the redundancy version
    int32_t f0;  ///< first filler position (K' - 2 Zc, at least 0, at most Ncb)
    int32_t f1;  ///< first position after the fillers (K - 2 Zc, at least 0, at most Ncb)
} LdpcRmGeom;

/// Fills @p g; buffer position p is codeword bit 2 Zc + p.
/// @param[in] n_ref floor(3 TBS_LBRM / (2 C)), or LDPC_NREF_UNLIMITED
void ldpc_rm_geometry(LdpcRmGeom *g, int cb_bytes, int bg, int ils, int j, int rv, uint32_t n_ref);

/// Encodes up to eight code blocks and selects E bits of each.
/// @param[out] out E bit-sliced bytes: bit k of byte t is the t-th selected
///             bit of code block k (0/1 bytes for one block)
/// @param[in] data code block k is cb_bytes bytes (its CRC included) at
///            data + k stride, packed most significant bit first
/// @param[in] n_cb 1..8
void ldpc_encode_rm(uint8_t *out, int e, const uint8_t *data, int stride, int cb_bytes, int bg,
                    int ils, int j, int rv, int n_cb, uint32_t n_ref);

/// Bit interleaving of TS 38.212 5.4.2.2 into symbol indices: for plane p
/// (first_plane .. first_plane + n_planes - 1) and symbol i < n_sym, the sum
/// over r < Qm of (bit p of in[r R + i]) << (Qm - 1 - r), written at output
/// unit (p - first_plane) out_stride + i: a byte for Qm <= 8, a 16-bit word
/// above. Qm = 1 extracts the plane as 0/1 bytes.
void ldpc_bit_interleave(void *out, int out_stride, const uint8_t *in, int r, int n_sym,
                         int first_plane, int n_planes, int qm);

/// De-interleaves E soft values (Qm per symbol) starting at @p offset in the
/// first segment and subtracts them, with saturation, from the code block's
/// circular soft buffer (position p at index 2 Zc + p); widens @p range.
/// Filler positions are never touched.
void ldpc_rate_dematch(int cb_bytes, const LlrSegment *segs, int offset, int e, int8_t *buf,
                       LdpcRange *range, int bg, int ils, int j, int qm, int rv, uint32_t n_ref);

#ifdef __cplusplus
}
#endif
