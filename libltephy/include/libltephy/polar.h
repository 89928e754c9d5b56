/// NR polar code (TS 38.212 5.3.1) with its rate matching (TS 38.212 5.4.1):
/// code construction, encoder, successive-cancellation (SC) and CRC-aided list
/// decoders, and the batched SC decoder of PDCCH candidates.
///
/// Bit formats: packed bits hold the first bit in the most significant bit of
/// the first byte; coded bits leave the encoder one per byte (0 or 1). Soft
/// bits into the decoders are signed 8-bit values, positive for 1, negative
/// for 0, 0 for no information (punctured).
///
/// Selection table (N bytes, one per position of the polar input vector u):
/// 0 frozen, 0xff information or parity-check position (the list decoder marks
/// its parity-check positions 1 while it runs). Parity-check position lists
/// hold at most POLAR_N_PC_MAX ascending positions.
///
/// The tables are built by polar_init() (through phy_lib_init()) and read-only
/// afterwards. Every other routine is reentrant, may run on any registered
/// thread and takes its scratch from the calling thread's stack allocator.
/// Preconditions on sizes (see each routine) are assertions that stop the
/// process; a failed CRC is a result of -1, never an error.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    POLAR_N_LOG_MIN = 5,    ///< smallest mother code, N = 32
    POLAR_N_LOG_MAX = 10,   ///< largest mother code, N = 1024
    POLAR_K_IL_MAX = 164,   ///< largest K with input-bit interleaving
    POLAR_N_PC_MAX = 3,     ///< parity-check bits at most
    POLAR_E_TRI_MAX = 8256, ///< largest E of the triangular-size table
    POLAR_L_MAX = 8,        ///< list size of the list decoder
    POLAR_MULTI_LANES = 16, ///< candidates per pass of the batched decoder
    POLAR_RM_CLAMP = 31,    ///< magnitude bound of combined repetitions
};

/// What polar_check_crc() verifies (any other value behaves as PBCH).
enum {
    POLAR_CRC_PBCH = 0,  ///< CRC-24C over all K bits
    POLAR_CRC_DCI = 1,   ///< CRC-24C with 24 leading ones, RNTI-masked
    POLAR_CRC_UCI6 = 2,  ///< CRC-6 over all K bits
    POLAR_CRC_UCI11 = 3, ///< CRC-11 over all K bits
};

/// Decoding method, the cell key "polar_decoder" (any other value is SC).
enum {
    POLAR_DECODE_SC = 0,       ///< "sc": successive cancellation
    POLAR_DECODE_CA_SCL = 1,   ///< "ca_scl": CRC-aided list decoding, list of 8
    POLAR_DECODE_ADAPTIVE = 2, ///< "adaptive": SC, then the list when SC fails
};

/// Builds the start-up tables. Called once by phy_lib_init() on the main
/// thread before any encoder or decoder runs; a second call rebuilds them.
void polar_init(void);
/// Frees the tables of polar_init(). Called by phy_lib_end().
void polar_end(void);

/// Reliability sequence Q for N = 2^n (TS 38.212 Table 5.3.1.2-1 restricted
/// to the indices below N), ascending reliability.
/// @return 2^n entries, or null for n outside 5..10 or before polar_init()
const uint16_t *polar_reliability_seq(int n);
/// Input-bit interleaver pattern of TS 38.212 Table 5.3.1.1-1 (164 entries).
const uint8_t *polar_il_pattern_max(void);
/// Reduced input-interleaver pattern of bucket size @p b (32, 48, 64, 96 or
/// 128): the entries of the 164-entry pattern that are at least 164 - b, each
/// minus 164 - b, in order. @return b entries, or null for another size or
/// before polar_init()
const uint8_t *polar_il_pattern_reduced(int b);
/// Sub-block interleaver pattern P of TS 38.212 Table 5.4.1.1-1 (32 entries).
const uint8_t *polar_subblock_pattern(void);
/// Number of one bits of @p i (0..1023): row i of G_N has weight 2^result.
int polar_row_weight(int i);
/// Size of the triangular coded-bit interleaver for @p e bits: the smallest
/// T >= 1 with T (T + 1) / 2 >= e (e >= 0; any e is accepted).
int polar_tri_size(int e);

/// Mother-code exponent n of TS 38.212 5.3.1 for K bits rate-matched to E.
/// @param[in] n_max 9 (downlink) or 10 (uplink)
/// @return n in 5..max(5, n_max)
int32_t polar_get_n(int k, int e, int n_max);

/// Frozen set and parity-check positions (TS 38.212 5.3.1.2 and the
/// rate-matching pre-freezing of 5.4.1.1).
/// @param[out] sel selection table, N = 2^n bytes
/// @param[out] pc_pos the n_pc parity-check positions, ascending
/// @param[out] mark N bytes of scratch (receives the pre-frozen marks)
/// @param[in] n log2 N, 5..10
/// @param[in] k information bits, CRC included (>= 1)
/// @param[in] n_pc parity-check bits, 0..3
/// @param[in] n_pc_wm how many of them sit at a minimum-weight row, 0 or 1
/// @param[in] e rate-matched length (>= 1)
/// k + n_pc above the positions left unfrozen by rate matching stops the
/// process.
void build_select_table(uint8_t *sel, int32_t *pc_pos, uint8_t *mark, int n, int k, int n_pc,
                        int n_pc_wm, int e);

/// Encodes K CRC-protected bits into E rate-matched coded bits.
/// @param[out] out E bytes, 0 or 1
/// @param[in] e rate-matched length (>= 1)
/// @param[in] in K packed bits
/// @param[in] k 1..1024 (at most 164 with input-bit interleaving)
/// @param[in] n_max 9 or 10
/// @param[in] i_il 1 to interleave the input bits
/// @param[in] n_pc 0 or 3 parity-check bits
/// @param[in] n_pc_wm 0 or 1
/// @param[in] i_bil 1 to interleave the coded bits (triangular interleaver)
void polar_rate_matching_enc(uint8_t *out, int e, const uint8_t *in, int k, int n_max, int i_il,
                             int n_pc, int n_pc_wm, int i_bil);

/// Input-bit interleaver (TS 38.212 5.3.1.1) on K values of one byte:
/// dst[k] = src[Pi(k)]. k is 1..164; dst and src must not overlap.
void polar_interleave_bits(uint8_t *dst, const uint8_t *src, int k);
/// Inverse of polar_interleave_bits(): dst[Pi(k)] = src[k].
void polar_deinterleave_bits(uint8_t *dst, const uint8_t *src, int k);
/// Polar transform x = u G_N in place over N = 2^n bytes of 0 or 1 (n 0..10).
void polar_transform(uint8_t *u, int n);
/// Sub-block interleaver (TS 38.212 5.4.1.1) of N = 2^n bytes, n 5..10
/// (another n stops the process): output sub-block i is input sub-block P(i).
void polar_subblock_interleave(uint8_t *dst, const uint8_t *src, int n);
/// Inverse of polar_subblock_interleave().
void polar_subblock_deinterleave(uint8_t *dst, const uint8_t *src, int n);
/// Triangular coded-bit interleaver (TS 38.212 5.4.1.3) of E bytes.
void polar_tri_interleave(uint8_t *dst, const uint8_t *src, int e);
/// Inverse of polar_tri_interleave().
void polar_tri_deinterleave(uint8_t *dst, const uint8_t *src, int e);

/// CRC verdict on K decoded bits (packed).
/// @param[in] crc_type POLAR_CRC_*
/// @return POLAR_CRC_DCI: the RNTI (0..65535) that masks the CRC when its top
///         8 bits match, else -1 (also for k < 24); other types: 0 when the
///         remainder is 0, else -1
int32_t polar_check_crc(const uint8_t *bits, int k, int crc_type);

/// SC decoder of one code word.
/// @param[out] out ceil(K/8) packed bytes (trailing bits 0), also on failure
/// @param[in] k information bits, CRC included
/// @param[in] values N = 2^n sub-block de-interleaved soft bits
/// @param[in] n log2 N, 5..10
/// @param[in,out] sel selection table of build_select_table(); on return
///                its parity-check positions are 0
/// @param[in] pc_pos, n_pc the parity-check positions
/// @param[in] i_il 1 when the bits were input-interleaved
/// @param[in] crc_type POLAR_CRC_*
/// @return polar_check_crc() of the decoded bits
int32_t polar_sc_decode(uint8_t *out, int k, const int8_t *values, int n, uint8_t *sel,
                        const int32_t *pc_pos, int n_pc, int i_il, int crc_type);

/// One path of the list decoder's list.
typedef struct PolarListEntry {
    int16_t slot;    ///< path slot, 0..7
    int16_t bit;     ///< decided bit, 0 or 1
    uint32_t metric; ///< path metric, lower is better
} PolarListEntry;

/// Working record of the list decoder, for one call (stack-allocator memory).
typedef struct PolarSclDecoder {
    int32_t n;                           ///< log2 N
    int32_t n_len;                       ///< N
    uint8_t *sel;                        ///< selection table (N bytes), parity checks marked 1
    int16_t *chan;                       ///< N channel values, positive for 0
    int16_t *vals;                       ///< POLAR_L_MAX x N node values (level i at N - 2^(i+1))
    int16_t *psum;                       ///< POLAR_L_MAX x N partial sums, 0 or -1, by position
    uint8_t *bits;                       ///< POLAR_L_MAX x N decided u bits, by position
    int32_t bank;                        ///< current bank, 0 or 1
    int32_t n_paths;                     ///< active paths, 1..8
    PolarListEntry list[2][POLAR_L_MAX]; ///< two banks, ascending metric
} PolarSclDecoder;

/// CRC-aided SC list decoder (list of 8): same arguments, output and result
/// as polar_sc_decode(). The result is that of the smallest-metric path whose
/// CRC passes, else -1 with the bits of the smallest-metric path.
int32_t polar_scl_decode(uint8_t *out, int k, const int8_t *values, int n, uint8_t *sel,
                         const int32_t *pc_pos, int n_pc, int i_il, int crc_type);

/// Copies path slot @p src into the lowest slot whose state is 0 (marking it
/// 1) at the node that starts at position @p e: the node values of every
/// level a later node still reads (level 0 and each level lv whose node holds
/// e in its left half), the first e partial sums and decided bits.
/// @param[in,out] slot_state POLAR_L_MAX bytes: 0 free, 1 referenced, 2 taken
/// @return the new slot; stops the process when no slot is free
int clone_buf(PolarSclDecoder *dec, uint8_t *slot_state, int src, int e);

/// Decodes one polar-coded block: undoes the rate matching, rebuilds the
/// frozen set and decodes with @p mode (POLAR_DECODE_*).
/// @param[out] out ceil(K/8) packed bytes, CRC included, also on failure
/// @param[in] soft E soft bits
/// The other arguments must match those of polar_rate_matching_enc().
/// @return as polar_check_crc(): 0 or the RNTI on success, -1 on failure
int32_t polar_decode(uint8_t *out, int k, const int8_t *soft, int e, int n_max, int i_il, int n_pc,
                     int n_pc_wm, int i_bil, int crc_type, int mode);

/// Decodes @p count candidates of the same K and E (PDCCH blind decoding).
/// With mode POLAR_DECODE_SC and at least 3 candidates they are decoded 16 at
/// a time by an 8-bit saturating SC decoder; otherwise one by one with
/// polar_decode().
/// @param[out] results count results, as polar_decode()
/// @param[out] out candidate i writes ceil(K/8) bytes at out + i out_stride
/// @param[in] soft candidate i reads E soft bits at soft + i soft_stride
/// count <= 0 does nothing.
void polar_decode_multi(int32_t *results, uint8_t *out, int out_stride, int k, const int8_t *soft,
                        int soft_stride, int e, int n_max, int i_il, int n_pc, int n_pc_wm,
                        int i_bil, int crc_type, int mode, int count);

/// Lane vectors of the batched decoder: 16 bytes each, lane c belonging to
/// candidate c; arrays of them are 16-byte aligned. Lane counts above 16 stop
/// the process; 0 does nothing.

/// dst[k] lane c = -soft[c soft_stride + k] (-128 gives 127) for k < e and
/// c < lanes; other lanes 0.
void polar_load_llr_x16(int8_t *dst, const int8_t *soft, int soft_stride, int e, int lanes);
/// out[c out_stride + j] = lane c of bits[8j..8j+7] packed first bit most
/// significant, for j < nbytes and c < lanes.
void polar_pack_bits_x16(uint8_t *out, int out_stride, const uint8_t *bits, int nbytes, int lanes);
/// polar_deinterleave_bits() on lane vectors.
void polar_deinterleave_x16(int8_t *dst, const int8_t *src, int k);
/// polar_subblock_deinterleave() on lane vectors.
void polar_subblock_deinterleave_x16(int8_t *dst, const int8_t *src, int n);
/// polar_tri_deinterleave() on lane vectors.
void polar_tri_deinterleave_x16(int8_t *dst, const int8_t *src, int e);
/// 16-lane SC decoder with 8-bit saturating arithmetic.
/// @param[out] partial_sums N lane masks (0 or all ones): the encoded bits
/// @param[out] bits N lane vectors of decided u bits (0 or 1)
/// @param[in] values N lane vectors, negated soft bits (positive for 0)
/// @param[in] sel selection table (frozen positions decide 0)
/// @param[out] scratch N lane vectors for the node values
void polar_sc_decode_x16(int8_t *partial_sums, uint8_t *bits, const int8_t *values, int n,
                         const uint8_t *sel, int8_t *scratch);

#ifdef __cplusplus
}
#endif
