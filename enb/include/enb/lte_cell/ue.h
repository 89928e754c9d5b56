/// The UE registry: the context every served UE has (UECommon, extended by
/// LteUeCtx for an LTE UE), its serving cells, the RNTI and UE identifier
/// allocators, the lookups by RNTI and by identifier, allocation and freeing,
/// state changes with their per-cell counters, the UE timers, the UE-scoped
/// log helpers and the UE table printers.
///
/// Threading: everything here runs on the base station's main thread and
/// takes no lock.
#pragma once

#include "network/cn_select.h"

#include "api/com.h"
#include "common/log.h"
#include "common/timer.h"
#include "enb/engine/enb_ue_stats.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_mac/dl_data.h"
#include "enb/lte_mac/dl_harq.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_mac/ul_prep.h"
#include "l2/rb.h"
#include "libltephy/harq_result.h"
#include "libcutils/hash_map.h"
#include "libcutils/list.h"
#include "network/network.h"
#include "network/x2ap.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;
typedef struct CellCommon CellCommon;
typedef struct LteCell LteCell;
typedef struct LteDrbConfig LteDrbConfig;
/// The base station's RNTI bitmap with its last allocated RNTI (EnbCtx).
typedef struct RntiAllocator RntiAllocator;

/// UE kinds (UECommon::type).
typedef enum UeType {
    UE_TYPE_LTE = 1,
    UE_TYPE_NBIOT = 2,
    UE_TYPE_NR = 3,
} UeType;

/// UE states (UECommon::state), counted per cell in stats.ue_state.
typedef enum UeState {
    UE_STATE_RA = 0,           ///< preamble received, response pending or sent
    UE_STATE_RECV_MSG3 = 1,    ///< waiting for Msg3
    UE_STATE_SEND_UECRI = 2,   ///< contention resolution to send
    UE_STATE_CONN_SETUP = 3,   ///< connection setup sent on the CCCH
    UE_STATE_CONNECTED = 4,    ///< connected
    UE_STATE_STOPPED = 5,      ///< connected, not scheduled
    UE_STATE_DISCONNECTED = 6, ///< the state of a new context
    UE_STATE_INACTIVE = 7,     ///< NR UEs only
    UE_STATE_COUNT = 8,
} UeState;

enum {
    /// RNTIs handed out by ue_alloc(): RNTI_UE_MIN (or RNTI_UE_MIN_BR on a
    /// cell with bandwidth-reduced access) up to RNTI_UE_MAX included.
    RNTI_UE_MIN = 61,
    RNTI_UE_MIN_BR = 2401,
    RNTI_UE_MAX = 0xFFF3,
    /// Base-station UE identifiers are 24-bit.
    ENB_UE_ID_MASK = 0xFFFFFF,
    /// Serving cells of a UE: index 0 is the primary cell.
    UE_SERV_CELL_MAX = 32,
    /// Serving-cell indices of an LTE UE without the 32-cell capability.
    UE_SERV_CELL_IDX_LTE = 8,
    /// Default maximum DRB counts by UE kind.
    UE_MAX_DRB_LTE = 8,
    UE_MAX_DRB_NR = 29,
    UE_MAX_DRB_NBIOT = 0,
};

/// One serving cell of an LTE UE.
typedef struct UeServCell {
    LteCell *cell;           ///< the serving cell
    struct LteUeCtx *ue;     ///< the UE
    uint64_t icic_edge_mask; ///< ICIC cell-edge mask, 0 in the cell centre
    int32_t serv_cell_index; ///< 0 for the primary cell
    int32_t sched_elem_idx;  ///< scheduling element of the cell, -1 none
    uint8_t active;          ///< 0 inactive, 1 active, 2 deactivating
    float ul_bits_per_re;    ///< UL efficiency, bits per resource element
    float dl_bits_per_re;    ///< DL efficiency, bits per resource element
    int32_t dci_size_0_1a;   ///< payload bits of DCI formats 0 and 1A (TS 36.212 5.3.3.1)
    int32_t forced_ri;       ///< forced rank, 0 not forced
    int32_t forced_cqi;      ///< forced CQI, -1 not forced
    int32_t forced_pmi;      ///< forced PMI, -1 not forced

    /* DL HARQ processes and DL scheduling state. */
    int32_t n_dl_harq_process;               ///< processes in use of dl_harq
    DlDataTransfer dl_harq[LTE_DL_HARQ_MAX]; ///< by HARQ process number
    int8_t tm;                    ///< transmission mode 1..10, 0 unset (acts as 1)
    uint8_t cqi_table;            ///< CQI table 0 64QAM, 1 256QAM, 2 1024QAM
    uint8_t wb_cqi;               ///< last wideband CQI 0..15
    uint8_t ri;                   ///< reported rank, 0 unknown (1)
    int16_t pmi;                  ///< last PMI, negative when none is valid
    uint8_t tm910_mcs_flags;      ///< MCS-table flags of modes 9 and 10 (bit 0, bit 1)
    uint8_t alt_mcs_table;        ///< alternative MCS table of formats 1, 1B, 2, 2A
    uint8_t csi_rs_aware;         ///< the UE rate-matches around the CSI-RS
    uint8_t olla_enable;          ///< outer-loop updates apply when 1
    uint8_t cross_carrier;        ///< scheduled from another cell
    int8_t slice_idx;             ///< RAN slice of the cell, -1 none
    float olla_offset;            ///< DL outer-loop CQI offset
    float olla_cqi_offset[16];    ///< per-CQI offsets, NaN not yet used
    SchedStat mcs_stat;           ///< MCS of the new blocks
    DlAckSlot ack_slot[UE_ACK_RING]; ///< HARQ-ACK slots by feedback TTI mod UE_ACK_RING
    int64_t dl_tx_count;          ///< new blocks sent
    int64_t dl_retx_count;        ///< retransmissions sent
    uint8_t dl_ready;             ///< the DL state above is set up (sc_dl_init())

    /* UL HARQ processes, PHICH schedule and UL scheduling state. */
    int32_t n_ul_harq_process;                      ///< processes in use of ul_harq
    UlDataTransfer ul_harq[LTE_UL_HARQ_MAX];        ///< by HARQ process number
    UePhichSlot phich_sched[LTE_PHICH_SCHED_SLOTS]; ///< by PHICH TTI mod 16
    int32_t n_ul_active;      ///< UL processes not free with data left (ue_update_ul_dl_harq())
    uint8_t ul_64qam;         ///< UL 64QAM allowed (cell `ul_64qam` and the UE's capability)
    uint8_t ul_256qam;        ///< the UL 256QAM MCS table is configured
    SchedStat ul_mcs_stat;    ///< MCS of the new UL grants
    uint8_t ul_slice;         ///< 1 + index of the cell's RAN slice of the serving cell, 0 none

    /* PUSCH results, UL link adaptation and UL MAC control elements. */
    ListHead pusch_state_list; ///< PuschState of the expected PUSCHs (next null: empty)
    LteHarqProcess *ul_soft[LTE_UL_HARQ_MAX]; ///< soft buffers of the UL processes, or null
    float ul_snr_raw;          ///< last UL SNR as measured, dB
    float ul_snr;              ///< normalised UL SNR (power headroom taken out), dB
    float ul_eff;              ///< UL efficiency of the last update, bits per RE
    uint8_t ul_eff_valid;      ///< ul_bits_per_re holds a smoothed value
    float ul_snr_adapt;        ///< adaptive SNR offset of the link adaptation, dB
    int64_t ul_crc_ok;         ///< PUSCH blocks received
    int64_t ul_crc_fail;       ///< PUSCH blocks with a bad CRC
    int64_t ul_drop;           ///< PUSCH blocks given up
    int64_t ul_rx_bytes;       ///< bytes of the blocks received
    SchedStat ul_mer[5];       ///< MER (dB) by modulation code 0..4
    LteHarqResult ul_turbo;    ///< decoder iterations of the received blocks
    uint8_t phr_received;      ///< a power headroom report was received
    int8_t phr_db;             ///< power headroom, dB (index - 23)
    uint8_t phr_n_rb;          ///< PRBs of the PUSCH that carried it
    uint8_t phr_max_rb;        ///< PRBs the headroom allows (UL scheduler width limit)
    float phr_norm_db;         ///< headroom normalised to one PRB, dB
    float pusch_tx_power;      ///< estimated PUSCH transmit power, dBm
    float path_loss;           ///< smoothed path loss, dB
    uint8_t path_loss_valid;   ///< path_loss holds a sample

    /* UL reception preparation, PUCCH results and HARQ-ACK feedback. */
    UeScUlPrep ulp; ///< HARQ-ACK counters, smoothed DL efficiency

    /* Dedicated PHY resources: SR, CQI, SRS, UCI occasions, SPS. */
    UeScRes res; ///< CQI, SRS, UCI occasion pattern, CQI state

} UeServCell;

/// One entry of a UE's supported E-UTRA band list (supportedBandListEUTRA).
typedef struct UeBandCaps {
    uint16_t band;       ///< bandEUTRA
    uint8_t half_duplex; ///< halfDuplex
    uint8_t dl_256qam;   ///< 256QAM in downlink
    uint8_t dl_1024qam;  ///< 1024QAM in downlink
    uint8_t ul_64qam;    ///< 64QAM in uplink
    uint8_t ul_256qam;   ///< 256QAM in uplink
    int8_t power_class;  ///< dBm (23 by default)
} UeBandCaps;

enum {
    BAND_COMB_MAX_CC = 12, ///< component carriers of one DL entry
};

/// UL entry of a band in a band combination.
typedef struct BandCombUl {
    uint8_t n_cc_ul; ///< component carriers (from the CA bandwidth class)
    uint8_t mimo_ul; ///< MIMO layers
    /* NR bands: the feature set of this entry and its resolved values. */
    uint8_t bw_class;  ///< ca-BandwidthClassUL-NR
    int16_t fs_index;  ///< FeatureSetUplinkId (1-based), 0 no UL in this entry
    uint16_t nr_bw;    ///< channel-bandwidth bitmap (NrUeBandCaps layout)
    uint8_t nr_scs;    ///< spacing class
} BandCombUl;

/// DL entry of a band in a band combination.
typedef struct BandCombDl {
    uint8_t mimo[BAND_COMB_MAX_CC];            ///< MIMO layers per component carrier
    uint8_t four_layer_tm34[BAND_COMB_MAX_CC]; ///< four-layer TM3/TM4 per component carrier
    uint8_t n_cc_dl;                           ///< component carriers (from the CA bandwidth class)
    /* NR bands: the feature set of this entry and its resolved values. */
    uint8_t bw_class;                    ///< ca-BandwidthClassDL-NR
    int16_t fs_index;                    ///< FeatureSetDownlinkId (1-based), 0 no DL in this entry
    uint16_t nr_bw[BAND_COMB_MAX_CC];    ///< channel-bandwidth bitmaps (NrUeBandCaps layout)
    uint8_t nr_scs;                      ///< spacing class
} BandCombDl;

/// One band of a band combination.
typedef struct BandCombBand {
    uint16_t band;  ///< E-UTRA or NR band
    uint8_t nr;     ///< NR band (MR-DC combinations only)
    BandCombUl *ul; ///< owned
    int32_t n_ul;
    BandCombDl *dl; ///< owned
    int32_t n_dl;
    uint8_t srs_switch; ///< NR: SRS antenna-switching class (supportedSRS-TxPortSwitch), 4 none
} BandCombBand;

/// One band combination: its bands.
typedef struct BandComb {
    BandCombBand *bands; ///< owned
    int32_t count;
    /* NR UL Tx switching (two-band combinations of the UplinkTxSwitch list). */
    uint8_t ul_tx_switch;          ///< switching applies
    uint8_t ul_tx_switch_option;   ///< uplinkTxSwitching-OptionSupport-r16 + 1, 0 absent
    uint8_t ul_tx_switch_boost;    ///< uplinkTxSwitchingPowerBoosting-r16 + 1, 0 absent
    uint8_t ul_tx_switch_r17[2];   ///< release-17 switching values + 1, 0 absent
} BandComb;

/// One DL feature set of featureSetsEUTRA-r15 with its per-CC entries resolved.
typedef struct UeFeatureSetDl {
    uint8_t mimo[BAND_COMB_MAX_CC];            ///< MIMO layers per component carrier
    uint8_t four_layer_tm34[BAND_COMB_MAX_CC]; ///< four-layer TM3/TM4 per component carrier
    uint8_t n_cc;                              ///< component carriers
    int32_t index;                             ///< FeatureSetDL index (1 = first entry)
} UeFeatureSetDl;

/// One UL feature set of featureSetsEUTRA-r15.
typedef struct UeFeatureSetUl {
    uint8_t n_cc;    ///< component carriers
    uint8_t mimo_ul; ///< smallest UL MIMO layer count over its carriers
    int32_t index;   ///< FeatureSetUL index (1 = first entry)
} UeFeatureSetUl;

/// The LTE capability items a UE context keeps (from UE-EUTRA-Capability).
/// Flags are 1 when the UE reported the feature; cleared before every decode.
typedef struct UeEutraCaps {
    int8_t as_release;           ///< accessStratumRelease: rel8 0 ... rel17 9, newer (or ignored) 10
    LteUeCategoryInfo cat_ie;    ///< category IEs as received (LTE_UE_CAT_ABSENT when absent)
    int8_t ue_category_dl;       ///< effective DL category, LTE_UE_CAT_M1 for M1
    int8_t ue_category_ul;       ///< effective UL category, LTE_UE_CAT_M1 for M1
    uint8_t cat_valid;           ///< the effective categories are set
    int32_t dl_tb_bytes_tti;     ///< DL category row: max DL-SCH bits in a TTI, bytes
    int64_t dl_soft_bits;        ///< DL category row: total soft channel bits
    int32_t dl_max_layers;       ///< DL category row: max layers
    int32_t ul_tb_bytes_tti;     ///< UL category row: max UL-SCH bits in a TTI, bytes
    int32_t ul_tb_bytes;         ///< UL category row: max UL-SCH bits per block, bytes
    int32_t rel8_layers;         ///< layers of the Release 8 category (1, 2 or 4)
    /* Feature-group indicators (1 also when featureGroupIndicators is absent). */
    uint8_t fgi1, fgi2, fgi4_short_drx, fgi5_long_drx, fgi16_periodic_meas, fgi30_ho_fdd_tdd,
            fgi31_mfbi, fgi28_ttib, fgi29_sps;
    uint8_t fgi103_fdd, fgi103_tdd, fgi107_fdd, fgi107_tdd, fgi108_fdd, fgi108_tdd, fgi104_tdd;
    /* Other items, named after their IEs. */
    uint8_t rohc_profiles;     ///< supportedROHC-Profiles: bit 0 0x0001, bit 1 0x0002, bit 2 0x0004
    int32_t max_rohc_sessions; ///< maxNumberROHC-ContextSessions, contexts (0: not reported)
    uint8_t ue_specific_ref_sigs;       ///< ue-SpecificRefSigsSupported
    uint8_t enhanced_dual_layer_fdd_r9; ///< enhancedDualLayerFDD-r9
    uint8_t enhanced_dual_layer_tdd_r9; ///< enhancedDualLayerTDD-r9
    uint8_t rach_report_r9;             ///< rach-Report-r9
    uint8_t tm9_with_8tx_fdd_r10;       ///< tm9-With-8Tx-FDD-r10
    uint8_t cross_carrier_sched_r10;    ///< crossCarrierScheduling-r10
    uint8_t logged_meas_idle_r10;       ///< loggedMeasurementsIdle-r10
    uint8_t pdcp_sn_ext_r11;            ///< pdcp-SN-Extension-r11: 15-bit PDCP SN
    uint8_t rohc_context_continue_r11;  ///< supportRohcContextContinue-r11 (only with ROHC sessions)
    uint8_t multi_ack_csi_r11;          ///< multiACK-CSI-Reporting-r11
    uint8_t tdd_special_subframe_r11;   ///< tdd-SpecialSubframe-r11
    uint8_t power_pref_ind;             ///< power preference indication: bit 0 FDD, bit 1 TDD
    uint8_t e_harq_pattern_fdd_r12;     ///< e-HARQ-Pattern-FDD-r12
    uint8_t no_res_restr_ttib_r12;      ///< noResourceRestrictionForTTIBundling-r12
    uint8_t freq_band_prio_adj_r12;     ///< freqBandPriorityAdjustment-r12
    uint8_t rlc_parameters_r12;         ///< rlc-Parameters-r12: extended RLC LI field
    uint8_t extended_max_meas_id_r12;   ///< extendedMaxMeasId-r12
    uint8_t lc_sr_prohibit_timer_r12;   ///< logicalChannelSR-ProhibitTimer-r12
    uint8_t alt_tbs_indices_r12;        ///< alternativeTBS-Indices-r12
    uint8_t pdcp_sn_ext_18bits_r13;     ///< pdcp-SN-Extension-18bits-r13
    uint8_t extended_rlc_sn_so_r13;     ///< extendedRLC-SN-SO-Field-r13
    uint8_t extended_mac_len_r13;       ///< extendedMAC-LengthField-r13
    uint8_t extended_long_drx_r13;      ///< extendedLongDRX-r13
    uint8_t extended_max_object_id_r13; ///< extendedMaxObjectId-r13
    uint8_t ce_mode_b_r13;              ///< ce-ModeB-r13
    uint8_t tm9_ce_mode_a_r13;          ///< tm9-CE-ModeA-r13
    uint8_t tm6_ce_mode_a_r13;          ///< tm6-CE-ModeA-r13
    uint8_t ce_pusch_nb_max_tbs_r14;    ///< ce-PUSCH-NB-MaxTBS-r14
    uint8_t ce_pdsch_pusch_enh_r14;     ///< ce-PDSCH-PUSCH-Enhancement-r14
    uint8_t ce_pdsch_ten_proc_r14;      ///< ce-PDSCH-TenProcesses-r14
    uint8_t ce_harq_ack_bundling_r14;   ///< ce-HARQ-AckBundling-r14
    uint8_t ce_sched_enh_r14;           ///< ce-SchedulingEnhancement-r14
    uint8_t alt_tbs_index_r14;          ///< alternativeTBS-Index-r14
    uint8_t short_sps_fdd_r14;          ///< shortSPS-IntervalFDD-r14
    uint8_t short_sps_tdd_r14;          ///< shortSPS-IntervalTDD-r14
    uint8_t skip_ul_dynamic_r14;        ///< skipUplinkDynamic-r14
    uint8_t skip_ul_sps_r14;            ///< skipUplinkSPS-r14
    uint8_t data_inact_mon_r14;         ///< dataInactMon-r14
    uint8_t extended_poll_byte_r14;     ///< extendedPollByte-r14
    uint8_t rai_support_r14;            ///< rai-Support-r14
    uint8_t overheating_ind_r14;        ///< overheatingInd-r14
    uint8_t direct_scell_act_r15;       ///< directSCellActivation-r15
    uint8_t ce_cqi_alt_table_r15;       ///< ce-CQI-AlternativeTable-r15 (BR UEs)
    uint8_t ce_pdsch_64qam_r15;         ///< ce-PDSCH-64QAM-r15 (BR UEs)
    uint8_t ce_pdsch_flex_start_prb_r15; ///< ce-PDSCH-FlexibleStartPRB-CE-ModeA-r15 (BR UEs)
    uint8_t en_dc_r15;                  ///< en-DC-r15
    uint8_t event_b2_r15;               ///< eventB2-r15
    uint8_t pdcp_nr_present;            ///< pdcp-ParametersNR-r15 present
    uint8_t pdcp_nr_rohc_profiles;      ///< its ROHC profiles, bits as rohc_profiles
    uint8_t pdcp_nr_rohc_continue;      ///< rohc-ContextContinue-r15
    int32_t pdcp_nr_rohc_max_sessions;  ///< rohc-ContextMaxSessions-r15, contexts
    uint8_t pdcp_nr_out_of_order;       ///< outOfOrderDelivery-r15
    uint8_t pdcp_nr_sn_size_lo;         ///< sn-SizeLo-r15
    uint8_t ims_voice_over_nr;          ///< ims-VoiceOverNR: bit 0 FR1, bit 1 FR2
    uint8_t sa_nr_r15;                  ///< sa-NR-r15
    uint8_t eutra_5gc_r15;              ///< eutra-5GC-r15
    uint8_t ims_voice_mcg_5gc_r15;      ///< ims-VoiceOverMCG-BearerEUTRA-5GC-r15
    uint8_t rai_support_enh_r16;        ///< rai-SupportEnh-r16
    uint8_t dl_ded_msg_seg_r16;         ///< dl-DedicatedMessageSegmentation-r16
    uint8_t mps_priority_ind_r16;       ///< mpsPriorityIndication-r16
    uint8_t ul_rrc_seg_r16;             ///< ul-RRC-Segmentation-r16
    uint8_t logged_meas_idle_l1_r17;    ///< loggedMeasIdleEventL1-r17
    uint8_t logged_meas_idle_ooc_r17;   ///< loggedMeasIdleEventOutOfCoverage-r17
    UeBandCaps *bands;                  ///< supported bands in order, owned (tvk_malloc)
    int32_t band_count;                 ///< entries of bands
    /* Further items added by the capability decoder (band lists, combinations, feature sets). */
    BandComb *band_combs;         ///< supported band combinations, owned
    int32_t band_comb_count;      ///< entries of band_combs
    BandComb *mrdc_band_combs;    ///< MR-DC band combinations, owned
    int32_t mrdc_band_comb_count; ///< entries of mrdc_band_combs
    uint16_t *endc_bands;         ///< supportedBandListEN-DC-r15, owned
    int32_t endc_band_count;
    uint16_t *sa_bands;           ///< supportedBandListNR-SA-r15, owned
    int32_t sa_band_count;
    UeFeatureSetDl *fs_dl;        ///< featureSetsDL-r15 resolved, owned
    int32_t fs_dl_count;
    UeFeatureSetUl *fs_ul;        ///< featureSetsUL-r15 resolved, owned
    int32_t fs_ul_count;
    uint8_t elcid_r15;            ///< eLCID-Support-r15
    uint8_t mrdc_srb3;            ///< generalParametersMRDC: srb3
    uint8_t mrdc_split_drb_ul_both; ///< generalParametersMRDC: splitDRB-withUL-Both-MCG-SCG
} UeEutraCaps;

/// A per-UE option slot (ue_set_feature_flag()).
typedef struct UeFeatureOpt {
    int32_t configured; ///< configured value, -1 not configured
    uint8_t current;    ///< current value: 0 off, 1 or 2
} UeFeatureOpt;

/// The head of every UE context, LTE, NB-IoT or NR.
typedef struct UECommon {
    ListHead link;           ///< position in the cell's UE list
    int32_t type;            ///< UeType
    int32_t state;           ///< UeState
    EnbCtx *enb;             ///< the base station
    LogCtx *log;             ///< the base station's log
    CellCommon *cell_common; ///< primary cell
    uint16_t rnti;           ///< C-RNTI (temporary C-RNTI during random access)
    LteHashEntry rnti_node;  ///< entry of the cell's RNTI map, key: rnti (2 bytes)
    int32_t enb_ue_id;       ///< base-station-wide identifier, 24 bits
    LteHashEntry id_node; ///< entry of the base station's identifier map, key: enb_ue_id (4 bytes)
    Timer release_timer;  ///< "UE Context Release Command timeout" guard
    Timer removal_timer;  ///< frees the context
    Timer ta_timer;       ///< timing-advance command due
    Timer inactivity_timer;    ///< user inactivity
    Timer nop_timer[2];        ///< fire without effect
    Timer stop_timer;          ///< moves the UE to the stopped state
    Timer buffered_data_timer; ///< buffered UL data
    Timer empty_bsr_timer;     ///< "empty BSR grant stop"
    uint8_t cn_5gc;            ///< 1: UE of the 5G core (PDU sessions), 0: EPC (E-RABs)
    uint8_t counted;           ///< counted in the cell's ue_count
    uint8_t released;          ///< being released: hidden from identifier lookups by default
    uint8_t nr_sub_state; ///< NR UEs: sub-state; 2 hides the UE from identifier lookups by default
    uint8_t stop_pending; ///< a stop through PDCCH order is pending
    uint8_t ta_due;       ///< a timing-advance command is due
    uint8_t removal_held; ///< removal is held back by a procedure
    uint8_t removal_due;  ///< removal came due while held back
    int32_t cn_stream;    ///< signalling stream of the core-network association
    ListHead *dl_dcch_queue; ///< deferred DL-DCCH messages (UeDlDcchMsg); null: sent at once
    UeRrcTransaction rrc_trans[UE_RRC_TRANS_COUNT]; ///< index = rrc-TransactionIdentifier
    Rbs rbs;                                        ///< radio bearers
    ListHead erab_list;                             ///< Erab records (and PDU sessions of a 5GC UE)
    int32_t serv_cell_count;                        ///< serving cells in use
    UeServCell *serv_cells[UE_SERV_CELL_MAX];       ///< entry 0 is the primary cell
    int64_t gbr_ul_bitrate;                         ///< bit/s, sum over the counted GBR bearers
    int64_t gbr_dl_bitrate;                         ///< bit/s, sum over the counted GBR bearers
    int32_t gbr_ul_need;        ///< UL resource elements per second of the GBR bearers
    int32_t gbr_dl_need;        ///< DL resource elements per second of the GBR bearers
    uint8_t erab_count;         ///< E-RABs of the UE
    uint8_t max_drb_count;      ///< DRBs the UE may have
    struct UECommon *mrdc_peer; ///< the NR or LTE context of the same UE, or null
    uint8_t mrdc_master;        ///< this context is the MR-DC master of mrdc_peer
    UeFeatureOpt feature[2];    ///< per-UE option slots 0 and 1
    UeEutraCaps eutra_caps;     ///< LTE capability items
    ComRequest *caps_request;   ///< pending remote-API capability request, answered at removal
    int64_t alloc_time;         ///< TTI counter at allocation
} UECommon;

/// The context of an LTE UE; zero-filled at allocation.
typedef struct LteUeCtx {
    UECommon c;                  ///< first member: a UECommon pointer is an LteUeCtx pointer
    uint32_t y_k[10];            ///< PDCCH UE-specific search-space start Y_k (TS 36.213 9.1.1)
    uint32_t serv_cell_idx_mask; ///< serving-cell indices in use (bit i: index i)
    uint8_t ue_category;         ///< UE category
    uint8_t scell_32_cap;        ///< the UE supports 32 serving cells
    uint8_t br;                  ///< bandwidth-reduced (eMTC) UE
    uint8_t ra_preamble;         ///< dedicated random-access preamble, 0 none
    uint8_t sched_refresh;       ///< a scheduling refresh is marked
    uint16_t sps_crnti;          ///< SPS C-RNTI, 0 none
    int32_t n_ul_active;         ///< UL HARQ processes in use
    int32_t update_period;       ///< ms between periodic updates, 0 off
    uint32_t scell_act_mask;     ///< serving-cell indices to activate
    int32_t inactivity_timer_ms; ///< user inactivity limit, ms
    ListHead ra_link;            ///< place in the cell's random-access response list
    /* Random-access attempt: written when the preamble is received, read by send_rar(). */
    int32_t ra_tti;      ///< TTI of the preamble, 10 x SFN + subframe
    int32_t ra_deadline; ///< TTI at which the response window has ended (mod 10240)
    uint16_t ra_rnti;    ///< RA-RNTI of the preamble
    uint8_t ra_rapid;    ///< detected preamble index (RAPID)
    uint8_t ra_cycle;    ///< 0: any subframe; k + 1: only where TTI mod 8 is k + 4 or k - 3 (mod 8)
    int16_t ra_ta;       ///< timing advance, signed
    int32_t ra_ul_grant; ///< 20-bit UL grant once computed
    Timer disconnect_timer;      ///< sets the disconnected state
    Timer periodic_timer;        ///< periodic update
    Timer sched_refresh_timer;   ///< scheduling refresh
    Timer scell_act_timer;       ///< secondary-cell activation
    uint8_t pdcch_order_pending; ///< a PDCCH order for random access is to be sent
    UeSchedState sched;          ///< scheduling inputs, rate averages
    uint8_t free_deferred;       ///< released: freed after the TTI's result walks (free_link)
    ListHead free_link;          ///< place in EnbCtx::ue_free_deferred

    /* DL data: timing advance, SCell activation, DL HARQ-ACK feedback. */
    UeTaAccum ta_accum;           ///< TA estimates since the last TA command
    uint8_t dl_fallback;          ///< feedback/PUCCH reconfiguration being signalled
    uint8_t dl_ack_mode;          ///< DL_ACK_MODE_*
    uint8_t dl_multi_bit_ack;     ///< multi-bit HARQ-ACK feedback (format 3 and beyond)
    uint8_t fdd_ack_delay;        ///< FDD HARQ-ACK delay k, 0 acts as 4
    uint8_t an_rep_factor;        ///< ackNackRepetition factor, 0 or 1 none
    uint16_t an_rep_res;          ///< ackNackRepetition resource n1
    int32_t dl_max_tbs;           ///< largest transport block, bytes (0: by category)
    UeAckRingEntry ack_ring[UE_ACK_RING]; ///< HARQ-ACK feedback ring by UL TTI mod UE_ACK_RING

    /* UL scheduling, PHICH and UL retransmissions. */
    int32_t ul_need;           ///< UL bytes wanted in the TTI (ue_refresh_ul_need())
    int32_t ul_max_tb_len;     ///< largest UL block of one grant, bytes; 0: from the category
    uint8_t ul_sps_state;      ///< UL_SPS_* (ul_sched.h)
    uint8_t ul_sps_release_disabled; ///< no implicit release of the UL SPS
    int32_t ul_sps_empty_count;      ///< empty SPS transmissions in a row
    uint8_t ap_cqi_sc_rot;     ///< rotating serving-cell index of aperiodic CSI requests
    uint8_t reconf_pending;    ///< an RRC reconfiguration of the HARQ-ACK format or cells runs
    uint8_t ttib;              ///< TTI bundling on
    uint8_t ttib_wide;         ///< the UE supports bundles wider than 3 PRBs

    /* PUSCH results and UL MAC control elements (BSR, PHR, C-RNTI). */
    float pusch_snr;             ///< last PUSCH SNR, dB (UL power control)
    float pusch_epre;            ///< last PUSCH EPRE, dB (UL power control)
    int32_t ul_consec_fail;      ///< consecutive dropped blocks of the primary cell
    int32_t ul_lcg_count;        ///< logical-channel groups (4, or the extended count)
    UlLcgState ul_lcg[UL_LCG_MAX]; ///< by group
    uint32_t ul_lcg_withheld;    ///< groups whose amount is withheld (bit g)
    Timer ul_lcg_rate_timer;     ///< releases withheld groups
    int64_t last_bsr_time;       ///< TTI counter of the last report taken
    uint8_t bsr_time_valid;      ///< last_bsr_time is set
    uint8_t empty_bsr_on;        ///< empty-BSR grants configured (a QCI with use_empty_bsr_grant)
    uint8_t empty_bsr_prio;      ///< request class of those grants
    uint8_t empty_bsr_stopped;   ///< the empty-BSR grant timer expired
    uint8_t rai_release;         ///< may be released on an empty report (release assistance)
    uint8_t rai_cap;             ///< release-assistance capability (rai_enh_support)
    uint8_t ext_phr;             ///< extended PHR handling configured
    uint8_t ext_phr_4byte;       ///< the extended PHR uses the 4-byte bitmap
    uint8_t skip_ul_dynamic;     ///< skipUplinkTxDynamic configured
    uint8_t skip_ul_sps;         ///< skipUplinkTxSPS configured

    /* UL reception preparation and PUCCH results. */
    UeUlPrep ulp; ///< PUCCH generation, SR received, PUCCH SNR and EPRE, DL failures

    /* Dedicated resources, PUCCH format 3 / channel selection, SPS, TTI bundling, DRX. */
    UeRes res; ///< SR, gap and DRX offsets, feedback format, SPS, TTI bundling
    UeDrx drx; ///< DRX activity and state
    UeReleaseInfo rel; ///< inputs of the connection release

    /* RRC transport and connection establishment / reestablishment. */
    uint8_t est_cause;          ///< EPC: S1AP RRC-Establishment-Cause value
    uint8_t s_tmsi_present;     ///< EPC: the request carried an S-TMSI
    uint8_t mmec;               ///< EPC: MMEC of the S-TMSI
    uint32_t m_tmsi;            ///< EPC: M-TMSI of the S-TMSI
    uint8_t est_cause_5gc;      ///< 5GC: NGAP RRCEstablishmentCause value
    uint8_t s_tmsi_5g_present;  ///< 5GC: the request carried 5G-S-TMSI part 1
    uint32_t tmsi_5g;           ///< 5GC: 5G-TMSI
    uint8_t amf_pointer;        ///< 5GC: AMF pointer (6 bits)
    uint16_t amf_set_id;        ///< 5GC: AMF set identifier (10 bits)
    uint8_t amf_region_id;      ///< 5GC: AMF region of registeredAMF-r15
    uint8_t registered_amf;     ///< 5GC: registeredAMF-r15 was given
    CellCommon *old_cell;       ///< reestablishment: cell of the old context
    uint16_t old_crnti;         ///< reestablishment: C-RNTI of the old context
    uint8_t reest_reconf_failure; ///< created by a reestablishment after a reconfiguration failure
    uint8_t k_enb[32];          ///< K_eNB (K_NG-RAN for a 5GC UE)
    uint8_t ncc;                ///< next-hop chaining count of k_enb
    uint8_t nh_present;         ///< nh was received from the core network
    uint8_t nh[32];             ///< NH
    uint8_t nh_ncc;             ///< chaining count of nh
    uint8_t cipher_algo;        ///< EEA of the AS security
    uint8_t integ_algo;         ///< EIA of the AS security
    uint8_t security_active;    ///< AS security is active
    uint8_t sec_caps_present;   ///< the core network gave UE security capabilities
    uint16_t sec_caps_eea;      ///< their EEA bits (bit 15 EEA1 ...)
    uint16_t sec_caps_eia;      ///< their EIA bits
    uint8_t reason_after_security; ///< 1 after a setup, 2 after a reestablishment
    CnNode *cn_node;            ///< the core-network association, or null
    uint8_t cn_ctx;             ///< the core network holds a context for the UE
    uint8_t plmn_idx;           ///< selectedPLMN-Identity - 1
    uint8_t plmn[3];            ///< the selected PLMN
    uint32_t tac_5gc;           ///< 5GC: 24-bit tracking area code of the PLMN entry
    uint8_t registered_mme;     ///< EPC: registeredMME was given
    uint8_t reg_mme_plmn[3];    ///< its PLMN (the selected one when absent)
    uint16_t reg_mmegi;         ///< its MMEGI
    uint8_t reg_mmec;           ///< its MMEC
    int32_t dcn_id;             ///< dcn-ID-r14, -1 absent
    uint8_t ue_info_avail;      ///< 2 rlf, 4 logMeas, 8 connEstFail, 0x10 mobility history, 0x20 idle meas
    uint8_t ce_mode_b;          ///< ce-ModeB-r13 of the setup completion
    uint8_t ul_rrc_seg;         ///< ul-RRC-Segmentation-r16 of the setup completion
    uint8_t lte_m_ind;          ///< the UE is an LTE-M UE (NGAP lte-M-r16 indication)

    /* Dedicated radio-resource configuration (builders' UE state). */
    uint8_t phr_mode;             ///< UE_PHR_* (lte_rrc/rrc_ded.h)
    uint8_t mac_cfg_changed;      ///< the MAC configuration changed in the message being built
    uint8_t drx_offset_set;       ///< ue_set_drx_offset() ran
    uint8_t scell_duplex_differs; ///< an SCell's duplex setting differs from the PCell's
    uint8_t rai_activated;        ///< rai-Activation-r14 was included
    uint8_t ap_csi_trigger_count; ///< aperiodic CSI trigger sets in use (1..6)
    uint32_t ap_csi_trigger[6];   ///< trigger sets: bit 31 - ServCellIndex
    uint32_t cfg_counter;         ///< bumped by every transmission-mode change
    int32_t scell_cand_count;     ///< entries of scell_cand
    int16_t scell_cand[UE_SERV_CELL_MAX]; ///< SCell candidates: indices into the PCell's scells
    struct UeScDedState {
        uint8_t layer_class;         ///< 0 one layer, 1 two, 2 three or four, 3 more
        uint8_t dl_qam_level;        ///< 0 64QAM, 1 256QAM, 2 1024QAM
        uint8_t alt_cqi[3];          ///< alternative CQI table marks (0 unset)
        uint8_t simultaneous_an_cqi; ///< simultaneousAckNackAndCQI of the periodic CQI
        int32_t soft_buffer;         ///< soft-buffer size of a transport block (N_IR), bits
    } ded_sc[UE_SERV_CELL_MAX];      ///< by ServCellIndex
    struct UeBrDedConfig {
        uint8_t mpdcch;          ///< a dedicated MPDCCH is configured
        uint8_t tx_type;         ///< 0 localised, 1 distributed
        uint8_t n_prb;           ///< PRB-set size 2, 4 or 6
        uint8_t prb_offset;      ///< first PRB of a 2- or 4-PRB set in the narrowband
        uint8_t num_rep;         ///< mpdcch-NumRepetition-r13 index
        uint8_t start_sf;        ///< mpdcch-StartSF-UESS-r13 index (FDD or TDD list)
        uint8_t pucch_rep;       ///< PUCCH repetition levels set
        uint8_t pucch_rep_f1;    ///< pucch-NumRepetitionCE-format1-r13 index (mode A)
        uint8_t pucch_rep_f2;    ///< pucch-NumRepetitionCE-format2-r13 index (mode A)
    } br_cfg;                    ///< CE configuration of a bandwidth-reduced UE

    /* UE capability messages and the capability decoder's state. */
    void *cap_info;              ///< last LteRrc_UECapabilityInformation kept (merged), owned
    uint8_t cap_rat_mask;        ///< RAT types received (bit = RAT-Type value)
    uint8_t cap_pending_mask;    ///< RATs still to enquire (UE_CAP_PENDING_*)
    uint8_t cap_two_step;        ///< MR-DC enquiry in two steps: EUTRA-NR after NR
    uint8_t cap_complete;        ///< capability transfer complete
    uint8_t cap_msg_count;       ///< UECapabilityInformation messages stored
    uint8_t cat0_ue;             ///< ue-RadioPagingInfo-r12 with ue-Category-v1250 received
    uint8_t br_ce_level;         ///< CE level of a BR UE
    uint8_t hdfdd_type;          ///< HDFDD_TYPE_* of the PCell
    /* PCell items applied from the capabilities (ue_update_pcell_caps()). */
    int32_t pcell_earfcn;        ///< EARFCN signalled to the UE
    int32_t pcell_band;          ///< band signalled to the UE
    uint8_t pcell_dl_mimo;       ///< DL MIMO layers from a one-band combination, 0 unknown
    uint8_t pcell_four_layer_tm34; ///< four-layer TM3/TM4 from that combination
    int8_t pcell_power_class;    ///< dBm
    uint8_t mac_ext_len_field;   ///< extended MAC length field usable
    uint8_t mac_ext_lcid;        ///< extended logical channel identities in use
    /* Items the core network gives, kept and copied with the capabilities. */
    uint64_t ambr_dl;            ///< UE aggregate maximum bit rate, bit/s
    uint64_t ambr_ul;
    uint8_t nr_sec_present;      ///< NR security capabilities received
    uint16_t nr_sec_enc_algos;   ///< NEA bitmap
    uint16_t nr_sec_int_algos;   ///< NIA bitmap
    uint8_t nr_restricted_eps;   ///< NR restricted in EPS as secondary RAT
    uint8_t nr_restricted_5gs;   ///< NR restricted in 5GS
    int32_t sk_counter;          ///< SK counter of the secondary node key
    uint8_t ims_eps_fallback;    ///< IMS-voice EPS-fallback state
    uint8_t loc_report_on_change; ///< report the location at every serving-cell change
    int32_t loc_report_cell;     ///< cell identity last reported

    /* DL/UL data path completion. */
    Timer ap_cqi_timer; ///< aperiodic CQI request due when it fires

    /* UL-DCCH handling, AS security activation, capability transfer, connection release. */
    struct UlSegBuffer *ul_seg;  ///< uplink segment buffer (ulDedicatedMessageSegment), or null
    uint8_t cap_enq_state;       ///< capability-enquiry state, UE_CAP_ENQ_* (lte_rrc/rrc_security.h)
    uint8_t cap_req_rat_mask;    ///< RAT-Type bits of the enquiry under way
    uint8_t cap_req_payload;     ///< the pending remote-API enquiry asked for "payload"
    uint8_t cap_req_text;        ///< the pending remote-API enquiry asked for "text"
    uint8_t redirect_mps_priority; ///< MPS priority indication of the kept redirection
    uint8_t scg_failure_seen;    ///< an SCGFailureInformationNR gave scg_failure_type
    uint8_t scg_failure_type;    ///< its failureType-r15

    /* S1AP UE-associated signalling and deferred core-network bearer procedures. */
    uint32_t mme_ue_id;           ///< MME UE S1AP ID (valid with mme_ue_id_known)
    uint8_t mme_ue_id_known;      ///< the MME UE S1AP ID is known
    uint8_t csfb_ind;             ///< UE_CSFB_* (enb/s1ap/s1ap_ue.h)
    int32_t cn_bearer_proc_type;  ///< running core-network bearer procedure, CN_PROC_*
    uint8_t *ho_restriction;      ///< HandoverRestrictionList, aligned PER, owned (tvk_malloc)
    int32_t ho_restriction_len;   ///< bytes of ho_restriction
    struct UeForbiddenTa *forbidden_tas; ///< forbidden TAs of the list, owned (tvk_malloc)
    int32_t forbidden_ta_count;   ///< entries of forbidden_tas
    uint8_t masked_imeisv_present; ///< masked_imeisv was received
    uint64_t masked_imeisv;       ///< Masked-IMEISV, 64 bits
    uint8_t registered_lai_present; ///< the core network gave a registered LAI
    uint8_t registered_lai_plmn[3]; ///< its PLMN
    uint16_t registered_lac;      ///< its LAC

    /* E-RAB management and data radio bearers. */
    ListHead cn_proc_queue;      ///< deferred procedures (CnProcQueueEntry); empty while next is null
    uint16_t erab_stream;        ///< SCTP stream of the running E-RAB request, answered on it
    uint8_t cn_proc_replaying;   ///< the queue is being run: handlers leave it alone

    /* RRC connection reconfiguration and its completion. */
    uint8_t reconf_apply_phys;    ///< the completion applies the physical configuration
    uint8_t manual_change_flags;  ///< pending manual changes (UE_MANUAL_*, lte_rrc/rrc_reconf.h)
    uint8_t manual_tm;            ///< transmission mode of UE_MANUAL_TM
    uint8_t scell_reconf_pending; ///< an SCell release or addition is to be signalled

    /* Paging records, UE information, key refresh, user-plane tunnels. */
    uint8_t ho_fw_sn_discard; ///< handover target: forwarded PDCP numbers are not kept

    /* Status display and statistics. */
    UeCellStats sc_stats[UE_CELL_STATS_MAX]; ///< by serving-cell index

    /* Measurement configuration, measurement reports, carrier aggregation. */
    struct UeMeasConfig *meas_config; ///< current measurement configuration (owned), or null
    uint8_t meas_a1a2_state;      ///< MEAS_A1A2_* (lte_rrc/rrc_meas.h)
    uint8_t endc_b1_mark;         ///< a B1-NR report configuration was given for EN-DC
    uint8_t manual_meas_config;   ///< an operator gave the measConfig: not rebuilt
    uint8_t meas_keep_config;     ///< the completion keeps the current configuration
    uint8_t meas_from_ho;         ///< the current configuration came with a handover
    int8_t scell_cand_meas_obj[UE_SERV_CELL_MAX]; ///< measObjectId of each candidate, 0 none
    Timer scell_reconf_timer;     ///< SCell reconfiguration after candidate changes
    uint32_t scell_act_applied;   ///< SCell activation bitmap applied (bit = ServCellIndex)
    struct UeScellCa {
        int32_t sched_cell_id;    ///< cross-carrier scheduling cell identity, -1 none
        int8_t sched_cell_idx;    ///< its ServCellIndex
        uint8_t pdsch_start;      ///< PDSCH start symbol when cross-scheduled
        uint8_t sched_other;      ///< this cell schedules another one
        uint8_t release_mark;     ///< 0 none, 1 sCellToReleaseList-r10, 2 ...Ext-r13
        uint8_t dl_mimo;          ///< DL MIMO layers of the chosen CC
        uint8_t four_layer;       ///< four-layer TM3/TM4 of the chosen CC
        uint8_t ul;               ///< the SCell has an uplink
        int8_t power_class;       ///< dBm
        uint8_t harq_ack_bits[10]; ///< HARQ-ACK bits its DL adds per UL subframe
    } scell_ca[UE_SERV_CELL_MAX]; ///< by ServCellIndex

    /* Handover preparation, command, execution and control. */
    uint8_t ho_state;           ///< HoState (lte_rrc/rrc_ho.h)
    uint8_t ho_type;            ///< HoType of the running handover
    uint8_t ho_phase;           ///< source: HoPhase
    uint8_t ho_full_config;     ///< target: the command carries the full configuration
    uint8_t ho_pdcp_flags;      ///< bit 0 drb-ContinueROHC-r11 signalled, bit 1 NR PDCP state kept
    uint8_t ho_inter_system;    ///< target: the handover changes the core-network type
    uint8_t ho_ncc;             ///< target: nextHopChainingCount received with the key
    uint8_t ho_ttib;            ///< target: TTI bundling switched on by the handover
    Timer ho_timer;             ///< T_RELOC_PREP, then T_RELOC_OVERALL
    Timer ho_cmd_timer;         ///< source: sends the pending handover command
    uint32_t ho_src_dl_earfcn;  ///< target: sourceDl-CarrierFreq of the received AS-Config
    void *ho_src_meas_config;   ///< target: LteRrc_MeasConfig copy of sourceMeasConfig, owned
    uint8_t *ho_cmd;            ///< source: pending encoded HandoverCommand (tvk_malloc)
    int32_t ho_cmd_len;         ///< its bytes
    CellCommon *ho_other_cell;  ///< intra-eNB: the other side's cell
    uint16_t ho_other_rnti;     ///< intra-eNB: the other side's C-RNTI
    struct HoReestInfo {
        uint8_t cipher_algo;    ///< source EEA
        uint8_t integ_algo;     ///< source EIA
        uint8_t key[32];        ///< key received with the handover
        uint16_t short_mac_i;   ///< targetCellShortMAC-I
        uint16_t pci;           ///< source PCI
        uint16_t crnti;         ///< source C-RNTI
    } ho_reest;                 ///< target: re-establishment data, zero when not possible

    /* NGAP interface management, UE signalling and PDU sessions. */
    uint64_t amf_ue_id;            ///< AMF UE NGAP ID, 40 bits (valid with amf_ue_id_known)
    uint8_t amf_ue_id_known;       ///< the AMF UE NGAP ID is known
    CnGuami guami;                 ///< GUAMI of the Initial Context Setup (PLMN: the selected one before)
    uint8_t *ng_pending_nas;       ///< NAS PDU for the next reconfiguration (tvk_malloc), or null
    int32_t ng_pending_nas_len;    ///< its bytes
    uint16_t nr_sec_nea;           ///< NR encryption algorithms of the AMF's UE security capabilities
    uint16_t nr_sec_nia;           ///< NR integrity algorithms
    uint8_t ng_cap_check_pending;  ///< a UE Radio Capability Check waits for the capability
    uint8_t ng_imeisv_present;     ///< masked IMEISV received
    uint64_t ng_masked_imeisv;     ///< its value

    /* S1 handover and handover data forwarding. */
    uint8_t ho_prep;               ///< source: Handover Required sent, T_RELOC_PREP runs
    uint8_t ho_nr_target;          ///< source: the target is an NR cell (through the 5G core)
    uint8_t ho_no_status_transfer; ///< target: the MME Status Transfer is not applied
    uint8_t ho_from_5gs;           ///< target: the UE comes from the 5G system
    uint8_t ho_csg_member;         ///< target: CSG membership given with the request
    void *ue_history;              ///< S1ap_UE_HistoryInformation of the cells visited, owned, or null

    /* X2 handover. */
    XUeLink x2; ///< the UE's X2 association and identifiers

    /* Xn handover and NG handover. */
    void *ng_ue_history; ///< Ngap_UEHistoryInformation of the cells visited (NGAP form), owned, or null

    /* NGAP PDU session modification, UE context modification, relocation. */
    uint8_t *ng_mobility_restriction;   ///< MobilityRestrictionList re-encoded (tvk_malloc), or null
    int32_t ng_mobility_restriction_len; ///< its bytes
    struct NgForbiddenTai {
        uint8_t plmn[3];                ///< internal PLMN
        uint32_t tac;                   ///< 24-bit TAC
    } *ng_forbidden_tais;               ///< forbidden TAIs (tvk_malloc), or null
    int32_t ng_forbidden_tai_count;     ///< entries of ng_forbidden_tais
    uint8_t ng_ext_connected_time;      ///< Extended-ConnectedTime received, seconds (0 none)

    /* Operator commands: forced reconfigurations, SCell lists. */
    void *op_meas_config; ///< LteRrc_MeasConfig given by `rrc_cnx_reconf` until sent (owned), or null
    uint8_t *op_sib1;     ///< UPER SystemInformationBlockType1 for the dedicated SIB1 (tvk_malloc), or null
    int32_t op_sib1_len;  ///< its bytes

    /* E-CID positioning and LPPa. (block: pos) */
    struct EcidCtx *ecid_ctx; ///< E-CID measurement (owned), or null

    /* Test mode. */
    uint8_t test_ue_renew; ///< a test UE to be replaced by a fresh one once freed

    /* (block: air) */

    /* (block: data) */

    /* (block: rrc) */
    int64_t ext_connected_end; ///< tick the extended connected time ends (0 none)

    /* (block: s1) */
    int32_t eps_fb_return_arfcn; ///< EPS-fallback return: SSB NR-ARFCN of the NR target (state 3)

    /* (block: mob) */

    /* (block: nb) */

    /* (block: stats) */

    /* (block: ltem) */
    uint8_t br_hd_map[128];  ///< BR half-duplex map by TTI mod 128 (HDFDD_MAP_*)
    int16_t br_hd_tti[128];  ///< TTI each map entry was written for, -1 none
    BrPucchRep br_pucch_rep[MAX_BR_PUCCH_REP]; ///< PUCCH repetition contexts
    uint8_t br_rep_cqi_bits; ///< CQI bits of the CSI repetition context
    uint8_t br_rep_ri_bits;  ///< RI bits of the CSI repetition context
    uint8_t br_sr_rep;       ///< subframes the SR pool holds for the UE (PUCCH repetitions)
    uint8_t br_cqi_rep;      ///< subframes the CQI pool holds for the UE's primary cell
    uint8_t br_sr_pool;      ///< its SR resource is in the cell's BR SR pool
    uint8_t br_cqi_pool;     ///< its primary cell's CQI resource is in the cell's BR CQI pool

    /* (block: ntn) */

    /* (block: ng5gc) */

    /* (block: xnho) */

    /* (block: svc) */

    /* (block: nbleft) */

    /* (block: nrsync) */

    /* (block: tsan) */

    /* (block: brdl) */
    uint8_t dl_sps_an_idx;       ///< SPS HARQ-ACK resource (n1PUCCH-AN-PersistentList index)
    int16_t dl_sps_empty_count;  ///< SPS occasions in a row without SPS data (implicit release)
    uint8_t br_pdsch_pending;    ///< in the cell's list of BR UEs with pending PDSCH
    uint8_t br_nb_busy;          ///< its BR PDSCH stays inside its narrowband
    ListHead br_pdsch_link;      ///< place in LteCell::br_pdsch_ues
    BrDlSeq br_seq;              ///< multi-block DL sequence of a BR UE

    /* (block: brcom) */
} LteUeCtx;

static inline LteUeCtx *
lte_ue(UECommon *ue)
{
    return (LteUeCtx *)ue;
}

/* ---- RNTI allocator ---- */

/// Next-fit search from the last RNTI handed out: the next candidate is
/// @p start when last >= @p end or last < @p start, else last + 1; a clear
/// bit is taken. @return the RNTI, or -1 when every RNTI of [start, end] is used
int rnti_alloc(RntiAllocator *ra, int start, int end);
/// A new RNTI of [@p start, @p end] from the base station's bitmap for a UE
/// of @p cell (rnti_alloc()); -1, with "not enough RNTI" on the cell's RRC
/// log, when every one is used.
int cell_rnti_alloc(CellCommon *cell, int start, int end);
/// Marks an RNTI used (outside the next-fit search).
void rnti_mark_used(RntiAllocator *ra, int rnti);
/// Clears an RNTI's bit; freeing a free RNTI is an internal error.
void rnti_free(RntiAllocator *ra, int rnti);
/// Whether an RNTI's bit is set.
bool rnti_is_used(const RntiAllocator *ra, int rnti);

/* ---- Allocation and freeing ---- */

/// Allocates an LTE UE on a cell, in state UE_STATE_DISCONNECTED.
/// @param[in] cell the primary cell
/// @param[in] rnti the UE's RNTI, or -1 to draw one
/// @return the context, or null when the cell's context limit is reached,
///         no RNTI is free ("not enough RNTI") or memory runs out
LteUeCtx *ue_alloc(LteCell *cell, int rnti);
/// Common part of every UE allocation; the caller has set ue->type and
/// zero-filled the context. Stores the base station, log, cell and RNTI,
/// enters the RNTI and identifier maps, starts the timers' records and
/// appends the UE to the cell's UE list.
void ue_alloc_common(UECommon *ue, EnbCtx *enb, CellCommon *cell, int rnti);
/// Frees an LTE UE and every record it owns.
void ue_free(LteUeCtx *ue);
/// Releases an LTE UE found dead while a result list of the TTI is being
/// walked (PUCCH, PUSCH, PHICH): later entries of the same TTI may still name
/// it, so it is only marked and queued; every handler passes over a marked UE
/// (ue->free_deferred) and enb_ue_free_deferred_run() frees it once the walks
/// of the TTI are over. Queuing a marked UE again does nothing.
void ue_free_deferred(LteUeCtx *ue);
/// Frees the UEs queued by ue_free_deferred().
void enb_ue_free_deferred_run(EnbCtx *enb);
/// Common part of every UE freeing; leaves the context's memory to the caller.
void ue_free_common(UECommon *ue);

/// The lowest free serving-cell index not in @p excluded, marked used.
/// @return the index, or -1 when none
int ue_alloc_scell_idx(LteUeCtx *ue, uint32_t excluded);
/// A serving cell of the UE on @p cell with index @p idx, appended to its
/// serving cells, inactive. @return the record, or null when out of memory
UeServCell *ue_scell_new(LteUeCtx *ue, LteCell *cell, int idx);
/// Removes a serving cell from the UE, frees its index and the record.
void ue_scell_free(LteUeCtx *ue, UeServCell *sc);

/* ---- States ---- */

/// Moves the UE to @p state with the per-cell counters and GBR totals.
void enb_set_ue_state(UECommon *ue, int state);
/// The no-resynchronisation flag: 1 when a UE that lost its uplink is not
/// to be brought back (no NPDCCH order): its context is on its way out (its
/// removal timer or its context-release guard runs, or it is being
/// released), so the removal ends it instead.
int ue_no_resync(const UECommon *ue);

/* ---- Lookups ---- */

/// The UE of @p rnti in the cell, or null.
UECommon *cell_find_ue_by_rnti(CellCommon *cell, int rnti);
/// The UE of identifier @p id, or null. Without @p include_released a UE
/// being released is not returned, without @p include_nr_sub_state an NR UE
/// in sub-state 2 is not returned.
UECommon *enb_find_ue_by_id(EnbCtx *enb, int id, bool include_released, bool include_nr_sub_state);
/// enb_find_ue_by_id() with both options off.
UECommon *enb_find_ue(EnbCtx *enb, int id);
/// The LTE or NB-IoT UE of @p id attached to the given core (CnType): CN_TYPE_MME only
/// an EPC UE, CN_TYPE_AMF_NG_ENB only a 5GC UE, any other type none.
UECommon *enb_find_lte_ue_by_cn_type(EnbCtx *enb, int id, int cn_type);
/// The MR-DC partner when @p ue is the master, else null.
UECommon *ue_get_nr_peer(UECommon *ue);
/// LTE UE: its NR partner; NR UE: ue_get_nr_peer(); else null.
UECommon *ue_get_mrdc_peer(UECommon *ue);
/// Gives @p ue the identifier of @p other; @p other leaves the identifier map.
void ue_change_ue_id(UECommon *ue, UECommon *other);

/// A deep copy of @p count band combinations (each band with its UL and DL
/// entries). @return the copy (tvk_malloc), or null for count 0 or when out
/// of memory
BandComb *ue_caps_band_comb_dup(const BandComb *list, int count);
/// 1 when the UE's supported-band list holds @p band, else 0.
int ue_supports_band(const UECommon *ue, int band);
/// Sets per-UE option @p opt (0 or 1) to @p value (0, 1 or 2): the current
/// value becomes @p value when it is not 0 and the option is configured,
/// else 0. Enabling option 0 (value 1) is refused while the UE has a
/// reconfiguration pending or its MR-DC partner is being released. The new
/// value is mirrored into the MR-DC partner.
/// @return 0, or -1 when refused (nothing changes)
int ue_set_feature_flag(UECommon *ue, int opt, int value);
/// Draws a non-zero 32-bit value from the base station's generator and XORs
/// it into the UE's contention-resolution identity (its first 32 bits, and
/// its low 16 bits into the last 16 bits), so that the identity no longer
/// matches the UE's Msg3.
void ue_set_dummy_uecri(UECommon *ue);
/// Bearer-set transmission confirmation: event 1 (connection release
/// delivered) starts the removal timer at the current TTI, or notes that
/// removal is due while it is held back.
void ue_rrc_tx_cnf_cb(UECommon *ue, int event);

/* ---- Cell helpers ---- */

/// 1 when one more connected UE or one more DRB would exceed the cell's
/// limits (the matching event is counted), else 0.
int cell_check_ue_capacity(CellCommon *cell);
/// 1 when the cell's PLMN list holds @p plmn (3 bytes), else 0.
int cell_serves_plmn(const uint8_t *plmn, const CellCommon *cell);
/// The cell's DRB template of @p qci, or null.
const LteDrbConfig *cell_find_qci_drb_config(const LteCell *cell, int qci);
/// The base station's TTI counter plus its RF port's start time (ms).
int64_t cell_get_time_ms(const CellCommon *cell);
/// Frees the cell's registry objects after checking that no UE is left.
void cell_common_end(CellCommon *cell);

/* ---- Log ---- */

/// Opens a message for a UE when @p layer is enabled at @p level.
/// @return 1 when a message is open (the caller closes it), 0 otherwise
int ue_log_start(LogCtx *log, int ue_id, int layer, int level);
/// MAC-layer message of a UE; with @p cell, the cell column is its id.
void ue_mac_log(UECommon *ue, int level, const CellCommon *cell, const char *format, ...)
        __attribute__((format(printf, 4, 5)));
/// RRC-layer message of a UE with its cell's id.
void ue_rrc_log(UECommon *ue, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));

/* ---- UE table printers ---- */

/// Output of the UE table printers (console or remote client).
typedef void UeTablePrintFn(void *opaque, const char *format, ...);

/// The state of one UE table listing.
typedef struct UeTable {
    UeTablePrintFn *print;   ///< Required: where the text goes
    void *opaque;            ///< argument of print
    int cell_id;             ///< only UEs of this cell, -1 any
    int cqi_threshold;       ///< skip UEs whose DL and UL values are below it, -1 off
    int64_t brate_threshold; ///< bit/s; skip UEs whose DL and UL rates are below it, -1 off
    uint8_t ratio_mode;      ///< 1: retransmissions as a ratio, 0: counts
    int printed;             ///< UEs printed so far
} UeTable;

/// The values of one UE that the table filters read.
typedef struct UeTableRow {
    int dl_cqi, ul_cqi;         ///< CQI-like values compared with cqi_threshold
    int64_t dl_brate, ul_brate; ///< bit/s
} UeTableRow;

/// Decides whether a UE is printed and prints the header before the first
/// and every 10th printed UE. @return 1 when the UE is to be printed, else 0
int enb_ue_table_header(UeTable *t, int cell_id, const UeTableRow *ue);
/// Prints the retransmission column (ratio or counts) and the bit rate.
void enb_ue_table_value(UeTable *t, int retx, int ok, int64_t brate);
/// NTP time (32.32 fixed point) of a wall-clock time in ms since 1970.
uint64_t enb_get_ntp_time(int64_t wall_ms);

#ifdef __cplusplus
}
#endif
