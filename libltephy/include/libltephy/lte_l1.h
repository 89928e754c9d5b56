/// LTE layer-1 rules and tables.
///
/// Resource allocation: downlink resource allocation types 0, 1 and 2
/// (TS 36.213 7.1.6, TS 36.211 6.2.3) and the PUSCH allocation with frequency
/// hopping types 1 and 2 and two clusters (TS 36.213 8.1, 8.4; TS 36.211
/// 5.3.4), each turned into per-slot PRB range lists. The lists are built as
/// rb_alloc.h describes (new arrays, previous content neither read nor
/// freed); a list a rule leaves unused is set empty (null array).
///
/// Procedure tables: the combinatorial index, the aperiodic CQI mode check,
/// the uplink HARQ process table of TTI bundling, SIB1-BR subframes and
/// narrowbands, the uplink bandwidth parameters, BL/CE subframe validity
/// patterns, the EPDCCH special-subframe test, the narrowband PRB offset, UE
/// categories and soft-buffer sizes, the bandwidth in MHz and two NB-IoT
/// repetition-index rules.
///
/// Stateless; every function may run on any thread (an LteCombEnc is only
/// read after it is built).
#pragma once

#include "libltephy/lte_dl_common.h"
#include "libltephy/lte_subframe.h"
#include "libltephy/rb_alloc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// PUSCH frequency-hopping set-up of a cell (TS 36.211 5.3.4), filled by the
/// cell set-up with lte_pusch_rb_alloc_init() (lte_ul_rs.h, with the uplink
/// reference signals) and read by the rules below. Until that header is in
/// the tree the same record is declared here.
#if __has_include("libltephy/lte_ul_rs.h")
#include "libltephy/lte_ul_rs.h"
#else
typedef struct LtePuschRbAlloc {
    int32_t tdd;          ///< frame structure 2
    int32_t n_rb_ul;      ///< N_RB_UL
    int32_t n_sb;         ///< N_sb 1..4
    int32_t hopping_mode; ///< 0 inter-subframe, 1 intra- and inter-subframe
    int32_t n_rb_ho;      ///< N_RB^HO (pusch-HoppingOffset), PRBs
    int32_t n_rb_sb;      ///< N_RB^sb, PRBs per sub-band
    int32_t f_hop[4][20]; ///< f_hop(i) per n_f mod 4 (set 0 only in FDD)
    int8_t f_m[4][20];    ///< f_m(i) mirroring flags per n_f mod 4
} LtePuschRbAlloc;
#endif

/// Downlink resource allocation type 1 (TS 36.213 7.1.6.2) into @p list.
/// @param[in] bw bandwidth parameters; the RBG size must be above 1 (asserted)
/// @return 0, or -1 when memory is exhausted
int pdsch_resource_alloc_type_1(const LteDlBwParams *bw, RbAlloc *list, const LteDlAssignment *a);

/// PRB lists of a downlink assignment: type 0 (RBG bitmap), type 1 (RBG
/// subset), type 2 localized (one range) or distributed (the VRB
/// interleaver of gap a->gap, one list per slot, each with n_prb = L_CRB).
/// Another type aborts the process.
/// @param[out] list lists of slot 0 and slot 1 (slot 1 empty unless the
///             slots differ)
/// @param[out] per_slot 1 when the two slots differ (distributed type 2)
/// @return 0, or -1 when memory is exhausted
int pdsch_resource_alloc(const LteDlBwParams *bw, RbAlloc list[2], int *per_slot,
                         const LteDlAssignment *a);

/// First PRB after PUSCH hopping type 1 (TS 36.213 8.4.1).
/// @param[in] hop_bits the N_UL_hop hopping bits; with N_RB_UL >= 50 the
///            value 3 (type 2) aborts the process
int pusch_rb_map_freq_hopping1(const LtePuschRbAlloc *s, int rb_start, int l_crb, int hop_bits);

/// First PRB after PUSCH hopping type 2 (TS 36.211 5.3.4) of the whole
/// allocation [rb_start, rb_start + l_crb) in slot @p slot (0, 1).
int pusch_rb_map_freq_hopping2(const LtePuschRbAlloc *s, int rb_start, int l_crb, int current_tx_nb,
                               int n_f, int subframe, int slot);

/// PRB lists of an uplink assignment (kind 0 contiguous, 1 hopping type 1,
/// 2 hopping type 2, 3 two clusters); another kind aborts the process.
/// @param[out] list lists of slot 0 and slot 1 (slot 1 empty unless the
///             slots differ)
/// @param[out] per_slot 1 when slot 1 differs from slot 0
/// @param[in] n_f system frame number; @p subframe 0..9;
///            @p current_tx_nb CURRENT_TX_NB of the transport block
/// @return 0, or -1 when memory is exhausted
int pusch_resource_alloc(RbAlloc list[2], int *per_slot, const LtePuschRbAlloc *s,
                         const LteUlAssignment *a, int n_f, int subframe, int current_tx_nb);

// ---------------------------------------------------------------------------
// Combinatorial index (TS 36.213 7.2.1, 8.1.2)
// ---------------------------------------------------------------------------

/// Largest m of a combinatorial encoder.
#define LTE_COMB_M_MAX 8

/// Combinatorial index encoder of m positions out of n.
typedef struct LteCombEnc {
    int32_t n;     ///< n >= 2
    int32_t m;     ///< 1..LTE_COMB_M_MAX
    uint64_t total; ///< C(n, m), 0 when n < m
    /// Table t (t < m - 1) holds C(j, t + 2) for j = 0..n-1; null beyond m - 2.
    uint64_t *tab[LTE_COMB_M_MAX - 1];
} LteCombEnc;

/// A new encoder of m positions out of n ("m >= 1 && m <= M_MAX", "n >= 2"
/// are asserted).
/// @return the encoder, or null when memory is exhausted
LteCombEnc *lte_comb_enc_init(int n, int m);
/// Combinatorial index r = sum over k < m of C(n - s_k - 1, m - k).
/// @param[in] pos m sorted, distinct 0-based positions s_0 < ... < s_(m-1) < n
uint64_t lte_comb_enc(const LteCombEnc *e, const int *pos);
/// Frees the encoder (null accepted).
void lte_comb_enc_end(LteCombEnc *e);

// ---------------------------------------------------------------------------
// Aperiodic CQI reporting modes (TS 36.213 7.2.1)
// ---------------------------------------------------------------------------

/// Aperiodic reporting mode indexes (configuration keywords "rm12" .. "rm31").
enum {
    LTE_AP_CQI_RM12 = 0,
    LTE_AP_CQI_RM20 = 1,
    LTE_AP_CQI_RM22 = 2,
    LTE_AP_CQI_RM30 = 3,
    LTE_AP_CQI_RM31 = 4,
};

/// 1 when aperiodic reporting mode @p mode may be used in transmission mode
/// @p tm: every mode above TM 7; "rm12", "rm22", "rm31" in TM 4 and 6;
/// "rm31" in TM 5; "rm20" and "rm30" otherwise.
int lte_ap_cqi_mode_allowed(int mode, int tm);

// ---------------------------------------------------------------------------
// Uplink HARQ processes with TTI bundling (TS 36.213 8.0)
// ---------------------------------------------------------------------------

/// Entry of an uplink HARQ table that no process uses.
#define LTE_UL_HP_NONE 255
/// Flag of an uplink HARQ table entry on the first TTI of a bundle.
#define LTE_UL_HP_FIRST 16

/// Table sizes of TDD UL/DL configurations (0 where TTI bundling is not
/// supported: only configurations 0, 1 and 6 have one).
extern const uint8_t tdd_hp_id_table_size_tti_bundling[7];

/// Fills the TTI-bundling table of every process: FDD processes 0..3 from
/// TTIs 0, 4, 8, 12 (size 16); TDD configuration 0 processes 0..2 from 2, 8,
/// 14; configuration 1 processes 0, 1 from 2, 12; configuration 6 processes
/// 0..2 from 2, 8, 17. The caller fills @p table with LTE_UL_HP_NONE first.
/// Another TDD configuration stops the process.
/// @param[in] k FDD HARQ timing in TTIs (normally 4)
void lte_ul_harq_tti_bundling_table_init(uint8_t *table, int size, int tdd, int uldl_config,
                                         int k);

/// Writes the TTIs of process @p harq_id, whose first bundle starts at
/// @p first_tti: the process id on each TTI of each bundle, with
/// LTE_UL_HP_FIRST added on the first. Bundles of four TTIs recur until the
/// start comes back to @p first_tti (modulo @p size).
/// @param[in] e_harq_pattern reduced FDD pattern (next bundle k + 5 TTIs
///            after the last TTI instead of k + 9; size 12)
void init_ul_harq_process_id_tti_bundling_table(uint8_t *table, int size, int harq_id,
                                                int first_tti, int tdd, int uldl_config, int k,
                                                int e_harq_pattern);

// ---------------------------------------------------------------------------
// SIB1-BR (TS 36.211 6.4.1, TS 36.213 7.1.6)
// ---------------------------------------------------------------------------

/// SIB1-BR subframes of a two-frame window: 0, or the subframe's 1-based rank
/// among the window's SIB1-BR subframes.
typedef struct LteBrSib1Table {
    uint8_t sf[20];
} LteBrSib1Table;

/// Fills the SIB1-BR subframes of the window and the narrowband of each of
/// the 4 x 2^r repetitions.
/// @param[out] nb 4 x 2^r narrowband indexes
/// @param[in] br_r_sib1 r: 0..2 (0 only below 16 PRBs)
void build_br_sib1_sf_table(LteBrSib1Table *t, uint8_t *nb, const LteDlBwParams *bw, int tdd,
                            int pci, int br_r_sib1);

// ---------------------------------------------------------------------------
// Uplink bandwidth parameters
// ---------------------------------------------------------------------------

/// Widths and narrowbands of one uplink bandwidth.
typedef struct LteUlBwParams {
    int32_t n_rb_ul;      ///< N_RB_UL
    int32_t rbg_size;     ///< P (TS 36.213 Table 7.1.6.1-1)
    int32_t riv_bits;     ///< ceil(log2(N (N + 1) / 2)), 0 below 2
    int32_t n_ul_hop;     ///< hopping bits: 1 below 50 PRBs, else 2
    int32_t hop_max_len;  ///< floor(2^(riv_bits - n_ul_hop) / N)
    int32_t ra_bits;      ///< format 0/4 resource field: max(riv_bits,
                          ///< ceil(log2 C(ceil(N / P) + 1, 4)))
    int32_t n_nb;         ///< narrowbands floor(N / 6)
    int32_t nb_index_bits; ///< ceil(log2 n_nb), 0 below 2
    uint8_t nb_first_prb[18]; ///< first PRB of each narrowband (TS 36.211 5.2.4)
} LteUlBwParams;

/// Fills @p p for @p n_rb_ul (6..110, asserted).
void lte_ul_bw_params_init(LteUlBwParams *p, int n_rb_ul);

// ---------------------------------------------------------------------------
// BL/CE subframe validity patterns
// ---------------------------------------------------------------------------

/// Valid subframes of a 40-subframe period. Subframe numbers are absolute,
/// 10 SFN + subframe, in 0..10239.
typedef struct LteSfPattern {
    uint8_t enabled;   ///< 0: every subframe is valid
    uint8_t valid[40]; ///< 1 for a valid position (filled by the caller)
    uint8_t count;     ///< valid positions per 40 (lte_sf_pattern_init)
    uint8_t rank[40];  ///< valid positions before each position
    uint8_t pos[80];   ///< the valid positions in order, then again plus 40
} LteSfPattern;

/// Fills count, ranks and positions from the validity bytes.
void lte_sf_pattern_init(LteSfPattern *p);
/// 1 when @p sf is valid (always without a pattern: null or disabled).
int lte_sf_is_valid(const LteSfPattern *p, int sf);
/// The subframe reached after @p n valid subframes from @p sf (n may be
/// negative), modulo 10240. With n = 0, the first valid subframe at or
/// after sf. An enabled pattern must have a valid subframe (asserted).
int lte_sf_add_valid(const LteSfPattern *p, int sf, int n);
/// Valid subframes from @p b up to @p a (a >= b, no wrap; asserted).
int diff_blce_sf_br_no_wrap(const LteSfPattern *p, int a, int b);

// ---------------------------------------------------------------------------
// Small rules
// ---------------------------------------------------------------------------

/// 1 when a special subframe of @p dwpts symbols can carry EPDCCH in the long
/// form: 0 below 4 symbols or with @p excl; 1 with @p mode 1; else DwPTS > 10.
int lte_epdcch_sf_class(int dwpts, int mode, int excl);

/// PRB of offset index @p c in the narrowband starting at @p first_prb:
/// first + c; with @p flag, first + {2, 4, 2}[c / 2] below the band centre
/// and first + {2, 0, 2}[c / 2] above (c 0..5, asserted).
int lte_narrowband_prb(int first_prb, int n_rb_dl, int c, int flag);

/// 1.4, 3, 5, 10, 15 or 20 for 6, 15, 25, 50, 75, 100 RBs; 0 otherwise.
float lte_get_bw_mhz(int n_rb);

// ---------------------------------------------------------------------------
// UE categories and soft buffer (TS 36.306 4.1, TS 36.212 5.1.4.1.2)
// ---------------------------------------------------------------------------

/// Category value of an LTE-M (M1) UE.
#define LTE_UE_CAT_M1 (-1)
/// A category slot that is absent.
#define LTE_UE_CAT_ABSENT (-128)
/// Largest LTE category number.
#define LTE_UE_CAT_MAX 26

/// Slots of LteUeCategoryInfo, in order.
enum {
    LTE_UE_CAT_SLOT_CATEGORY = 0, ///< ue-Category
    LTE_UE_CAT_SLOT_V1020,        ///< ue-Category-v1020
    LTE_UE_CAT_SLOT_V1170,        ///< ue-Category-v1170
    LTE_UE_CAT_SLOT_V11A0,        ///< ue-Category-v11a0
    LTE_UE_CAT_SLOT_DL_R12,       ///< ue-CategoryDL-r12
    LTE_UE_CAT_SLOT_UL_R12,       ///< ue-CategoryUL-r12
    LTE_UE_CAT_SLOT_DL_V1260,     ///< ue-CategoryDL-v1260 (DL 15, 16)
    LTE_UE_CAT_SLOT_DL_17_19,     ///< DL 17, 18, 19 (v1310 and v1330 values, M1)
    LTE_UE_CAT_SLOT_UL_14_15,     ///< UL 14, 15 (M1)
    LTE_UE_CAT_SLOT_UL_V1430,     ///< ue-CategoryUL-v1430
    LTE_UE_CAT_SLOT_DL_20,        ///< DL 20
    LTE_UE_CAT_SLOT_UNUSED,       ///< always absent
    LTE_UE_CAT_SLOT_DL_22_26,     ///< DL 22 .. 26
    LTE_UE_CAT_SLOT_UL_V1530,     ///< ue-CategoryUL-v1530
    LTE_UE_CAT_SLOT_COUNT,
};

/// The category fields a UE of given DL and UL categories reports.
typedef struct LteUeCategoryInfo {
    int8_t slot[LTE_UE_CAT_SLOT_COUNT]; ///< category, LTE_UE_CAT_ABSENT or LTE_UE_CAT_M1
} LteUeCategoryInfo;

/// Physical-layer constants of one category (TS 36.306 Table 4.1-1); 0 where
/// the value is not held (see lte_ue_category_table).
typedef struct LteUeCategoryParams {
    uint32_t max_tb_bytes; ///< largest DL-SCH transport block of a TTI, bytes
    uint32_t n_soft;       ///< total soft channel bits N_soft
    uint8_t max_layers;    ///< largest layer count
} LteUeCategoryParams;

/// Per-category constants, indexed by category 0..26.
extern const LteUeCategoryParams lte_ue_category_table[LTE_UE_CAT_MAX + 1];

/// Fills the 14 slots for DL category @p dl and UL category @p ul (each
/// LTE_UE_CAT_M1 or 0..26; a DL category outside that range stops the
/// process, and an M1 DL category requires an M1 UL category).
void lte_set_rrc_ue_category(LteUeCategoryInfo *c, int dl, int ul);

/// Soft-buffer size per transport block (TS 36.212 5.1.4.1.2):
/// floor(N_soft / (K_MIMO min(M_DL_HARQ, 8) K_C)); 0 for an M1 record or DL
/// category 0.
/// @param[in] sel1, sel2 the MCS-table selector is 1 / is 2
/// @param[in] max_layers layers of the cell's transmission (4 selects the
///            v1020 category in TM 3 and 4)
/// @param[in] ue_layers layers the UE supports (below 3 changes K_C)
/// @param[in] tm transmission mode 1..10
int lte_soft_buffer_size(const LteUeCategoryInfo *c, int k_mimo, int m_dl_harq, int sel1,
                         int sel2, int max_layers, int ue_layers, int tm);

// ---------------------------------------------------------------------------
// NB-IoT repetition indexes
// ---------------------------------------------------------------------------

/// Splits an NPUSCH slot counter @p e into slot, RU and repetition (TS 36.211
/// 10.1.3.6 ordering).
/// @param[in] tones_idx 0..3 for 1, 3, 6, 12 tones
/// @param[in] n_ru RU count; @p repetitions NPUSCH repetitions
/// @param[in] rep_mode repetitions inside the RU (1) or per transport block (0)
/// @param[in] fmt 1 for format 2 (a quarter of the slots per RU)
void nb_npusch_slot_index(int *slot, int *ru, int *rep, int tones_idx, int n_ru, int repetitions,
                          int rep_mode, int fmt, int e);

/// Splits a remaining subframe count of an NPDSCH/NPDCCH transmission of
/// @p n_sf subframes repeated @p r times into subframe and repetition index
/// (TS 36.211 10.2.3.4: each subframe repeated min(R, 4) times).
void nb_dl_rep_index(int *sf_idx, int *rep_idx, int n_sf, int r, int remaining);

#ifdef __cplusplus
}
#endif
