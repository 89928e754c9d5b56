/// LTE downlink precoding and control-channel tables (TS 36.211 6.2 to 6.11,
/// TS 36.213 7.1.6 and 7.2): complex matrix kernels, the 2- and 4-port
/// codebooks and large-delay CDD products, PHICH group counts, control-region
/// ranges, CRS/PSS/SSS sequences, EPDCCH resource-element maps and the
/// downlink bandwidth parameters.
///
/// Matrices are row-major with their own row stride in complex entries; for
/// precoding, rows are antenna ports and columns layers. A set of streams is
/// addressed by its first row and a row stride in complex samples.
///
/// Every codebook matrix produced here is sqrt(P) times the matrix of the
/// standard, P being the number of ports.
///
/// All operations touch only caller memory (lte_crs_pn_init() excepted, which
/// allocates what it returns) and are re-entrant.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Matrix kernels and small helpers
// ---------------------------------------------------------------------------

/// dst[r][k] = sum over c < cols of m[r][c] x src[c][k], for r < rows, k < n.
/// @param[out] dst rows streams, dst_stride complex samples apart
/// @param[in] src cols streams, src_stride complex samples apart
/// @param[in] m rows x cols matrix, m_stride entries per row
/// dst must not overlap src.
void cmat_apply(CFloat *dst, int dst_stride, const CFloat *src, int src_stride, int n, int rows,
                int cols, const CFloat *m, int m_stride);
/// As cmat_apply(), adding into dst.
void cmat_apply_acc(CFloat *dst, int dst_stride, const CFloat *src, int src_stride, int n, int rows,
                    int cols, const CFloat *m, int m_stride);

/// out = a x b (rows x inner times inner x cols); out must not overlap a or b.
void cmat_mul(CFloat *out, int out_stride, const CFloat *a, int a_stride, const CFloat *b,
              int b_stride, int rows, int inner, int cols);

/// Multiplies every entry by the real @p factor in place.
/// @return factor
float cmat_scale(CFloat *m, int stride, int rows, int cols, float factor);

/// out[k] = a[k] + (b[k] - a[k]) x x for k < n (out may be a or b).
void cvec_lerp(CFloat *out, const CFloat *a, const CFloat *b, int n, float x);

/// Layer mapping of TS 36.211 6.3.3.2: layer l (row l of dst) receives
/// src[v i + l] for i < n.
/// @param[in] v layers 1..4; any other value aborts the process
void lte_layer_map(CFloat *dst, int dst_stride, const CFloat *src, int n, int v);

/// Bit j of out[rb] is set when byte j of that RB's 12 bytes of @p map is 0
/// (subcarrier free); bits 12..15 are 0.
void re_map_free_masks(uint16_t *out, const uint8_t *map, int n_rb);

// ---------------------------------------------------------------------------
// Codebooks
// ---------------------------------------------------------------------------

/// 2-port matrix (TS 36.211 Table 6.3.4.2.3-1) times sqrt(2): 1 layer, index
/// 0..3: [1, w], w = 1, -1, j, -j; 2 layers, index 0..1:
/// (1/sqrt(2)) [[1, 1], [1, -1]] and (1/sqrt(2)) [[1, 1], [j, -j]].
/// An index out of range aborts the process.
/// @param[out] out 2 x layers entries, row stride @p stride
void lte_dl_gen_precode_2(CFloat *out, int stride, int layers, int idx);

/// 4-port matrix (2/sqrt(v)) W_n^{s} (TS 36.211 Table 6.3.4.2.3-2), W_n = I -
/// 2 u_n u_n^H / (u_n^H u_n).
/// @param[out] out 4 x v entries, row stride @p stride
/// @param[in] v layers 1..4
/// @param[in] idx codebook index 0..15; anything else aborts the process
void lte_dl_gen_precode_4(CFloat *out, int stride, int v, int idx);

/// Precomputed codebooks of a downlink modulator. Each block is row-major
/// matrices in codebook-index order, row stride = layers.
typedef struct LteDlPrecodeTables {
    CFloat p2_l1[4][2 * 1];  ///< 2 ports, 1 layer
    CFloat p2_l2[2][2 * 2];  ///< 2 ports, 2 layers
    CFloat p4_l1[16][4 * 1]; ///< 4 ports, 1 layer
    CFloat p4_l2[16][4 * 2]; ///< 4 ports, 2 layers
    CFloat p4_l3[16][4 * 3]; ///< 4 ports, 3 layers
    CFloat p4_l4[16][4 * 4]; ///< 4 ports, 4 layers
    /// Large-delay CDD, 4 ports, 3 layers: W(k) D(l) U / sqrt(3), entry
    /// e = 3k + l (k = 0..3 for codebook entries 12..15, l = 0..2); entry 12
    /// repeats entry 0.
    CFloat cdd_l3[13][4 * 3];
    /// The same for 4 layers: entry e = 4k + l, entry 16 repeats entry 0.
    CFloat cdd_l4[17][4 * 4];
} LteDlPrecodeTables;

/// Fills every block of @p t.
void lte_dl_precode_tables_init(LteDlPrecodeTables *t);

/// Start of the block of v-layer, P-port matrices: P = 2 with v = 1, 2, or
/// P = 4 with v = 1..4. Any other pair aborts the process.
const CFloat *lte_dl_precode_table(const LteDlPrecodeTables *t, int v, int p);

// ---------------------------------------------------------------------------
// Control region and sequences
// ---------------------------------------------------------------------------

/// PHICH resources (TS 36.211 6.9): groups = ceil(Ng N_RB_DL / 8), Ng = 1/6,
/// 1/2, 1, 2 by @p ng, doubled with the extended cyclic prefix.
/// @param[out] n_groups the group count
/// @param[out] n_seq sequences per group (8 normal CP, 4 extended); may be NULL
/// @param[in] cp_ext 1 = extended cyclic prefix
/// @param[in] ng 0..3; anything else aborts the process
/// @return the sequences per group
int lte_get_phich_params(int *n_groups, int *n_seq, int n_rb_dl, int cp_ext, int ng);

/// Smallest and largest number of control symbols (TS 36.211 Table 6.7-1 with
/// the PHICH duration of 6.9.3).
/// @param[in] fs_tdd frame structure, 1 = TDD
/// @param[in] n_crs_ports 1, 2 or 4
/// @param[in] phich_ext 1 = extended PHICH duration
/// @param[in] sf subframe number 0..9
/// @param[in] is_mbsfn, is_prs the subframe is MBSFN / carries PRS
void lte_get_cfi_range(int *cfi_min, int *cfi_max, int n_rb_dl, int fs_tdd, int n_crs_ports,
                       int phich_ext, int sf, int is_mbsfn, int is_prs);

/// Subframe number used in sequence initialisation: @p sf itself, or with
/// @p accum (repetition with accumulation) 0 in TDD and (floor(x/4) 4) mod 10
/// with x = 10 (frame mod 2) + sf in FDD.
int lte_seq_subframe_index(int frame, int sf, int tdd, int accum);

/// Length of each CRS pseudo-random sequence of lte_crs_pn_init(), in bits.
#define LTE_CRS_PN_LEN 440

/// Allocates the 20 x @p symb_per_slot CRS sequences of the cell: entry
/// n_s symb_per_slot + l holds the 440 first bits (one per byte) of the Gold
/// sequence of c_init = 2^10 (7 (n_s + 1) + l + 1)(2 N_ID + 1) + 2 N_ID + N_CP.
/// @param[out] out 20 x symb_per_slot pointers (140 for 7 symbols per slot)
/// @param[in] symb_per_slot 7 (normal CP) or 6 (extended CP)
/// @return 0; or -1 when memory is exhausted, with nothing left allocated and
///         every pointer NULL. Free with lte_crs_pn_free().
int lte_crs_pn_init(uint8_t **out, int symb_per_slot, int n_id_cell);
/// Frees what lte_crs_pn_init() allocated and sets the pointers to NULL.
void lte_crs_pn_free(uint8_t **seq, int symb_per_slot);

/// The 62 PSS values (TS 36.211 6.11.1.1): Zadoff-Chu of length 63 with root
/// 25, 29, 34 for N_ID^(2) = 0, 1, 2, element 31 removed.
/// @param[in] n_id_2 0..2 (asserted)
void lte_pss_gen(CFloat *out, int n_id_2);

/// The m-sequences s~, c~ and z~ of TS 36.211 6.11.2.1 as +1/-1 values (31 each).
void lte_sss_gen_s(int8_t *out);
void lte_sss_gen_c(int8_t *out);
void lte_sss_gen_z(int8_t *out);

/// SSS indices m0 and m1 of N_ID^(1) (TS 36.211 Table 6.11.2.1-1).
/// @param[in] n_id_1 0..167 (asserted)
void lte_sss_get_m0_m1(int *m0, int *m1, int n_id_1);

/// Bytes of one EPDCCH map: 14 symbols (rows) x 12 subcarriers.
#define LTE_EPDCCH_MAP_SIZE (14 * 12)

/// Builds the EPDCCH EREG and port maps of a PRB pair (TS 36.211 6.8A.1,
/// 6.10.3A). Set 0 is the normal subframe; set 1, the special subframe, is
/// built in TDD when DwPTS lasts more than 3 symbols.
/// EREG map byte: 0 outside the subframe, 1 reserved (DMRS or CRS), n >= 2 EREG n - 2.
/// Port map byte: 0 or 1, the distributed-transmission port of the RE.
/// @param[out] ereg, port two maps of LTE_EPDCCH_MAP_SIZE bytes each
/// @param[in] fs_tdd 1 = TDD
/// @param[in] ssf_cfg special subframe configuration (TDD); 0 and 5 abort
///            the process when the special set is built with normal CP
/// @param[in] cp_ext 1 = extended cyclic prefix
/// @param[in] n_crs_ports 1, 2 or 4
/// @param[in] v_shift N_ID^cell mod 6
/// @return the number of sets built (1 or 2)
int init_epdcch_tables(uint8_t ereg[2][LTE_EPDCCH_MAP_SIZE], uint8_t port[2][LTE_EPDCCH_MAP_SIZE],
                       int fs_tdd, int ssf_cfg, int cp_ext, int n_crs_ports, int v_shift);

/// Sets to 1 the CRS REs of ports 0 .. @p ports - 1 in a map of rows of
/// @p row_width bytes, on the symbols below @p n_symb.
void epdcch_mark_crs(uint8_t *map, int row_width, int ports, int v_shift, int n_symb, int cp_ext);

// ---------------------------------------------------------------------------
// Downlink bandwidth parameters
// ---------------------------------------------------------------------------

/// RBG size P of TS 36.213 Table 7.1.6.1-1.
int lte_rbg_size(int n_rb_dl);

/// Maximum entries of LteDlBwParams::type1_pos.
#define LTE_TYPE1_POS_MAX 32

/// Parameters of one downlink bandwidth; fields a bandwidth does not define
/// stay 0.
typedef struct LteDlBwParams {
    int32_t n_rb_dl;             ///< N_RB_DL, 6..110
    int32_t rbg_size;            ///< RBG size P
    int32_t n_gap1;              ///< N_gap,1 (TS 36.211 Table 6.2.3.2-1)
    int32_t n_gap2;              ///< N_gap,2: 9 (50..63), 16 (64..110), else 0
    int32_t n_vrb_gap1;          ///< N~_VRB for gap 1: 2 min(N_gap,1, N_RB_DL - N_gap,1)
    int32_t n_vrb_gap2;          ///< N~_VRB for gap 2: floor(N_RB_DL / 2N_gap,2) 2N_gap,2, else 0
    uint8_t vrb_to_prb[4][96];   ///< PRB of each distributed VRB: [gap 1 even slot],
                                 ///< [gap 1 odd slot], [gap 2 even slot], [gap 2 odd slot]
    int32_t n_step_rb;           ///< N_step_RB of DCI format 1C: 2 below 50 RBs, else 4
    uint8_t sb_k;                ///< UE-selected subband size k
    uint8_t sb_n;                ///< number of UE-selected subbands N
    uint8_t sb_m;                ///< UE-selected subbands reported M
    uint8_t sb_l;                ///< combinatorial label bits ceil(log2 C(N, M))
    uint8_t hl_subbands;         ///< higher-layer configured subbands ceil(N_RB_DL / k')
    uint8_t periodic_label_bits; ///< ceil(log2 ceil(N_RB_DL / (k' J))), 0 below 2
    uint8_t bw_parts;            ///< bandwidth parts J
    int32_t n_rbg;               ///< RBG count ceil(N_RB_DL / P)
    int32_t riv_bits;            ///< RIV width ceil(log2(N_RB_DL (N_RB_DL + 1) / 2))
    int32_t riv_bits_1c;         ///< DCI format 1C RIV width
    int32_t n_rb_type1;          ///< N_RB^TYPE1 (P > 1)
    uint8_t type1_shift[4];      ///< N_RB^RBGsubset(p) - N_RB^TYPE1 per subset p < P
    uint8_t type1_pos[LTE_TYPE1_POS_MAX]; ///< (k mod P) + P^2 floor(k / P)
    uint8_t n_type1_pos;                  ///< entries of type1_pos
    uint8_t n_nb;                         ///< narrowbands N_NB = floor(N_RB_DL / 6)
    uint8_t nb_first_prb[18];             ///< first PRB of each narrowband (TS 36.211 6.2.7)
    uint8_t nb_index_bits;                ///< ceil(log2 N_NB), 0 below 2 narrowbands
    uint8_t n_nb_usable;                  ///< usable narrowband count
    uint8_t nb_usable[18];                ///< usable narrowbands in increasing order
} LteDlBwParams;

/// Fills @p p (which the caller has zeroed) for @p n_rb_dl; a value outside
/// 6..110 aborts the process.
void lte_dl_bw_params_init(LteDlBwParams *p, int n_rb_dl);

#ifdef __cplusplus
}
#endif
