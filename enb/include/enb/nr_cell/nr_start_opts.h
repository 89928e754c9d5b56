/// Cell-level options that the NR cell start reads itself, in its order:
/// cell selection, barring and MBS broadcast of a standalone cell, the
/// per-band power limits, UE and bearer limits, test modes, HARQ-ACK
/// codebook limits, SR period and SUL service, RRC release options, GBR
/// admission, the SRB and DRB templates, carrier aggregation, NR-DC and
/// neighbour lists, and a few ASN.1 values given in the configuration.
///
/// Each reader takes the cell being built and its configuration object and
/// runs on the main thread during nr_cell_init(). A bad value ends the
/// process with its positioned error (status 10); the SR-period, SUL and
/// common-PUCCH checks end it through config_error_exit() (status 1).
#pragma once

#include "common/json.h"
#include "enb/nr_cell/nr_drb.h"
#include "libltephy/rb_alloc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct LteNcell LteNcell;

enum {
    NR_MBS_MAX_MRB = 255,
    NR_TEST_MODE_NONE = 0,
    NR_TEST_MODE_PUSCH = 1,
    NR_TEST_MODE_PDSCH = 2,
    NR_TEST_MODE_LOAD = 3,
    NR_SUL_SOURCE = 1,   ///< `sul_config.type`: the cell uses a SUL cell
    NR_SUL_SERVE = 2,    ///< `sul_config.type`: the cell serves as SUL
    NR_ASE_ABSENT = 255, ///< additional_spectrum_emission not set
};

/// One MBS broadcast session (`mtch`.`sessions` entry).
typedef struct NrMbsSession {
    uint8_t tmgi_plmn[3];
    uint32_t service_id; ///< 24 bits
    uint8_t nid_present;
    uint64_t nid;
    uint8_t mcs;
    uint8_t al_index;
} NrMbsSession;

/// One MRB template (`mrb` entry).
typedef struct NrMrbConfig {
    uint8_t qi;         ///< 5QI
    uint8_t pdcp_sn_12; ///< 12-bit PDCP SN (else 18)
    uint8_t rohc;
    int32_t max_cid;
    uint8_t profile_0001;
    uint8_t profile_0002;
    uint8_t force_ipv4_zero_udp_checksum;
    int32_t ir_period;
    uint8_t t_reordering_present;
    int8_t t_reordering; ///< index of rrc_nr_mrb_t_reordering
    uint8_t rlc_sn_6;    ///< 6-bit RLC SN (else 12)
    uint8_t t_reassembly_present;
    int8_t t_reassembly; ///< index of rrc_nr_t_reassembly
    Nr5qiQos qos;
    int32_t tx_fifo_size; ///< bytes
} NrMrbConfig;

/// MBS broadcast of a standalone cell (`mbs`.`broadcast`).
typedef struct NrMbsBroadcast {
    uint8_t enabled;
    /* MCCH */
    int8_t mcch_repetition_period; ///< index of 1, 2, 4 ... 256 frames
    int32_t mcch_repetition_offset;
    int32_t mcch_window_start_slot;
    int8_t mcch_window_duration;     ///< index of 2, 4, 8, 10, 20, 40, 80, 160, 1 slots
    int8_t mcch_modification_period; ///< index of 2, 4, 8 ... 65536 frames
    uint8_t mcch_mcs;
    uint8_t mcch_al_index;
    /* MTCH */
    int8_t mtch_ssb_mapping_window; ///< index of 10, 20, 32, 64, 128, 256 ms
    uint8_t mtch_default_mcs;
    uint8_t mtch_default_al_index;
    uint16_t mtch_max_l_crb;
    NrMbsSession *sessions; ///< owned
    int32_t session_count;
    /* SIB20 */
    int8_t sib20_si_periodicity; ///< index of 8 .. 512 frames
    uint8_t sib20_si_value_tag;
    NrMrbConfig *mrb; ///< owned
    int32_t mrb_count;
    struct NrMbsCell *state; ///< sessions and MCCH of the cell (enb/nr_mac/nr_mbs.h), owned
} NrMbsBroadcast;

/// Test mode of the cell (`test_mode`).
typedef struct NrTestMode {
    uint8_t type; ///< NR_TEST_MODE_*
    int32_t rnti; ///< -1 none
    int32_t ue_count;
    uint8_t dl;
    uint8_t ul;
    uint8_t alloc_resources;
    uint8_t pdsch_harq_ack_disable;
    uint8_t random_data;
} NrTestMode;

/// Test-mode PDSCH (`tm_pdsch`).
typedef struct NrTmPdsch {
    uint8_t enabled;
    uint8_t boosted;
    int32_t rb_start;
    int32_t l_crb;
    uint8_t mcs;
    uint8_t deboosted_mcs;
    RbAlloc boosted_rbs;   ///< owned ranges
    RbAlloc deboosted_rbs; ///< owned ranges (the one range without boosting)
    float boosted_amp;
    float deboosted_amp;
} NrTmPdsch;

/// Boosted RBG bitmap of a test-mode PDSCH (bit N - 1 - i: RBG i, N the RBG
/// count of the range @p rb_start, @p l_crb at RBG size @p rbg_size).
/// @return the number of boosted RBGs, 0 when none can be boosted
int nr_tm_pdsch_boosted_rbgs(uint32_t *bitmap, int rb_start, int l_crb, int rbg_size,
                             double boosted_ratio);

/* Readers, by start step. */
/// Step 20: cell selection, NTN checks, SIB keys, barring and MBS of a
/// standalone cell; the barring and reselection defaults of another cell.
void nr_cell_parse_sa_options(NrCell *cell, JSONValue *obj);
/// Step 21: `p_max` and `additional_spectrum_emission` per band.
void nr_cell_parse_band_power(NrCell *cell, const JSONValue *obj);
/// Steps 22 and 23: `high_speed_config`, the UE and DRB limits, the test
/// modes and the HARQ-ACK codebook limits.
void nr_cell_parse_limits(NrCell *cell, const JSONValue *obj);
/// Step 31: `sr_period`, `simultaneous_sr_csi`, `serve_as_sul`.
void nr_cell_parse_sr_sul(NrCell *cell, const JSONValue *obj);
/// Step 36: `rar_backoff_index`.
void nr_cell_parse_rar_backoff(NrCell *cell, const JSONValue *obj);
/// Step 39: `t304`, `rrc_redirect`, `ignore_ue_as_release`.
void nr_cell_parse_release_options(NrCell *cell, const JSONValue *obj);
/// Step 40: GBR admission settings and `alternate_retx_scheme`.
void nr_cell_parse_gbr_options(NrCell *cell, const JSONValue *obj);
/// Step 47: CFRA, the SRB and DRB templates and the SCells.
void nr_cell_parse_bearer_options(NrCell *cell, JSONValue *obj);
/// Step 49: the common PUCCH resource of each UL BWP against the TDD
/// pattern (standalone cells).
void nr_cell_check_common_pucch(NrCell *cell);
/// Step 50: `nr_dc_scg_cell_list`.
void nr_cell_parse_nr_dc_scg_list(NrCell *cell, const JSONValue *obj);
/// Step 54: `ncell_list`.
void nr_cell_parse_ncell_list(NrCell *cell, const JSONValue *obj);
/// Step 55: the fallback defaults, `forced_ue_nr_cap` and
/// `rrc_release_cell_reselection_priorities`.
void nr_cell_parse_forced_values(NrCell *cell, const JSONValue *obj);
/// Frees what the readers above allocated.
void nr_cell_start_opts_free(NrCell *cell);

/// First symbol of the common PUCCH resource of row @p index of TS 38.213
/// Table 9.2.1-1 (0 .. 15).
int nr_pucch_common_first_symbol(int index);

#ifdef __cplusplus
}
#endif
