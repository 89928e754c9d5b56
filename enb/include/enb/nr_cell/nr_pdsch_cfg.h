/// PDSCH configuration of an NR cell: the cell-wide PDSCH settings, the
/// per-BWP PDSCH settings (DMRS, PT-RS, MCS table, resource allocation,
/// bundling, rate-match patterns, repetition, layers, test settings), the
/// cell-level rate-match patterns; the positioning reference signals, the
/// LTE CRS rate matching of a carrier shared with an LTE cell, and UL Tx
/// switching. Also the DL DMRS antenna-port lookup of DCI format 1_1 (TS
/// 38.212 Tables 7.3.1.2.2-1 to -4), the identity precoding filler and the
/// LTE CRS / MBSFN helpers that the PDSCH mapping and the PUSCH receiver
/// read.
///
/// The readers run once per cell inside nr_cell_init() on the main thread.
/// Errors reported against a configuration value end the process with
/// status 10 unless a function says otherwise; warnings print and the start
/// goes on. The lookups and pattern helpers are pure and may be called from
/// any thread.
#pragma once

#include "common/json.h"
#include "enb/nr_cell/nr_l1.h"
#include "libltephy/nr_slot_desc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrDlBwp NrDlBwp;

enum {
    NR_PDSCH_SLOTS = 320,        ///< per-slot test arrays: 20 ms at 120 kHz
    NR_MAX_RATE_MATCH = 4,       ///< rate-match patterns of a cell or of a BWP
    NR_MAX_RATE_MATCH_GROUP = 8, ///< references of one pattern group
    NR_MAX_TCI_STATES = 128,
    NR_RM_RB_BYTES = 35, ///< 275 RB bits, MSB first
    NR_MAX_PRS_SETS = 8,
    NR_MAX_PRS_RESOURCES = 64,
    NR_MAX_LTE_MBSFN = 8,
    NR_MAX_DL_ANT = 64,
};

/* ---- DL antenna ports (DCI format 1_1) ---- */

/// Value of the antenna-ports field of DCI 1_1 that signals @p ports (DMRS
/// ports 0.., one per layer) with @p n_cdm_groups CDM groups without data
/// and @p dmrs_len front-loaded symbols, in the table of TS 38.212 7.3.1.2.2
/// chosen by @p dmrs_type (0 type 1, 1 type 2) and @p max_len (1 or 2); more
/// than 4 layers use the two-codeword half of the table.
/// @return the value, or -1 when the table has no such row
int find_dl_dci_ant_port(int dmrs_type, int max_len, int dmrs_len, int n_cdm_groups, int n_layer,
                         const uint8_t *ports);

/// One row of a DL antenna-port table.
typedef struct NrDlAntPortRow {
    uint8_t n_cdm_groups; ///< CDM groups without data, 0 for a reserved value
    uint8_t n_front_load; ///< front-loaded DMRS symbols
    uint8_t n_ports;
    uint8_t ports[8];
} NrDlAntPortRow;

/// The table of @p dmrs_type / @p max_len, one- (@p two_cw 0) or
/// two-codeword half. @param[out] n_rows values of the field (reserved
/// included). @return the rows, or null for a bad argument
const NrDlAntPortRow *nr_dl_ant_port_table(int dmrs_type, int max_len, int two_cw, int *n_rows);

/* ---- Precoding ---- */

/// For each row i < @p count of @p w (complex weights as float pairs, rows
/// @p stride complex values apart): @p n weights set to 0, then weight
/// (i mod @p n) set to 1 (layer or port i sent on antenna i mod n).
void nr_set_identity_precoding(float *w, int stride, int count, int n);

/* ---- Records ---- */

/// DMRS and PT-RS settings of one PDSCH mapping type.
typedef struct NrPdschDmrs {
    uint8_t present;
    uint8_t type; ///< 0 type 1, 1 type 2
    uint8_t add_pos;
    uint8_t max_len;
    uint8_t max_ports; ///< 4 x max_len (type 1), 6 x max_len (type 2)
    int32_t scid[2];   ///< -1 physical cell id
    uint8_t low_papr;
    uint8_t ptrs_present;
    uint16_t ptrs_freq_density[2];
    uint8_t ptrs_time_density[3];
    uint8_t ptrs_epre_ratio;
    uint8_t ptrs_re_offset;
    /* with a fixed layer count */
    uint8_t dmrs_len;
    uint8_t n_cdm_groups;
    uint8_t ports[8];
} NrPdschDmrs;

/// A rate-match pattern (cell level or BWP level).
typedef struct NrRateMatchPattern {
    uint8_t id;
    uint8_t is_coreset;
    uint8_t coreset_id;
    uint8_t rb_bitmap[NR_RM_RB_BYTES]; ///< bit of RB r: byte r / 8, bit 7 - r % 8
    uint8_t two_slots;
    uint16_t symb[2];   ///< per slot: bit 15 - s for symbol s
    uint8_t period_idx; ///< index in 1, 2, 4, 5, 8, 10, 20, 40
    uint8_t period;     ///< slots
    uint64_t slot_bits; ///< slot o: bit period - o - 1 (1 for period 1)
    int8_t scs;         ///< cell level: 0..3 for 15..120 kHz; -1 BWP level
} NrRateMatchPattern;

/// A reference of a rate-match pattern group.
typedef struct NrRateMatchRef {
    uint8_t bwp_level; ///< 0 cell-level pattern, 1 BWP-level pattern
    uint8_t id;
} NrRateMatchRef;

/// PDSCH settings of one DL BWP.
typedef struct NrPdschBwp {
    NrPdschDmrs dmrs[2];            ///< mapping type A, type B
    uint8_t mcs_table;              ///< 0 qam64, 1 qam256, 2 qam64LowSE, 3 qam1024
    uint8_t vrb_to_prb_interleaver; ///< 0, 2 or 4
    uint8_t ra_type;                ///< 0 type 0, 1 type 1, 2 dynamic switch
    uint8_t rbg_size;               ///< 0 config1, 1 config2
    NrRbgConfig rbg;                ///< not type 1 only
    uint8_t prb_bundling_dynamic;
    uint8_t prb_bundling_static; ///< 0 "2", 1 "4", 2 "wideband"
    uint8_t prb_bundling_set1;   ///< 0 "2", 1 "4", 2 "wideband", 3 "n2_wideband", 4 "n4_wideband"
    int8_t prb_bundling_set2;    ///< 0 "2", 1 "4", 2 "wideband", -1 absent
    uint8_t prb_bundling_size_indicator;
    uint8_t prg_precoding_test;
    int32_t data_scid;      ///< -1 physical cell id
    NrRateMatchPattern *rm; ///< owned
    int32_t n_rm;
    NrRateMatchRef *rm_group[2]; ///< owned
    int32_t n_rm_group[2];
    uint8_t rm_dci;
    uint8_t aggregation_factor; ///< 1, 2, 4 or 8
    uint8_t repetition_idx;     ///< index in 2, 3, 4, 5, 6, 7, 8, 16; 255 none
    uint8_t max_mimo_layers_r16;
    uint8_t two_codewords;
    /* test settings */
    uint8_t n_layer;    ///< 0: the scheduler chooses
    float *precode_mat; ///< n_layer rows of n_antenna_dl (re, im) pairs, owned
    uint8_t fixed_rb_enabled;
    uint8_t fixed_rb_mask[NR_PDSCH_SLOTS];
    uint16_t fixed_rb_start[NR_PDSCH_SLOTS];
    uint16_t fixed_rb_len[NR_PDSCH_SLOTS];
    int8_t mcs[NR_PDSCH_SLOTS]; ///< -1: the scheduler chooses
    int32_t fer;                ///< round(fer x 65536), -1 none
    uint8_t n_scid;
    uint8_t ptrs_use_ue_recommandation;
    uint16_t bwp_rb_count; ///< RBs of the BWP (fixed allocations)
} NrPdschBwp;

/// One QCL reference of a TCI state.
typedef struct NrTciQcl {
    uint8_t present;
    uint8_t ref;   ///< 0 CSI-RS, 1 SSB
    int16_t index; ///< CSI-RS resource or SSB index
    uint8_t type;  ///< 0 typeA .. 3 typeD
} NrTciQcl;

typedef struct NrTciState {
    uint8_t id;
    NrTciQcl qcl[2];
} NrTciState;

/// Cell-wide PDSCH settings (from the `pdsch` object of BWP #0).
typedef struct NrPdschCell {
    uint8_t mapping_type; ///< 0 A, 1 B
    uint8_t start_symb;
    uint8_t n_symb;
    uint8_t k0;
    int8_t bwp_switch_k0; ///< -1 automatic
    uint8_t min_dl_symbs; ///< DL symbols a PDSCH slot needs
    uint8_t n_harq_idx;   ///< index in 2, 4, 6, 8, 10, 12, 16, 32
    uint32_t harq_disabled;
    uint8_t rar_mcs;
    uint8_t rar_tb_scaling;
    uint8_t si_mcs;
    uint8_t paging_mcs;
    uint8_t paging_tb_scaling;
    uint8_t x_overhead_idx; ///< index in 0, 6, 12, 18
    uint8_t max_mimo_layers;
    uint8_t initial_cqi;
    float cqi_adapt_retx;
    float cqi_adapt_fer;       ///< multiplied by cqi_adapt_retx
    float cqi_adapt_fer_lowse; ///< multiplied by cqi_adapt_retx
    float cqi_adapt_amp;
    NrTciState *tci; ///< owned, null without `tci_states`
    int32_t n_tci;
    uint8_t tci_list_present;
    uint8_t tci_auto_ref; ///< 0 none, 1 ssb, 2 trs, 3 csi-rs
    uint8_t tci_auto_type;
    uint8_t tci_auto_with_type_d;
    float power_256qam;  ///< linear amplitude
    float power_1024qam; ///< linear amplitude
} NrPdschCell;

/// One PRS resource.
typedef struct NrPrsResource {
    uint16_t sequence_id;
    uint8_t re_offset;
    uint16_t slot_offset;
    uint8_t start_symb;
} NrPrsResource;

/// One PRS resource set.
typedef struct NrPrsSet {
    float azimuth;   ///< degrees
    float elevation; ///< degrees
    int32_t period;  ///< slots
    uint8_t period_idx;
    int32_t offset;
    uint8_t time_gap;
    uint8_t repetition_idx;
    uint8_t repetition;
    uint32_t muting1; ///< bit string, first bit most significant
    uint8_t muting1_len;
    uint8_t muting_bit_repetition;
    uint32_t muting2;
    uint8_t muting2_len;
    uint16_t rb_start;
    uint16_t l_crb;
    uint8_t comb_idx;
    uint8_t comb;
    uint8_t n_symb_idx;
    uint8_t n_symb;
    float power;        ///< linear amplitude
    float *precoding;   ///< n_antenna_dl (re, im) pairs, owned
    NrPrsResource *res; ///< owned
    int32_t n_res;
} NrPrsSet;

/// An LTE MBSFN subframe configuration.
typedef struct NrLteMbsfnConfig {
    uint8_t period_exp; ///< radio-frame allocation period 2^period_exp frames
    uint8_t offset;
    uint8_t four_frames; ///< 24-bit (and 8-bit) allocations
    uint32_t alloc1;     ///< 6 or 24 bits, first bit most significant
    uint8_t has_alloc2;
    uint8_t alloc2; ///< 2 or 8 bits, first bit most significant
} NrLteMbsfnConfig;

/// LTE CRS pattern of a carrier shared with an LTE cell.
typedef struct NrLteCrsConfig {
    uint8_t configured;
    uint16_t carrier_freq_dl; ///< LTE centre, 15 kHz subcarriers from point A
    uint8_t bw_idx;           ///< index in 6, 15, 25, 50, 75, 100 RBs
    uint8_t n_ports;          ///< 1, 2 or 4
    uint8_t v_shift;
    NrLteMbsfnConfig mbsfn[NR_MAX_LTE_MBSFN];
    int32_t n_mbsfn;
    NrLteCrs pattern; ///< what the PDSCH mapping and the PUSCH receiver read
} NrLteCrsConfig;

/// What the NR cell takes from its DSS partner LTE cell.
typedef struct NrLteCrsPartner {
    int n_rb;    ///< LTE DL RBs
    int n_ports; ///< CRS ports
    int pci;
    const NrLteMbsfnConfig *mbsfn;
    int n_mbsfn;
} NrLteCrsPartner;

/// UL Tx switching of a cell.
typedef struct NrUlTxSwitch {
    uint8_t enabled;
    uint8_t role; ///< 0 carrier 1, 1 carrier 2
    uint8_t period_location;
    uint8_t max_period_idx; ///< index in 35, 140, 210 us
    uint8_t activation;     ///< 0 immediate, 1 UL quality, 2 remote API
    uint8_t ri2_cqi_threshold;
    uint8_t carrier2_slot[NR_PDSCH_SLOTS]; ///< carrier 2: slots of 20 ms that belong to it
} NrUlTxSwitch;

/// UL Tx switching time in symbols for numerology @p mu (0..3) and the
/// period index @p period_idx (35, 140, 210 us); -1 outside the table.
int nr_ul_tx_switch_symbols(int mu, int period_idx);

/* ---- LTE CRS ---- */

/// MBSFN subframe masks of 32 frames: bit s of @p out[sfn mod 32] is set
/// when subframe s of that frame is an MBSFN subframe of one of the @p count
/// configurations (FDD subframe mapping of the LTE bit strings).
void nr_lte_crs_mbsfn_map(uint16_t out[32], const NrLteMbsfnConfig *list, int count);

/// Fills the per-slot pattern record @p out from @p cfg (MBSFN masks
/// included).
void nr_lte_crs_fill(NrLteCrs *out, const NrLteCrsConfig *cfg);

/// The LTE CRS REs of one 15 kHz NR slot (= LTE subframe @p subframe of
/// frame @p sfn): @p map receives 14 rows of @p n_sc bytes (carrier
/// subcarriers from point A), 1 where an LTE CRS RE lies. An MBSFN
/// subframe keeps its CRS in symbols 0 and 1 only (the non-MBSFN region).
/// @param mbsfn_control_only 1: the CRS of the non-MBSFN region of an
///        MBSFN subframe are marked, 0: an MBSFN subframe has none
void nr_lte_crs_re_map(uint8_t *map, int n_sc, const NrLteCrs *crs, int sfn, int subframe,
                       int mbsfn_control_only);

/// The pattern taken from a DSS partner LTE cell (carrier centre on the NR
/// carrier's centre, @p nr_n_rb RBs). @return 0, -1 for a bandwidth or
/// port count LTE does not have
int nr_lte_crs_from_partner(NrLteCrsConfig *cfg, int nr_n_rb, const NrLteCrsPartner *lte);

/* ---- Readers ---- */

/// Step 25: the cell-level rate-match patterns (`cell_rate_match_pattern`).
void nr_cell_parse_rate_match(NrCell *cell, const JSONValue *obj);
/// The cell-wide keys of the `pdsch` object of BWP #0.
void nr_cell_parse_pdsch_common(NrCell *cell, const JSONValue *pdsch);
/// The PDSCH settings of @p bwp: defaults (BWP #0) or a copy of BWP #0's,
/// then the keys of @p pdsch.
void nr_set_default_pdsch_bwp(NrCell *cell, NrDlBwp *bwp, const JSONValue *pdsch);
/// DMRS keys of @p obj into @p d for a fixed layer count @p n_layer (0:
/// none). @return 0, or -1 with the error recorded against @p obj's value.
int nr_pdsch_parse_dmrs(const NrCell *cell, int n_layer, NrPdschDmrs *d, const JSONValue *obj);
/// As nr_pdsch_parse_dmrs(), ending the process on error (status 10).
void nr_pdsch_parse_dmrs_fatal(const NrCell *cell, int n_layer, NrPdschDmrs *d,
                               const JSONValue *obj);
/// Test settings of @p obj into @p s (also used for per-UE overrides).
/// @return 0, or -1 with the error recorded (an error of the fixed RB
///         allocation is also printed)
int nr_pdsch_parse_test_settings(NrCell *cell, NrPdschBwp *s, const JSONValue *obj);
/// One rate-match pattern object; @p bwp null for a cell-level pattern.
void nr_parse_rate_match_pattern(NrCell *cell, const NrDlBwp *bwp, NrRateMatchPattern *p, int pos,
                                 const JSONValue *obj);
/// One TCI QCL object.
void nr_parse_tci_qcl(int ssb_l, uint64_t ssb_bitmap, NrTciQcl *q, const JSONValue *obj);
/// Frees what the PDSCH settings of @p s own.
void nr_pdsch_bwp_free(NrPdschBwp *s);

/// Step 28: `lte_crs` (object or "auto"); @p v may be null.
void nr_cell_parse_lte_crs(NrCell *cell, const JSONValue *v);
/// Step 30: `prs`; @p v may be null. @return 0, or -1 after printing the
/// PRS reader's own error (the caller ends with status 1)
int nr_cell_parse_prs(NrCell *cell, const JSONValue *v);
/// Step 32: `uplink_tx_switch` of the cell object.
void nr_cell_parse_ul_tx_switch(NrCell *cell, const JSONValue *obj);

/* ---- RRC ---- */

typedef struct NrRrc_RateMatchPattern NrRrc_RateMatchPattern;

/// Fills the RRC RateMatchPattern @p v (zeroed, its bit strings allocated
/// with asn1_malloc and freed with the value) from @p p: the id; the
/// CORESET, or the RB bitmap (275 bits), the one- or two-slot symbol
/// bitmaps (14 or 28 bits) and, for a period above 1 slot, the slot
/// pattern; the subcarrier spacing when @p with_scs is set.
/// @return 0, -1 when memory is exhausted
int nr_rate_match_pattern_build(NrRrc_RateMatchPattern *v, const NrRateMatchPattern *p,
                                int with_scs);

/// Frees the PDSCH, rate-match and PRS data of @p cell.
void nr_cell_pdsch_free(NrCell *cell);

#ifdef __cplusplus
}
#endif
