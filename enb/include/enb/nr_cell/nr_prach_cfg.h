/// Random access of an NR cell: the four-step RACH of the PRACH BWP
/// (PRACH resources, preamble partition, response windows, power
/// ramping), the partial PRACH resources of other UL BWPs and of the SUL
/// list, the two-step RACH with shared RACH occasions (msgA PUSCH, msgB),
/// the feature partitions of the preambles with their priorities, the
/// PDCCH-order PRACH and the supplementary-UL use of the cell.
///
/// Everything here runs once per cell on the main thread inside
/// nr_cell_init(). Errors reported against a value by the JSON readers end
/// the process with status 10; the checks of this file print their text
/// (with the position of the value at hand) and end it with status 1,
/// except the feature-priority checks (status 10).
#pragma once

#include "common/json.h"
#include "enb/lte_cell/erab.h"
#include "enb/nr_cell/nr_l1.h"
#include "libltephy/lte_prach.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUlBwp NrUlBwp;

enum {
    NR_PRACH_MAX_SEQ = 4,            ///< PRACH sequence table entries
    NR_MAX_MSGA_CONFIG = 8,          ///< msgA configurations of a cell
    NR_MAX_FEATURE_PARTITIONS = 16,  ///< feature partitions of a BWP
    NR_MAX_SUL_PRACH = 255,          ///< partial PRACH configurations of a SUL cell
    NR_RSRP_ABSENT = 127,            ///< RSRP-Range index of an absent threshold
};

/// Feature bits of a preamble partition.
enum {
    NR_FEATURE_REDCAP = 1,
    NR_FEATURE_SDT = 2,
    NR_FEATURE_MSG3_REP = 4,
    NR_FEATURE_EREDCAP = 8,
};

/// PRACH resources of a BWP without its own configuration index (or of a
/// SUL PRACH list entry): the main configuration's format and timing with
/// their own frequency position and sequence.
typedef struct NrPrachPartial {
    uint8_t present;
    uint8_t fdm_idx;        ///< index of 1, 2, 4, 8
    uint16_t first_rb;      ///< absolute (carrier) RB
    uint16_t root_seq_idx;  ///< logical root
    uint8_t zcz;            ///< zero correlation zone configuration
    uint8_t restricted_set; ///< 0 unrestricted, 1 type A, 2 type B
    uint8_t seq_idx;        ///< entry of the cell's PRACH sequence table
} NrPrachPartial;

/// One feature partition of the preambles of a BWP.
typedef struct NrPrachFeature {
    uint8_t mask; ///< NR_FEATURE_*
    uint8_t preamble_start;
    uint8_t preambles_per_ssb;
    uint8_t two_step;
    int8_t msga_cfg_idx;       ///< msgA configuration, -1 none
    uint64_t sul_prach_mask[4]; ///< bit i: SUL PRACH list entry i
    uint8_t sul_only;
    uint8_t rsrp_present;
    uint8_t rsrp; ///< dBm + 156
} NrPrachFeature;

/// Preamble partitions of a BWP (the PRACH BWP or a BWP with its own PRACH).
typedef struct NrBwpPrachFeatures {
    int32_t count;
    int32_t count_two_step;
    int32_t preamble_end;  ///< first preamble after the partitions
    uint8_t nonsul_mask;   ///< features of the partitions that are not SUL-only
    int8_t msga_cfg_idx;   ///< msgA configuration of the BWP's two-step RACH, -1 none
    NrPrachFeature part[NR_MAX_FEATURE_PARTITIONS];
} NrBwpPrachFeatures;

/// One msgA PUSCH configuration.
typedef struct NrMsgaConfig {
    uint8_t mcs;
    uint8_t time_offset; ///< slots from the RO
    uint16_t n_rb;
    uint8_t guard_band;
    uint8_t fdm_idx;      ///< index of 1, 2, 4, 8
    uint16_t group_width; ///< (RBs + guard) << FDM index
    uint16_t first_rb;    ///< absolute RB
    uint8_t mapping_type_b;
    uint8_t start_symb;
    uint8_t n_symb;
    int16_t data_scrambling_idx; ///< -1 none
    uint8_t tf_precoding;
    int32_t dmrs_scid0; ///< -1 none
    uint8_t dmrs_add_pos;
    uint8_t dmrs_max_len;
    uint8_t dmrs_cdm_group; ///< 0, 1, 2 both
    uint8_t dmrs_ports_idx; ///< index of 1, 2, 4, 8
    int32_t units_per_occ;  ///< PUSCH resource units of one occasion time
    uint8_t *map_used;      ///< per slot of 2 frames: a PUSCH occasion time (owned)
    int8_t *map_frame_off;  ///< frames between the RO and the PUSCH occasion
    int32_t units_per_frame;
    int32_t preambles_per_unit;
} NrMsgaConfig;

/// One RACH occasion that carries two-step preambles.
typedef struct NrTwoStepRo {
    int32_t ro;  ///< f + o x FDM count
    uint8_t fdm; ///< frequency index f
    int16_t unit[NR_MAX_MSGA_CONFIG]; ///< PUSCH resource unit per msgA configuration
} NrTwoStepRo;

/// Two-step RACH of the cell.
typedef struct NrTwoStepRach {
    uint8_t enabled;
    uint8_t shared_ro;
    uint8_t msga_rsrp_threshold; ///< dBm + 156
    uint8_t cb_per_ssb_per_sro;  ///< two-step preambles per SSB per shared RO
    uint8_t preambles_per_ro;    ///< two-step preambles per RO
    uint8_t first_preamble;
    uint8_t ssb_mask_index;
    int32_t total_preambles;
    uint16_t msgb_window; ///< slots
    uint8_t msgb_window_over_10ms;
    uint8_t msgb_mcs;
    uint8_t msgb_tb_scaling;
    NrTwoStepRo *ro; ///< owned
    int32_t ro_count;
    NrMsgaConfig msga[NR_MAX_MSGA_CONFIG];
    int32_t n_msga;
} NrTwoStepRach;

/// PDCCH-order PRACH parameters.
typedef struct NrPdcchOrderPrach {
    uint8_t configured;
    uint8_t preamble_type; ///< 1 CB random, 2 CB given, 3 CF given
    int8_t sul_ind;        ///< -1 last, 0 normal UL, 1 SUL
    int8_t ssb_index;      ///< -1 any
    uint8_t prach_mask_index;
} NrPdcchOrderPrach;

/// Channel set of a cell that uses a SUL carrier.
typedef struct NrSulChannels {
    uint8_t pucch; ///< 0 normal only, 1 SUL only
    uint8_t pusch; ///< 0 normal only, 1 SUL only, 2 both
    uint8_t srs;
} NrSulChannels;

/// SUL use of a cell (`sul` object).
typedef struct NrSulUse {
    uint8_t present;
    int32_t cell_id;
    int8_t q_rx_lev_min;
    int8_t prach_index; ///< into the SUL cell's `sul_prach` list, -1 none
    uint8_t prach_rsrp_threshold; ///< dBm + 156
    NrSulChannels channels;
    NrSulChannels channels_prach_on_sul;
    float pusch_switch_snr_threshold;
    float pusch_switch_hysteresis;
} NrSulUse;

/// The random-access configuration of a cell.
typedef struct NrPrachCfg {
    uint8_t table; ///< NR_PRACH_TABLE_*
    const NrPrachConfigRow *row;
    uint8_t l_ra_idx; ///< 0 839, 1 139, 2 571, 3 1151
    uint8_t prach_mu; ///< msg1 numerology (short formats)
    uint8_t is_short;
    int16_t duration_slots; ///< UL slots of one preamble
    int16_t n_rb;           ///< PRACH RBs in PUSCH RBs
    int32_t n_symb;         ///< PRACH symbols of one preamble
    uint8_t fdm_idx;
    uint16_t first_rb; ///< absolute
    NrRachOccasion *occ; ///< owned
    int32_t n_occ;       ///< occasions of one configuration period
    NrPrachSlotIndex *slot_index; ///< 20 << ul_mu entries (owned)
    uint8_t zcz;
    uint8_t restricted_set;
    uint16_t root_seq_idx;
    int16_t target_power; ///< dBm
    uint8_t trans_max_idx;
    uint8_t ramping_step_idx;
    uint8_t rar_window_idx;
    uint16_t rar_window; ///< slots
    uint8_t cr_timer_idx;
    uint8_t cr_timer;    ///< subframes
    uint8_t detect_threshold_set;
    float detect_threshold; ///< dB
    uint8_t ssb_per_ro_idx; ///< 0 "1/8" .. 7 "16"
    uint8_t cb_preambles_per_ssb;
    uint8_t cb_preambles_field; ///< the value as sent: enum index or integer
    uint8_t total_preambles;
    uint8_t preambles_per_ssb;
    uint8_t ssb_per_ro; ///< P
    uint8_t ro_per_ssb;
    uint8_t assoc_exp; ///< association period = configuration period x 2^k
    PrachConf seq[NR_PRACH_MAX_SEQ];
    int32_t n_seq;
    RaPreambleTable cf_table;
    NrPdcchOrderPrach pdcch_order;
    NrPrachPartial *sul_prach; ///< owned (cells that serve as SUL)
    int32_t sul_prach_count;
} NrPrachCfg;

/* ---- Readers (UL configuration and cell start) ---- */

/// The complete `prach` object @p pr of @p bwp (the PRACH BWP); @p bwp_obj
/// holds it and `root_sequence_index`.
void nr_parse_prach(NrCell *cell, NrUlBwp *bwp, const JSONValue *bwp_obj, const JSONValue *pr);
/// Partial `prach` object @p o into @p r for a BWP at @p bwp_start of
/// @p bwp_rbs RBs (@p pucch_rbs of PUCCH). @return 0 or -1 (printed).
int nr_parse_prach_partial(NrCell *cell, int bwp_start, int bwp_rbs, int pucch_rbs,
                           const JSONValue *o, NrPrachPartial *r);
/// `sul_prach` of the PRACH BWP (@p v may be null). @return 0 or -1.
int nr_parse_sul_prach(NrCell *cell, const NrUlBwp *bwp, const JSONValue *v);
/// Two-step RACH, feature partitions, contention-free preambles and PDCCH
/// order of @p bwp (the PRACH BWP or a BWP with its own PRACH).
void nr_parse_prach_bwp_extra(NrCell *cell, NrUlBwp *bwp, const JSONValue *bwp_obj);
/// msgA reader. @return 0 or -1 (printed).
int nr_parse_msga_config(NrCell *cell, NrMsgaConfig *m, const NrMsgaConfig *base,
                         const NrUlBwp *bwp, const JSONValue *o);
/// Maps the two-step ROs to the PUSCH resource units of msgA configuration
/// @p idx. @return 0 or -1 (printed).
int nr_bind_two_steps_prach_msga_mapping(NrCell *cell, NrTwoStepRach *ts, const JSONValue *o,
                                         int idx);
/// `feature_priorities` of the cell object. @return 0 or -1 (error
/// recorded against a value).
int nr_parse_feature_priorities(NrCell *cell, const JSONValue *obj);
/// `sul` of the cell object.
void nr_parse_sul(NrCell *cell, const JSONValue *obj);
/// Fills the PRACH fields of the demodulator configuration.
void nr_prach_fill_demod_config(const NrCell *cell, PrachConf *seq, uint8_t *count,
                                uint8_t *threshold_set, float *threshold);
/// Frees what the random-access configuration allocated.
void nr_prach_free(NrCell *cell);

/* ---- Services ---- */

/// Association exponent k of TS 38.213 8.1 for @p ro_per_period ROs of a
/// period of @p period_frames frames, @p fdm ROs in frequency, @p ssb_per_ro
/// P, @p ro_per_ssb and @p n_ssb transmitted SSBs.
int nr_prach_assoc_exp(int ro_per_period, int fdm, int ssb_per_ro, int ro_per_ssb, int n_ssb,
                       int period_frames);
/// SSBs of RO @p ro (index f + o x FDM count, counted over the association
/// period): the rank of the first one and the count (P); -1 when the RO
/// carries no SSB (it lies after the last whole mapping cycle).
int nr_prach_ro_ssb(const NrCell *cell, int ro, int *n_ssb);

#ifdef __cplusplus
}
#endif
