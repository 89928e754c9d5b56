/// NR layer-1 building blocks shared by the NR modulator and demodulator:
/// positions in the resource grid (SS/PBCH candidates, DMRS and PT-RS
/// symbols, CSI-RS locations, CORESET REG bundles, the UCI share of a PUSCH)
/// and the sequences that fill them (PSS/SSS m-sequences, low-PAPR base
/// sequences of type 1 and 2, group and sequence hopping, PUCCH orthogonal
/// covers, pi/2-BPSK), TS 38.211 and TS 38.212 6.3.2.4.
///
/// Everything is a pure function of its arguments except the sequence tables
/// (NrSeqTables) and the cover matrices, which are built once, before any
/// worker reads them, and are read-only afterwards. Every function may be
/// called from any thread.
#pragma once

#include "libltephy/lte_seq.h"
#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Fft2Plan Fft2Plan;
typedef struct PrachFormatConfig PrachFormatConfig;

/// Largest NR carrier or allocation, PRBs.
#define NR_N_PRB_MAX 275
/// PRB counts 2^a 3^b 5^c from 1 to 270 (the DFT sizes 6 n of transform precoding).
#define NR_DFT_SIZE_COUNT 53
/// Supported long low-PAPR sequence sizes M_ZC = 6 c.
#define NR_LONG_SEQ_COUNT 77

/// DFT-size index: for n = 0..NR_N_PRB_MAX the rank of n among the PRB counts
/// of the form 2^a 3^b 5^c (1 -> 0, 2 -> 1, 3 -> 2, ... 270 -> 52), -1 for the
/// other counts (0, 7, 11, 13, 14 ...).
extern const int8_t nr_dft_size_idx[NR_N_PRB_MAX + 1];

/// nr_dft_size_idx[n], or -1 when n is outside 0..NR_N_PRB_MAX.
int nr_get_dft_size_idx(int n_prb);

/// The PRB count of DFT-size index @p idx (0..NR_DFT_SIZE_COUNT - 1).
int nr_dft_size_from_idx(int idx);

/// Sequence tables of one modulator or demodulator.
typedef struct NrSeqTables {
    int32_t mu;                      ///< numerology the PN cache is sized for
    CFloat qpsk[4];                  ///< e^(j phi pi / 4), phi = -3, -1, 1, 3, by (phi + 3) / 2
    CFloat psk8[8];                  ///< e^(j phi pi / 8), phi = -7, -5 .. 7, by (phi + 7) / 2
    LtePnCache pn_cache;             ///< Gold bytes by c_init, 140 2^mu bytes each
    int32_t n_zc[NR_LONG_SEQ_COUNT]; ///< N_ZC: the largest prime below M_ZC
    CFloat *zc_twiddle[NR_LONG_SEQ_COUNT]; ///< e^(-j 2 pi k / N_ZC), k < N_ZC (owned)
    CFloat phase31[31];                    ///< e^(-j 2 pi k / 31)
    Fft2Plan *dft[NR_DFT_SIZE_COUNT];      ///< forward DFT of 6 n points per DFT-size index (owned)
} NrSeqTables;

/// Builds @p t for numerology @p mu (0..4). Called once, before the tables
/// are shared. @return 0, or -1 when an allocation fails (nothing is left
/// allocated).
int nr_seq_tables_init(NrSeqTables *t, int mu);

/// Frees everything @p t owns; a zeroed or already ended record is accepted.
void nr_seq_tables_end(NrSeqTables *t);

/// Position of M_ZC = 6 @p c among the long sequence sizes, -1 when the size
/// is not supported (c = 1..5 are the short sequences).
int nr_get_long_seq_idx(int c);

/* ---- Positions ---- */

/// First symbol (from the start of the half frame, SSB-numerology symbols) of
/// each of the L SS/PBCH candidates (TS 38.213 4.1): cases A (mu 0), B (mu 1),
/// C (mu 1 with @p case_c), D (mu 3), E (mu 4). mu 2 has none. @p l must be
/// the L of the case (asserts "L == ssb_l").
void nr_get_ss_pbch_pos(int *first_symb, int ssb_mu, int l, int case_c);

/// Clears the 5 2^mu slot flags of a half frame and sets those of the slots
/// that hold a symbol of a transmitted candidate (bit i of @p ssb_bitmap).
void nr_mark_ssb_slots(uint8_t *flags, int mu, int ssb_mu, int l, int case_c, uint64_t ssb_bitmap);

/// As nr_mark_ssb_slots() with one 14-bit symbol mask per slot.
void nr_mark_ssb_symbols(uint16_t *masks, int mu, int ssb_mu, int l, int case_c,
                         uint64_t ssb_bitmap);

/// map[first_i + j] = 4 i + j for each transmitted candidate i, j = 0..3.
void nr_build_ssb_symbol_map(int16_t *map, const int *first_symb, int l, uint64_t ssb_bitmap);

/// map[first + j] = 4 ssb_index + j, j = 0..3.
void nr_set_ssb_symbol_map(int16_t *map, int first_symb, int ssb_index);

/// DMRS positions of a PDSCH or PUSCH (TS 38.211 6.4.1.1.3, 7.4.1.1.2).
/// @param[out] symbs first symbol of each position (at most 4)
/// @param type_a_pos 0 for symbol 2, 1 for symbol 3
/// @param add_pos additional positions 0..3
/// @param dmrs_len 1 or 2
/// @return number of positions. Mapping type A with a start after l0 is a
///         programming error ("start_symb <= l0").
int nr_get_dmrs_pos(int *symbs, int start_symb, int n_symb, int mapping_type_b, int type_a_pos,
                    int add_pos, int dmrs_len, int is_pusch, int lte_crs, int freq_hopping);

/// DMRS length x number of positions (no LTE CRS rate matching).
int nr_get_n_dmrs_symbs(int start_symb, int n_symb, int mapping_type_b, int type_a_pos, int add_pos,
                        int dmrs_len, int is_pusch, int freq_hopping);

/// PT-RS symbols of an allocation (TS 38.211 6.4.1.2.2, 7.4.1.2.2).
/// @param[out] symbs absolute symbols (at most 14)
/// @param l_ptrs time density L 1, 2 or 4
/// @param dmrs_mask bit l set when symbol l (absolute) carries DMRS
/// @return number of PT-RS symbols
int nr_get_ptrs_symbs(int *symbs, int l_ptrs, int start_symb, int duration, uint16_t dmrs_mask);

/// Start of each PT-RS group in a transform-precoding block of 12 n_prb
/// samples (TS 38.211 6.4.1.2.2.2). @p n_samp 2 or 4 (asserts
/// "n_samp_per_ptrs_group == 4" for anything but 2).
void nr_compute_ptrs_offsets(int *offsets, int n_group, int n_samp, int n_prb);

/// REG bundle indexes of a PDCCH candidate (TS 38.211 7.3.2.2).
/// @param[out] out @p count indexes
/// @param n_bundle bundles of the CORESET N
/// @param r interleaver size R; @p shift the shift index n_shift
/// @param x0 first bundle; @p sort nonzero: sorted ascending (at most 48,
///        asserts "count <= countof(tab_reg_tmp)")
void nr_build_pdcch_reg_bundle(int *out, int n_bundle, int interleaved, int bundle_size, int r,
                               int shift, int x0, int count, int sort);

/// CSI-RS CDM types.
enum {
    NR_CSI_CDM_NONE = 0,
    NR_CSI_CDM_FD2 = 1,
    NR_CSI_CDM_FD2_TD2 = 2,
    NR_CSI_CDM_FD2_TD4 = 3,
};

/// CSI-RS frequency-domain bitmap kinds.
enum {
    NR_CSI_BITMAP_ROW1 = 0,  ///< 4 bits, k step 1
    NR_CSI_BITMAP_ROW2 = 1,  ///< 12 bits, k step 1
    NR_CSI_BITMAP_ROW4 = 2,  ///< 3 bits, k step 4
    NR_CSI_BITMAP_OTHER = 3, ///< 6 bits, k step 2
};

/// Most CDM groups of one CSI-RS resource.
#define NR_CSI_RS_MAX_GROUPS 16

/// A CSI-RS resource query and its result.
typedef struct NrCsiRsQuery {
    uint8_t cdm_type;                ///< [in] NR_CSI_CDM_*
    uint8_t n_port_code;             ///< [in] 0..7 for 1, 2, 4, 8, 12, 16, 24, 32 ports
    uint8_t density_code;            ///< [in] 0 = 0.5, 1 = 1, 2 = 3
    uint8_t k_l_count;               ///< [out] CDM groups
    uint8_t k[NR_CSI_RS_MAX_GROUPS]; ///< [out] subcarrier of each group's first RE in the RB
    uint8_t l[NR_CSI_RS_MAX_GROUPS]; ///< [out] symbol of each group's first RE
} NrCsiRsQuery;

/// Resource mapping of a CSI-RS resource.
typedef struct NrCsiRsMapping {
    uint8_t bitmap_kind; ///< NR_CSI_BITMAP_*
    uint16_t bitmap;     ///< frequency-domain allocation, bit 0 first
    uint8_t l0;          ///< first OFDM symbol l_0
    uint8_t l1;          ///< second first symbol l_1
} NrCsiRsMapping;

/// (k, l) of each CDM group (TS 38.211 Table 7.4.1.5.3-1, rows 1 to 12 and
/// 14 to 18). @return 0, or -1 when no row matches, the density is not
/// allowed or a symbol falls after 13.
int nr_get_csi_rs_k_l_mapping(NrCsiRsQuery *q, const NrCsiRsMapping *m);

/// CDM groups x frequency length x time length of @p q's CDM type.
int nr_csi_rs_get_n_re_per_rb(const NrCsiRsQuery *q);

/* ---- UCI on PUSCH ---- */

/// Inputs of the UCI resource counts (TS 38.212 6.3.2.4).
typedef struct NrUciSizing {
    int32_t sum_m_after_dmrs; ///< sum of M_sc^UCI from the first symbol after the first DMRS, REs
    int32_t sum_m_all;        ///< sum of M_sc^UCI over all symbols, REs
    int64_t rate_num;         ///< A: sum of M_sc^UCI (with UL-SCH) or 2048 (without)
    int64_t rate_den;         ///< B: sum of K_r bits (with UL-SCH) or Qm x R x 2048
    uint8_t beta_ack[3];      ///< beta-offset indexes for O <= 2, 3..11, >= 12
    uint8_t beta_csi1[2];     ///< indexes for up to 11 bits, 12 and more
    uint8_t beta_csi2[2];     ///< the same for CSI part 2
    uint8_t scaling;          ///< alpha index 0..3: 0.5, 0.65, 0.8, 1
} NrUciSizing;

/// Q'_ACK for @p o_ack HARQ-ACK bits.
int nr_uci_get_n_re_ack(const NrUciSizing *s, int o_ack);
/// Q'_CSI-1 for @p o_csi1 bits.
int nr_uci_get_n_re_csi1(const NrUciSizing *s, int o_csi1, int q_ack);
/// Q'_CSI-2 for @p o_csi2 bits.
int nr_uci_get_n_re_csi2(const NrUciSizing *s, int o_csi2, int q_ack, int q_csi1);

/// Split of the UCI counts between the two frequency hops.
/// @param m_per_symb M_sc^UCI of each symbol of the slot
/// @param[out] ack, csi1, csi2 {first hop, second hop}
void nr_uci_split_hops(int first_symb, int end_symb, int bound_a, int bound_b, int q_ack,
                       int q_csi1, int q_csi2, const int *m_per_symb, int no_hopping, int ack_bits,
                       int csi2_present, int *ack, int *csi1, int *csi2);

/// Split of the remaining data REs between the hops.
void nr_uci_split_hops_data(int first_symb, int end_symb, int bound, int q, const int *m_per_symb,
                            int no_hopping, int ack_bits, int apply, const int *ack,
                            const int *csi1, int *out);

/* ---- Sequences ---- */

/// Type-1 low-PAPR sequence r_u,v of length 6 n (TS 38.211 5.2.2).
void nr_gen_base_sequence_short(const NrSeqTables *t, CFloat *out, int n, int u, int v);

/// Zadoff-Chu based sequence of length 6 n, n >= 6 (asserts "idx >= 0").
void nr_gen_base_sequence_long(const NrSeqTables *t, CFloat *out, int n, int u, int v);

/// Type-2 low-PAPR sequence of 6 n points after the DFT (TS 38.211 5.2.3,
/// 6.4.1.1.1.2), scaled by 1 / sqrt(6 n). Lengths 30 and more use the Gold
/// sequence of @p c_init. @return 0, or -1 for lengths 6 to 24, whose tables
/// this build does not hold.
int nr_gen_base_sequence_type2(const NrSeqTables *t, CFloat *out, int n, int u, uint32_t c_init);

/// pi/2-BPSK: bit b of position i gives v = pair[b]; even positions (counted
/// from @p parity) (v, v), odd ones (-v, v).
void nr_pi2bpsk_map(const float *pair, CFloat *out, const uint8_t *bits, int count, int parity);

/// 127-bit m-sequences (one bit per byte) of TS 38.211 7.4.2.2 and 7.4.2.3.
void nr_pss_mseq_init(uint8_t *x);
void nr_sss_x0_init(uint8_t *x);
void nr_sss_x1_init(uint8_t *x);

/// d_PSS for N_ID2 (0..2): 127 values, imaginary parts 0.
void nr_pss_gen(CFloat *out, int n_id2);

/// d_SSS for the cell identity @p pci (0..1007): 127 values, imaginary parts 0.
void nr_sss_gen(CFloat *out, int pci);

/// Hopping modes.
enum {
    NR_HOPPING_NONE = 0,
    NR_HOPPING_GROUP = 1,
    NR_HOPPING_SEQUENCE = 2,
};

/// PUSCH DMRS group and sequence hopping (TS 38.211 6.4.1.1.1.2).
void nr_pusch_dmrs_hopping(NrSeqTables *t, int *u, int *v, int slot, int symb, int n_prb, int n_id,
                           int mode);
/// PUCCH group and sequence hopping (TS 38.211 6.3.2.2).
void nr_pucch_hopping(NrSeqTables *t, int *u, int *v, int slot, int hop, int n_id, int mode);
/// SRS group and sequence hopping (TS 38.211 6.4.1.4.2).
void nr_srs_hopping(NrSeqTables *t, int *u, int *v, int slot, int symb, int m_zc, int n_id,
                    int mode);

/// PUCCH orthogonal cover matrices for N = 1..7 (TS 38.211 Table 6.3.2.4.1-2):
/// matrix N - 1 holds N x N entries, (k, n) at k N + n.
typedef struct NrPucchOcc {
    CFloat *w[7]; ///< owned
} NrPucchOcc;

/// @return 0, or -1 when an allocation fails (nothing left allocated).
int nr_pucch_occ_init(NrPucchOcc *o);
void nr_pucch_occ_end(NrPucchOcc *o);

/// DMRS symbols of PUCCH formats 3 and 4 (TS 38.211 Table 6.4.1.3.3.2-1),
/// relative to the first symbol. @return count (1, 2 or 4)
int nr_pucch34_dmrs_pos(int *out, int n_symb, int add_dmrs, int hopping);

/// Start of a PRACH occasion in samples from the start of its slot.
/// Symbols are 137 b / 2^mu samples with b more at each half-subframe start;
/// long formats (format code below 7) count symbols at 15 kHz.
/// @param[out] cp_len the occasion's cyclic prefix, samples: the format's,
///             or the B format's with @p b_choice (mixed A/B formats); short
///             formats grow by b for every 0.5 ms boundary the sequence
///             part (prach_fft_len x n_rep samples) crosses
/// @param f dimensions of the format at the sample rate (prach_init_config())
/// @param b sample_rate_num (sample rate / 1.92 MHz)
/// @param start_symb start inside the slot, PRACH-numerology symbols
/// @param slot slot in the subframe at the carrier numerology @p mu
int nr_prach_occasion_timing(int *cp_len, const PrachFormatConfig *f, int format, int prach_mu,
                             int b, int b_choice, int start_symb, int slot, int mu);

/// Stable merge sort of the @p count values of @p first into ascending
/// order: in place when @p last is null or equal to @p first, else into
/// @p last (count values; @p first is left unchanged).
/// @param scratch count values of work space
void nr_sort_u16(uint16_t *first, uint16_t *last, int count, uint16_t *scratch);

#ifdef __cplusplus
}
#endif
