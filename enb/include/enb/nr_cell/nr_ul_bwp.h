/// Uplink bandwidth parts of an NR cell and their PUSCH settings: the BWP
/// list, the cell-level PUSCH receiver, power-control and link-adaptation
/// settings of the initial BWP, the DMRS/PTRS, beta-offset, DMRS-port and
/// fixed-settings readers, and the DCI 0_1 antenna-port lookup of
/// TS 38.212 Tables 7.3.1.1.2-6 to -23.
///
/// Everything here runs once per cell on the main thread inside
/// nr_cell_init() (the fixed-settings reader also on a UE's copy of a BWP).
/// Errors reported against a configuration value end the process with
/// status 10, whole-list errors with status 1 (config_error_exit());
/// warnings print and the start goes on.
#pragma once

#include "common/json.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_cell/nr_prach_cfg.h"
#include "enb/nr_cell/nr_pucch_cfg.h"
#include "enb/nr_cell/nr_srs_cfg.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

enum {
    NR_MAX_UL_BWP = 10,      ///< BWP #0 and 9 dedicated BWPs
    NR_PUSCH_MAX_LAYERS = 8, ///< DMRS port entries of a DMRS record
    NR_UL_SLICE_ROW = 65,    ///< per-slice row: the limit and 64 per-slot copies
    NR_PUSCH_MCS_TABLES = 5, ///< NR_MCS_TABLE_64QAM .. NR_MCS_TABLE_TP_64QAM_LOW_SE
    NR_HARQ_MODE_B_ALL = -2, ///< every UL HARQ process in HARQ mode B
};

/// UL BWP access restriction (`ul_bwp_access`), as for the DL BWPs.
enum {
    NR_UL_BWP_ACCESS_ALL = 0,
    NR_UL_BWP_ACCESS_NORMAL = 1,
    NR_UL_BWP_ACCESS_REDCAP = 2,
};

/// PUSCH DMRS and PTRS settings of one mapping type (also of a configured
/// grant). A reader starts from the current values, so it only changes
/// what its object names.
typedef struct NrPuschDmrs {
    uint8_t present;
    uint8_t type;    ///< DMRS type - 1
    uint8_t add_pos; ///< 0..3
    uint8_t max_len; ///< 1..2
    int32_t scid[2]; ///< -1: cell id
    uint8_t low_papr;
    int16_t n_id_rs; ///< -1: cell id
    uint8_t group_hopping_disabled;
    uint8_t sequence_hopping;
    uint8_t tp_present;       ///< DMRS settings for transform precoding given
    int32_t pi2_bpsk_scid[2]; ///< -1: cell id
    /* PTRS */
    uint8_t ptrs_present;
    uint16_t ptrs_freq_density[2]; ///< RB thresholds
    uint8_t ptrs_time_density[3];  ///< MCS thresholds
    uint8_t ptrs_freq_density_given;
    uint8_t ptrs_time_density_given;
    uint8_t ptrs_power;
    uint8_t ptrs_re_offset;
    uint8_t ptrs_dmrs_assoc;
    uint8_t ptrs_sample_density_given;
    uint16_t ptrs_sample_density_tp[5];
    uint8_t ptrs_time_density_tp; ///< 1..2
    /* ports of a fixed layer count */
    uint8_t n_cdm_groups; ///< CDM groups without data
    uint8_t ports[NR_PUSCH_MAX_LAYERS];
    uint8_t dmrs_len; ///< 1..2
} NrPuschDmrs;

/// One beta-offset set: TS 38.213 Table 9.3-1 (HARQ-ACK) and 9.3-2 (CSI)
/// indices.
typedef struct NrBetaOffsets {
    uint8_t ack[3];  ///< up to 2 bits, 3 to 11 bits, more than 11 bits
    uint8_t csi1[2]; ///< CSI part 1: up to 11 bits, more
    uint8_t csi2[2]; ///< CSI part 2: up to 11 bits, more
} NrBetaOffsets;

/// A PUSCH configured grant of a UL BWP (or the CG of small data).
typedef struct NrCgConfig {
    uint8_t enabled;
    uint8_t sdt;
    NrPuschDmrs dmrs;
    uint8_t tf_precoding;
    uint8_t mcs_table; ///< 0 64QAM, 1 256QAM, 2 64QAM low SE
    uint8_t ra_type;   ///< 0 type 0, 1 type 1
    uint8_t rbg_size;  ///< 0 configuration 1, 1 configuration 2
    NrRbgConfig rbg;   ///< type 0
    uint8_t n_layer;
    uint8_t tpmi;
    uint8_t dynamic_beta_offsets;
    NrBetaOffsets beta[4];
    uint8_t mcs;
    uint16_t l_crb;     ///< RBs of one occasion
    uint16_t first_rb;  ///< absolute RB of frequency position 0
    uint8_t period_idx; ///< index in the periodicity table
    uint8_t max_retrans;
    uint8_t n_pos;        ///< frequency positions
    uint8_t config_type;  ///< 0 type 1, 1 type 2 at once, 2 type 2 by DCI
    int32_t period;       ///< slots
    float skip_threshold; ///< dB
    int16_t p0_nominal;   ///< dBm
    int32_t type2_deact_threshold;
    uint8_t *occ_map;      ///< n_pos x period entries: 0 usable, 3 not (owned)
    uint8_t *slot_scratch; ///< min(period, slots of 20 ms) entries (owned)
} NrCgConfig;

/// One UL BWP of a cell. Index 0 is the initial BWP (bwp id 0).
typedef struct NrUlBwp {
    int32_t index;
    int32_t bwp_id;
    uint16_t rb_start;
    uint16_t rb_count;
    uint16_t bw_mhz;
    uint8_t access;              ///< NR_UL_BWP_ACCESS_*
    uint8_t has_prach;           ///< holds the complete PRACH configuration
    uint8_t own_prach;           ///< own random-access resources without a configuration index
    uint8_t half_duplex_allowed; ///< half-duplex RedCap UEs may use it (`half_duplex`)
    /* PUSCH */
    uint8_t group_hopping;
    uint8_t tf_precoding;
    uint8_t msg3_tf_precoding;
    uint8_t mcs_table;    ///< 0 64QAM, 1 256QAM, 2 64QAM low SE
    uint8_t mcs_table_tp; ///< with transform precoding
    uint8_t tp_pi2_bpsk;
    uint8_t ra_type;         ///< 0 type 0, 1 type 1, 2 dynamic switch
    uint8_t rbg_size;        ///< 0 configuration 1, 1 configuration 2
    NrRbgConfig rbg;         ///< with resource allocation type 0 or dynamic switch
    uint8_t tx_config;       ///< 0 codebook, 1 non-codebook
    uint8_t codebook_subset; ///< 0 full+partial+non-coherent, 1 partial+non-coherent, 2
                             ///< non-coherent
    uint8_t cb_srs_ports;    ///< ports of the first codebook SRS resource (1 when none)
    uint8_t ncb_srs_resources;
    uint8_t auto_n_layer; ///< layer count of the automatic SRS set (1 without)
    uint8_t max_rank;     ///< 1..4
    uint8_t full_power_mode;
    uint8_t n_layer;         ///< fixed layer count, 0: chosen by the scheduler
    uint8_t tpmi;            ///< fixed TPMI (codebook)
    uint32_t ncb_sri_bitmap; ///< fixed SRS resources (non-codebook), bit i: resource i
    NrPuschDmrs dmrs[2];     ///< mapping type A, mapping type B
    uint8_t single_dmrs;     ///< the DMRS settings came from the PUSCH object itself
    uint8_t max_mcs;
    uint8_t msg3_mcs;
    int16_t data_scid; ///< -1: cell id
    uint8_t dynamic_beta_offsets;
    NrBetaOffsets beta[4]; ///< set 0 also without dynamic beta offsets
    uint8_t dci_beta_offset_indicator;
    uint8_t uci_scaling; ///< index of 0.5, 0.65, 0.8, 1
    uint8_t allow_no_ul_sch;
    float dtx_snr_threshold;    ///< dB
    uint8_t aggregation_factor; ///< index in {1, 2, 4, 8}
    uint8_t tdra_rep_num;       ///< index in {1, 2, 3, 4, 7, 8, 12, 16, 20, 24, 28, 32}
    uint8_t available_slot_counting;
    uint8_t msg3_rep_num;            ///< index in {1, 2, 3, 4, 7, 8, 12, 16}
    uint8_t msg3_rep_num_field;      ///< the index when below 4, else 0
    uint8_t msg3_rep_mcs;            ///< 0..31
    uint8_t msg3_rep_mcs_field;      ///< the MCS when below 4, else 0
    int32_t msg3_rep_rsrp_threshold; ///< dBm + 156
    uint8_t freq_hopping;
    uint16_t freq_hopping_offset; ///< RBs
    uint8_t n_scid;
    uint8_t force_rv0;
    /* fixed allocation, over the slots of 20 ms (owned, duplicated per BWP) */
    int32_t n_fixed_slots;
    uint8_t *fixed_alloc;
    uint16_t *fixed_rb_start;
    uint16_t *fixed_l_crb;
    int8_t *fixed_mcs; ///< -1: automatic
    int32_t fixed_fer; ///< rint(65536 x target), -1: none
    /* slices: NR_UL_SLICE_ROW entries per S-NSSAI of the cell (owned) */
    int32_t n_slices;
    uint16_t *slice_max_l_crb;
    /* PUCCH and SRS */
    NrBwpPucch pucch;
    NrBwpSrs srs;
    /* random access and configured grant */
    NrPrachPartial prach_partial; ///< own PRACH resources (own_prach)
    NrBwpPrachFeatures features;  ///< feature partitions of the BWP's preambles
    NrCgConfig cg_config;
} NrUlBwp;

/// LDPC decoder settings of one modulation group.
typedef struct NrLdpcDecCfg {
    uint8_t max_its;
    uint8_t fast_path;
    uint8_t n_fast_its;
} NrLdpcDecCfg;

/// Cell-level uplink settings, read from the `pusch` object of the initial
/// BWP.
typedef struct NrPuschCellCfg {
    /* default time allocation */
    uint8_t mapping_type_b;
    uint8_t start_symb;
    uint8_t n_symb;
    uint8_t min_ul_symb; ///< UL symbols a slot needs to carry a PUSCH
    uint8_t partial_slots;
    uint8_t repetition_in_use;
    /* receiver */
    NrLdpcDecCfg ldpc[2]; ///< low, high modulation orders
    uint8_t ldpc_pivot;   ///< 0 none, 1 QPSK .. 5 1024QAM
    uint8_t dc_carrier_correction;
    uint8_t polar_decoder; ///< 0 sc, 1 ca_scl, 2 adaptive
    uint8_t x_overhead;    ///< 0, 6, 12 or 18
    uint8_t irc;
    float pmax_min_coderate;
    uint8_t pmax_mcs[NR_PUSCH_MCS_TABLES]; ///< per MCS table
    /* power control */
    int16_t p0_nominal_with_grant;
    uint8_t alpha; ///< index of 0, 0.4 .. 1
    uint8_t msg3_alpha;
    int8_t msg3_delta_power;
    uint8_t dpc; ///< closed-loop power control towards dpc_snr_target
    float dpc_snr_target;
    float dpc_p_max;
    float dpc_epre_max; ///< NaN: none
    float rank1_phr_threshold;
    /* link adaptation */
    float snr_adapt_retx;
    float snr_adapt_step;       ///< block error target x retransmission step
    float snr_adapt_step_lowse; ///< the same with the low-SE table
    float snr_adapt_amp;
    float snr_conv_speed;
    uint8_t phr_link_adaptation;
    float ta_upd_snr_threshold;
    int32_t initial_tb_len;
    /* frequency hopping */
    uint8_t freq_hopping;
    uint8_t n_freq_hopping_offsets;
    uint16_t freq_hopping_offsets[4];
    uint8_t freq_hopping_index;
    /* HARQ */
    uint8_t n_harq_process; ///< 16 or 32
    int64_t harq_mode_b;    ///< NR_HARQ_MODE_B_ALL, else a mask of processes (0 none)
    /* forced allocation */
    uint16_t forced_l_crb; ///< 0: none
    uint16_t forced_rb_start;
} NrPuschCellCfg;

/* ---- UL BWP list (start step 32) ---- */

/// The uplink configuration of @p cell from its configuration object:
/// every UL BWP with its PUSCH settings, the cell-level PUSCH settings and
/// the checks of the list as a whole. Needs the DL BWPs and the TDD pattern.
void nr_cell_parse_ul_config(NrCell *cell, const JSONValue *obj);
/// Frees what the UL configuration allocated.
void nr_cell_ul_bwp_free(NrCell *cell);
/// The UL BWP of @p bwp_id, or null.
NrUlBwp *nr_cell_get_ul_bwp(NrCell *cell, int bwp_id);

/// Highest MCS of @p table (NR_MCS_TABLE_*) with modulation order 2 or less
/// whose code rate x 2048 does not exceed rint(@p coderate x 2048); 0 when
/// none does.
int nr_pusch_pmax_mcs(int table, double coderate);

/* ---- PUSCH readers ---- */

/// `p0` values: a mandatory even integer in [-202:@p max] ("value must be
/// even"). @return 0 or -1 (error recorded).
int nr_json_get_p0(const JSONValue *obj, const char *name, int max, int *out);
/// DMRS/PTRS keys of @p o into @p d for @p bwp; exits on error.
void nr_pusch_parse_dmrs(const NrUlBwp *bwp, NrPuschDmrs *d, const JSONValue *o);
/// Beta-offset keys of @p o into @p b; exits on error.
void nr_pusch_parse_beta_offsets(NrBetaOffsets *b, const JSONValue *o);
/// Default beta offsets of a reset set: HARQ-ACK 9, CSI from the BWP's
/// maximum rank and MCS tables.
void nr_pusch_default_beta_offsets(const NrUlBwp *bwp, NrBetaOffsets *b);
/// DMRS-port keys of @p o into @p d for @p n_layer layers. @return 0 or -1
/// (error recorded).
int nr_pusch_parse_dmrs_ports(int tf_precoding, int n_layer, NrPuschDmrs *d, const JSONValue *o);
/// Fixed PUSCH settings of @p o (a `pusch` object) into @p bwp; any failure
/// clears the fixed layer count. @param mu cell numerology
/// @param mapping_type_b cell default mapping type
/// @return 0 or -1 (error recorded)
int nr_pusch_parse_fixed(int mu, int mapping_type_b, NrUlBwp *bwp, const JSONValue *o);

/* ---- DCI 0_1 antenna ports ---- */

/// One row of a TS 38.212 UL antenna-port table.
typedef struct NrUlAntPortRow {
    int8_t n_cdm_groups; ///< CDM groups without data, -1 for a reserved value
    uint8_t n_front;     ///< front-load symbols (1 where the table has no such column)
    uint8_t ports[4];    ///< rank entries
} NrUlAntPortRow;

/// The table of Tables 7.3.1.1.2-6 to -23 for a combination, or null when
/// there is none (@p dmrs_type 1 or 2). @param[out] n_rows its values.
const NrUlAntPortRow *nr_ul_ant_port_table(int tf_precoding, int dmrs_type, int max_len, int rank,
                                           int *n_rows);

/// The DCI 0_1 antenna-ports value of a DMRS port set, or -1.
/// @param start 0: search the tables; non-zero: the single-port shortcut
/// @param dmrs_type stored form (0 type 1, 1 type 2)
/// @param dmrs CDM groups without data, DMRS length and the port of each layer
/// @param even_ports with the shortcut: only even ports, @p offset added
int find_ul_dci_ant_port(int start, int tf_precoding, int dmrs_type, int max_len, int rank,
                         const NrPuschDmrs *dmrs, int even_ports, int offset);

#ifdef __cplusplus
}
#endif
