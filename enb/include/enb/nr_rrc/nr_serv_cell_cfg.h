/// Serving-cell level pieces of an NR UE's cell group configuration and the
/// capability helpers that decide, per UE and band, which optional features
/// it gets: the PUSCH and PDSCH serving-cell configurations (HARQ process
/// counts, HARQ mode B, HARQ feedback disabling, MIMO layers), the PHR
/// configuration, the enhanced skip-uplink fields, the MCS table choice, the
/// PDSCH and PUSCH repetition kinds, direct SCell activation, the TDD pattern
/// comparison of two cells and the serving cell named by a remote-API
/// request.
///
/// Capabilities: the helpers read the UE's capability items through
/// NrUeScCaps, filled from the UE's parsed capability record; a UE without
/// one (no item, no band listed) gets the defaults of that case: 16 HARQ
/// processes, 23 dBm, no optional feature.
///
/// Every ASN.1 allocation comes from the ASN.1 allocator and is freed with
/// the message. Main thread only.
#pragma once

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "enb/nr_rrc/nr_ue.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUlBwp NrUlBwp;
typedef struct ComRequest ComRequest;

/// MCS tables of PDSCH-Config / PUSCH-Config as the helpers answer them.
enum {
    NR_SC_MCS_QAM64 = 0,
    NR_SC_MCS_QAM256 = 1,
    NR_SC_MCS_QAM64_LOW_SE = 2,
    NR_SC_MCS_QAM1024 = 3,
};

/// PDSCH repetition kinds (nr_ue_pdsch_repetition_kind()).
enum {
    NR_PDSCH_REP_NONE = 0,
    NR_PDSCH_REP_SLOT_AGGREGATION = 1, ///< pdsch-AggregationFactor
    NR_PDSCH_REP_TDRA = 2,             ///< repetitionNumber-r16 in the TDRA list
};

/// PUSCH repetition kinds (nr_ue_pusch_repetition_kind()).
enum {
    NR_PUSCH_REP_NONE = 0,
    NR_PUSCH_REP_MULTI_SLOT = 1, ///< pusch-AggregationFactor
    NR_PUSCH_REP_TYPE_A = 2,     ///< repetition type A
    NR_PUSCH_REP_TYPE_A_32 = 3,  ///< repetition type A, up to 32 repetitions
};

/// The capability items of one UE (and of its entry for one band) that the
/// serving-cell builders read; 1 where the named field is present.
typedef struct NrUeScCaps {
    uint8_t has_record; ///< the UE has a capability record
    uint8_t has_band;   ///< the band is listed in supportedBandListNR
    /* per band */
    uint8_t pdsch_256qam_fr2;       ///< pdsch-256QAM-FR2
    uint8_t pusch_256qam;           ///< pusch-256QAM
    uint8_t pdsch_1024qam_fr1;      ///< pdsch-1024QAM-FR1-r17
    uint8_t dl_harq32;              ///< max-HARQ-ProcessNumber-r17 u16d32 or u32d32
    uint8_t ul_harq32;              ///< max-HARQ-ProcessNumber-r17 u32d16 or u32d32
    uint8_t type2_harq_codebook;    ///< type2-HARQ-Codebook-r17
    int8_t power_class;             ///< dBm from ue-PowerClass (23 when not listed)
    int8_t rep_num_pdsch_tdra;      ///< supportRepNumPDSCH-TDRA-r16 index, -1 absent
    uint8_t pusch_type_a_band;      ///< repetition type A for the band
    uint8_t max_pusch_type_a_32;    ///< maxNumberPUSCH-TypeA-Repetition-r17
    uint8_t pusch_multi_slot_v1650; ///< pusch-RepetitionMultiSlots-v1650
    uint8_t pusch_avail_slot;       ///< puschTypeA-RepetitionsAvailSlot-r17
    /* per UE */
    uint8_t dl_64qam_alt;           ///< dl-64QAM-MCS-TableAlt
    uint8_t ul_64qam_alt;           ///< ul-64QAM-MCS-TableAlt
    uint8_t pdsch_256qam_fr1;       ///< pdsch-256QAM-FR1
    uint8_t harq_feedback_disabled; ///< harq-FeedbackDisabled-r17
    uint8_t ul_harq_mode_b;         ///< uplink-Harq-ModeB-r17
    uint8_t pdsch_multi_slot;       ///< pdsch-RepetitionMultiSlots
    uint8_t pusch_multi_slot;       ///< pusch-RepetitionMultiSlots
    uint8_t pusch_type_a;           ///< pusch-RepetitionTypeA-r16
    uint8_t ssb_rlm;                ///< SSB-based radio link monitoring
    uint8_t ncd_ssb;                ///< RedCap: BWPs with a non-cell-defining SSB
    uint8_t ptrs;                   ///< one-port PT-RS on the DL
    uint8_t dmrs_dl_r16;            ///< dmrs-Downlink-r16
    uint8_t max_mimo_layers_r16;    ///< maxLayersMIMO-Adaptation-r16
    int8_t dl_max_layers;           ///< DL layer limit, 0 none
    /// directMCG-SCellActivation-r16, directSCG-SCellActivation-r16 and
    /// their resume forms: bit 0 FR1, bit 1 FR2
    uint8_t direct_scell_act[2][2]; ///< [0 MCG, 1 SCG][0 plain, 1 resume]
} NrUeScCaps;

/// The capability items of @p ue for @p band (NrUeScCaps); a UE without
/// capability record gets no item and no band entry, a power class of
/// 23 dBm and no PDSCH TDRA repetition number.
void nr_ue_sc_caps(const NrUeCtx *ue, int band, NrUeScCaps *out);

/* ---- Decisions on a capability view (pure) ---- */

/// The MCS table for @p configured (NR_SC_MCS_*) of a cell (@p fr2), with
/// the UE's items @p caps; @p dflt a non-zero table chosen earlier for the
/// downlink (0 none).
int nr_sc_mcs_table(const NrUeScCaps *caps, int fr2, int configured, int uplink, int dflt);
/// PDSCH repetition kind for an aggregation factor (>= 1 when configured)
/// and a repetition limit (>= 0 when configured, index of the TDRA
/// repetition number); @p n_rep receives the repetition index of the TDRA
/// kind.
int nr_sc_pdsch_repetition_kind(const NrUeScCaps *caps, int aggregation_factor, int rep_limit,
                                int *n_rep);
/// PUSCH repetition kind of a cell UL BWP; @p avail_slot receives 1 when
/// the UE counts repetitions over available slots.
int nr_sc_pusch_repetition_kind(const NrUeScCaps *caps, const NrUlBwp *bwp, int *avail_slot);

/* ---- Capability helpers ---- */

/// UL HARQ processes the UE supports on @p band: 32 when its band entry
/// allows them, else 16 (also when the band is not listed).
int nr_ue_ul_harq_count(int band, const NrUeCtx *ue);
/// DL HARQ processes of a serving cell of @p ue on @p cell: the cell's
/// count, at most 16 unless the UE's entry for @p band allows 32.
int nr_ue_dl_harq_count(const NrCell *cell, int band, const NrUeCtx *ue);
/// HARQ processes whose DL HARQ-ACK feedback is disabled (bit i: process
/// i): the cell's bitmap when the UE can disable feedback and has the type-2
/// codebook on @p band, else 0.
uint32_t nr_ue_dl_harq_feedback_disabled(const NrCell *cell, int band, const NrUeCtx *ue);
/// MCS table (NR_SC_MCS_*) of the configured table @p configured narrowed to
/// what the UE supports on @p band of @p cell; @p dflt see nr_sc_mcs_table().
int nr_ue_mcs_table(const NrCell *cell, int band, int configured, const NrUeCtx *ue, int uplink,
                    int dflt);
/// PDSCH repetition kind (NR_PDSCH_REP_*) of the UE on @p band.
int nr_ue_pdsch_repetition_kind(int band, int aggregation_factor, int rep_limit, const NrUeCtx *ue,
                                int *n_rep);
/// PUSCH repetition kind (NR_PUSCH_REP_*) of the UE on @p band for the cell
/// UL BWP @p bwp; @p avail_slot receives the available-slot counting flag.
int nr_ue_pusch_repetition_kind(int band, const NrUlBwp *bwp, const NrUeCtx *ue, int *avail_slot);
/// Direct SCell activation of the UE for its cell's frequency range: 1 when
/// the UE can have SCells activated with their addition (@p resume: with
/// RRC resume), else 0.
int nr_ue_direct_scell_activation(const NrUeCtx *ue, int resume);

/* ---- Builders ---- */

/// pusch-ServingCellConfig of the UL carrier @p ul into @p out: xOverhead,
/// maxMIMO-Layers of codebook PUSCH, the 32 UL HARQ processes (the serving
/// cell grows its processes to 32 when the UE gets them) and, when the
/// mode-B bitmap changed since it was last sent, uplinkHARQ-mode-r17.
void enb_build_nr_pusch_serv_cell_config(NrUeUlCarrier *ul, NrRrc_UplinkConfig *out);
/// pdsch-ServingCellConfig of @p sc into @p out: xOverhead, the DL HARQ
/// process count (the serving cell grows its processes to 32 when the UE
/// gets them), maxMIMO-Layers and, when the bitmap changed since it was last
/// sent, downlinkHARQ-FeedbackDisabled-r17.
void enb_build_nr_pdsch_serv_cell_config(NrUeServCell *sc, NrRrc_ServingCellConfig *out);
/// phr-Config of the UE's MAC-CellGroupConfig from the cell's PHR timers;
/// multiplePHR for an SCG UE, a UE with an MR-DC partner (unless
/// @p ignore_partner) or a UE with an SCell that has an UL carrier.
void nr_build_phr_config(NrRrc_MAC_CellGroupConfig *mac, const NrUeCtx *ue, const NrCell *cell,
                         int ignore_partner);
/// enhancedSkipUplinkTxDynamic-r16 / -Configured-r16 of the UE: @p dynamic
/// and @p configured receive 1 when the field is sent (value true).
void nr_build_enhanced_skip_ul(int *dynamic, int *configured, const NrUeCtx *ue);
/// The fields of nr_build_enhanced_skip_ul() into @p mac. @return 1 when
/// one was set
int nr_fill_enhanced_skip_ul(NrRrc_MAC_CellGroupConfig *mac, const NrUeCtx *ue);

/* ---- Lookups ---- */

/// 1 when the two cells have the same numerologies and the same DL and UL
/// slot formats over 20 ms, else 0.
int nr_cell_same_tdd_pattern(const NrCell *a, const NrCell *b);
/// The serving cell of @p ue named by the integer parameter @p name of the
/// remote-API request: the PCell when it is absent or negative, else the
/// SCell on the cell of that identifier; null with "Cell %d is not present
/// among UE secondary cells" as the request's error when no SCell matches.
NrUeServCell *nr_api_get_ue_serv_cell(ComRequest *req, const char *name, NrUeCtx *ue);

#ifdef __cplusplus
}
#endif
